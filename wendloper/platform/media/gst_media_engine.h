#pragma once

// The media engine on GStreamer's webrtcbin: Opus audio and VP8 video over a peer connection on the
// local network, with no STUN or TURN server and ICE on local addresses only. Every call and every
// callback runs on the Qt thread; GStreamer's own threads only post to it. The GStreamer headers
// stay in the engine's source.

#include "platform/media/media_engine.h"

#include <QString>
#include <QStringList>

namespace wendloper::platform {

// Where a capture reads from, fixed when the engine is made.
struct GstMediaSources {
    // Launch descriptions of the sound and picture sources.
    QString audio = QStringLiteral("pulsesrc");
    QString video = QStringLiteral("v4l2src");
    // Launch description of where received sound goes, after its conversion.
    QString audioOutput = QStringLiteral("pulsesink");
    // The ICE agent's only local addresses; empty: every interface address the local media policy
    // accepts.
    QStringList localAddresses;
};

class GstMediaEngine : public MediaEngine {
public:
    explicit GstMediaEngine(GstMediaSources sources = {});
    ~GstMediaEngine() override;

    wendl::Future<void> initialise(MediaEngineOptions options) override;
    wendl::Future<std::vector<MediaCodec>> senderCapabilities(QString kind) override;
    wendl::Future<std::vector<MediaCodec>> receiverCapabilities(QString kind) override;
    wendl::Future<std::shared_ptr<MediaPeerConnection>> createPeerConnection(QVariantMap configuration) override;
    wendl::Future<std::shared_ptr<MediaStream>> capture(QVariantMap constraints) override;
    std::unique_ptr<MediaVideoRenderer> createRenderer() override;

private:
    GstMediaSources sources_;
    int nextConnection_ = 0;
};

} // namespace wendloper::platform

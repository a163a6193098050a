#pragma once

// The engine of a platform that has none yet: it initialises, offers no codec in either direction,
// and refuses connections, captures and renderers as not implemented, so that callers see the
// monitor's live media as unavailable rather than failing later.

#include "platform/media/media_engine.h"

namespace wendloper::platform {

class UnavailableMediaEngine : public MediaEngine {
public:
    wendl::Future<void> initialise(MediaEngineOptions options) override;
    wendl::Future<std::vector<MediaCodec>> senderCapabilities(QString kind) override;
    wendl::Future<std::vector<MediaCodec>> receiverCapabilities(QString kind) override;
    wendl::Future<std::shared_ptr<MediaPeerConnection>> createPeerConnection(QVariantMap configuration) override;
    wendl::Future<std::shared_ptr<MediaStream>> capture(QVariantMap constraints) override;
    std::unique_ptr<MediaVideoRenderer> createRenderer() override;
};

} // namespace wendloper::platform

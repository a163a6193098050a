#pragma once

// The peer-connection and capture engine behind a monitor's media link: the standard operations of
// a WebRTC stack (capabilities, connections, transceivers, descriptions, candidates, statistics,
// sender parameters, capture) and a texture view of one received track. Every object is owned by
// whoever holds it; callbacks arrive on the Qt thread. No engine header is seen past this file.

#include "core/async.h"
#include "core/errors.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper::platform {

// The engine has no implementation of the call on this platform.
class MediaNotImplementedError : public wendl::UnsupportedError {
public:
    using wendl::UnsupportedError::UnsupportedError;
    const char *typeName() const noexcept override { return "MediaNotImplementedError"; }
};

struct MediaEngineOptions {
    bool bypassVoiceProcessing = false;
    bool hardwareAudioProcessing = true;
    bool softwareRenderingFallback = true;
    bool logging = true;
};

struct MediaCodec {
    QString mimeType;
    int clockRate = 0;
    int channels = 0;
    QString fmtpLine;
    bool operator==(const MediaCodec &) const = default;
};

class MediaTrack {
public:
    virtual ~MediaTrack() = default;
    virtual QString id() const = 0;
    // "audio" or "video".
    virtual QString kind() const = 0;
    virtual wendl::Future<void> stop() = 0;
};

class MediaStream {
public:
    virtual ~MediaStream() = default;
    virtual QString id() const = 0;
    // The id of the peer connection that delivers the stream; "local" for a captured one.
    virtual QString ownerTag() const = 0;
    virtual std::vector<std::shared_ptr<MediaTrack>> tracks() const = 0;
    virtual wendl::Future<void> dispose() = 0;

    std::vector<std::shared_ptr<MediaTrack>> tracksOf(const QString &kind) const
    {
        std::vector<std::shared_ptr<MediaTrack>> found;
        for (const std::shared_ptr<MediaTrack> &track : tracks()) {
            if (track && track->kind() == kind) {
                found.push_back(track);
            }
        }
        return found;
    }
};

class MediaReceiver {
public:
    virtual ~MediaReceiver() = default;
    virtual QString id() const = 0;
    virtual std::shared_ptr<MediaTrack> track() const = 0;
};

struct MediaSendEncoding {
    bool active = true;
    std::optional<int> maxBitrate;
    std::optional<int> maxFramerate;
    int numTemporalLayers = 1;
    double scaleResolutionDownBy = 1.0;
    QString priority = QStringLiteral("low");
    bool operator==(const MediaSendEncoding &) const = default;
};

struct MediaSendParameters {
    std::vector<MediaSendEncoding> encodings;
};

class MediaSender {
public:
    virtual ~MediaSender() = default;
    virtual MediaSendParameters parameters() const = 0;
    // False when the engine did not apply them.
    virtual wendl::Future<bool> setParameters(MediaSendParameters parameters) = 0;
};

enum class MediaDirection : quint8 { sendOnly = 0, recvOnly = 1 };

struct MediaTransceiverInit {
    MediaDirection direction = MediaDirection::recvOnly;
    std::vector<std::shared_ptr<MediaStream>> streams;
    std::vector<MediaSendEncoding> sendEncodings;
};

class MediaTransceiver {
public:
    virtual ~MediaTransceiver() = default;
    virtual std::shared_ptr<MediaSender> sender() const = 0;
    virtual wendl::Future<void> setCodecPreferences(std::vector<MediaCodec> codecs) = 0;
};

struct MediaDescription {
    QString type;
    QString sdp;
};

struct MediaCandidate {
    QString candidate;
    std::optional<QString> mid;
    std::optional<int> lineIndex;
};

struct MediaStatsReport {
    QString id;
    QString type;
    QVariantMap values;
};

enum class MediaConnectionState : quint8 {
    newState = 0, connecting = 1, connected = 2, disconnected = 3, failed = 4, closed = 5
};

struct MediaTrackEvent {
    std::shared_ptr<MediaTrack> track;
    std::shared_ptr<MediaReceiver> receiver;
    std::vector<std::shared_ptr<MediaStream>> streams;
};

struct MediaConnectionHandlers {
    std::function<void(const MediaCandidate &)> candidate;
    std::function<void(MediaConnectionState)> state;
    std::function<void(const MediaTrackEvent &)> track;
    std::function<void(const std::shared_ptr<MediaStream> &, const std::shared_ptr<MediaTrack> &)> trackRemoved;
    std::function<void(const std::shared_ptr<MediaStream> &)> streamRemoved;
};

class MediaPeerConnection {
public:
    virtual ~MediaPeerConnection() = default;
    // The engine's id of this connection: the owner tag of the streams it delivers.
    virtual QString id() const = 0;
    // Replaces every handler; empty ones are not called.
    virtual void setHandlers(MediaConnectionHandlers handlers) = 0;
    // `track` is the track to send, or null for a receiving transceiver of `kind`.
    virtual wendl::Future<std::shared_ptr<MediaTransceiver>> addTransceiver(
        QString kind, std::shared_ptr<MediaTrack> track, MediaTransceiverInit init) = 0;
    virtual wendl::Future<MediaDescription> createOffer(QVariantMap options) = 0;
    virtual wendl::Future<MediaDescription> createAnswer(QVariantMap options) = 0;
    virtual wendl::Future<void> setLocalDescription(MediaDescription description) = 0;
    virtual wendl::Future<void> setRemoteDescription(MediaDescription description) = 0;
    virtual wendl::Future<void> addCandidate(MediaCandidate candidate) = 0;
    virtual wendl::Future<std::vector<MediaStatsReport>> stats() = 0;
    virtual wendl::Future<void> close() = 0;
    virtual wendl::Future<void> dispose() = 0;
};

// A texture-backed view of one received track.
class MediaVideoRenderer {
public:
    virtual ~MediaVideoRenderer() = default;
    virtual wendl::Future<void> initialise() = 0;
    virtual std::optional<qint64> textureId() const = 0;
    // A first frame has arrived since the source was set.
    virtual bool renderingFrames() const = 0;
    virtual void setSource(std::shared_ptr<MediaStream> stream, QString trackId) = 0;
    virtual void clearSource() = 0;
    virtual wendl::Future<void> dispose() = 0;
    // `listener` runs on each change of size or first frame; an empty one stops listening.
    virtual void setChangeListener(std::function<void()> listener) = 0;
};

class MediaEngine {
public:
    virtual ~MediaEngine() = default;
    virtual wendl::Future<void> initialise(MediaEngineOptions options) = 0;
    virtual wendl::Future<std::vector<MediaCodec>> senderCapabilities(QString kind) = 0;
    virtual wendl::Future<std::vector<MediaCodec>> receiverCapabilities(QString kind) = 0;
    virtual wendl::Future<std::shared_ptr<MediaPeerConnection>> createPeerConnection(QVariantMap configuration) = 0;
    virtual wendl::Future<std::shared_ptr<MediaStream>> capture(QVariantMap constraints) = 0;
    virtual std::unique_ptr<MediaVideoRenderer> createRenderer() = 0;
};

} // namespace wendloper::platform

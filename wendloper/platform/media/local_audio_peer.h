#pragma once

// One side of a monitor session's live media link: a peer connection on the local network that
// carries Opus audio, and VP8 video when the session chose it, from the monitor to the listener.
// Every description and candidate, local or remote, passes the local media policy before it is
// applied or handed out. A peer serves one session and is never restarted.

#include "platform/media/local_audio_recording_target.h"
#include "platform/media/media_engine.h"

#include "core/async.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace wendloper::platform {

enum class LocalAudioRole : quint8 { monitor = 0, listener = 1 };

struct LocalAudioCandidate {
    int lineIndex = 0;
    QString candidate;
    std::optional<QString> mid;
};
struct LocalAudioConnection {
    MediaConnectionState state = MediaConnectionState::newState;
};
struct LocalAudioTrack {
    std::shared_ptr<MediaTrack> track;
    std::vector<std::shared_ptr<MediaStream>> streams;
};
struct LocalAudioFailure {
    std::exception_ptr error;
};
struct LocalVideoEnded {};

using LocalAudioEvent =
    std::variant<LocalAudioCandidate, LocalAudioConnection, LocalAudioTrack, LocalAudioFailure, LocalVideoEnded>;

// The peer's broadcast of events: open until the peer is released.
class LocalAudioEvents {
public:
    using Listener = std::function<void(const LocalAudioEvent &)>;
    bool isOpen() const { return open_; }
    void listen(Listener listener)
    {
        if (open_) {
            listeners_.push_back(std::move(listener));
        }
    }
    void add(const LocalAudioEvent &event)
    {
        if (!open_) {
            return;
        }
        const std::vector<Listener> listeners = listeners_;
        for (const Listener &listener : listeners) {
            listener(event);
        }
    }
    void close()
    {
        open_ = false;
        listeners_.clear();
    }

private:
    bool open_ = true;
    std::vector<Listener> listeners_;
};

// A stateless adapter over the engine: initialised again before every capability query and every
// connection, never before a capture.
class WebRtcLocalAudioSdk {
public:
    explicit WebRtcLocalAudioSdk(MediaEngine &engine) : engine_(engine) {}

    QCoro::Task<std::vector<MediaCodec>> audioCapabilities(bool sending) const;
    QCoro::Task<std::vector<MediaCodec>> videoCapabilities(bool sending) const;
    QCoro::Task<std::shared_ptr<MediaPeerConnection>> createPeer(QVariantMap configuration) const;
    wendl::Future<std::shared_ptr<MediaStream>> capture(QVariantMap constraints) const;

private:
    wendl::Future<void> _initializeNative() const;
    QCoro::Task<std::vector<MediaCodec>> capabilities(QString kind, bool sending) const;

    MediaEngine &engine_;
};

struct LocalAudioBytes {
    qint64 bytes = 0;
    QString id;
};
struct LocalVideoFrames {
    qint64 frames = 0;
    QString id;
};

class LocalAudioPeer : public std::enable_shared_from_this<LocalAudioPeer> {
public:
    using LiveCheck = std::function<bool()>;
    using BeforeRelease = std::function<QCoro::Task<>()>;

    static constexpr int kMaxPendingCandidates = 16;
    static constexpr qsizetype kMaxPendingBytes = 65536;

    // Shared so that a running operation keeps the peer while it waits on the engine.
    static std::shared_ptr<LocalAudioPeer> create(MediaEngine &engine, bool videoAllowed, LiveCheck live,
                                                  LocalAudioRole role, BeforeRelease beforeRelease = {});
    LocalAudioPeer(const LocalAudioPeer &) = delete;
    LocalAudioPeer &operator=(const LocalAudioPeer &) = delete;
    ~LocalAudioPeer();

    LocalAudioEvents &events() { return events_; }
    LocalAudioRole role() const { return role_; }

    // Monitor only: captures, offers and returns the offer text.
    wendl::Future<QString> startLocalMonitor(bool videoWanted);
    // Listener only: applies the monitor's offer and returns the answer text.
    wendl::Future<QString> acceptMonitorOffer(QString offer);
    // Monitor only, once: applies the listener's answer.
    wendl::Future<void> acceptListenerAnswer(QString answer);
    // A candidate of the other side; checked and bounded at the call, added in call order.
    wendl::Future<void> addCandidate(QString candidate, std::optional<QString> mid, int lineIndex);
    // Monitor only: turns every video encoding on or off.
    wendl::Future<void> setVideoSending(bool on);
    bool hasVideo() const;
    // Done once the connection and the capture are freed; a running close is shared.
    wendl::Future<void> close();

    // Received media on the listener.
    std::shared_ptr<MediaTrack> receivedVideo() const;
    std::shared_ptr<LocalAudioRecordingTarget> recordingTarget() const;
    std::shared_ptr<LocalAudioRecordingTarget> videoRecordingTarget();
    wendl::Future<std::optional<LocalAudioBytes>> receivedAudioBytes();
    wendl::Future<std::optional<LocalVideoFrames>> receivedVideoFrames();

private:
    struct Early {
        quint64 key = 0;
        QString candidate;
        std::optional<QString> mid;
        int lineIndex = 0;
    };
    struct Pending {
        quint64 key = 0;
        qsizetype size = 0;
    };

    LocalAudioPeer(MediaEngine &engine, bool videoAllowed, LiveCheck live, LocalAudioRole role,
                   BeforeRelease beforeRelease);

    bool live() const;
    void _requireCurrent() const;
    void emitEvent(const LocalAudioEvent &event);
    template<typename T>
    wendl::Future<T> _serial(std::function<QCoro::Task<T>()> step);

    QCoro::Task<> _prepare();
    QCoro::Task<QString> start(bool videoWanted);
    QCoro::Task<QString> offerAccepted(QString offer);
    QCoro::Task<> answerAccepted(QString answer);
    QCoro::Task<> candidateStep(quint64 key, QString candidate, std::optional<QString> mid, int lineIndex);
    QCoro::Task<> videoSending(bool on);
    QCoro::Task<> _configureCodec(std::shared_ptr<MediaTransceiver> transceiver, QString kind);
    QCoro::Task<QString> _setLocal(MediaDescription description, bool offer);
    QCoro::Task<> _setRemote(MediaDescription description);
    QCoro::Task<> _release();
    static QCoro::Task<> releaseQueued(std::shared_ptr<LocalAudioPeer> self);
    bool fits(const std::optional<QString> &mid, int lineIndex) const;
    void dropPending(quint64 key);

    void onLocalCandidate(const MediaCandidate &candidate);
    void onTrack(const MediaTrackEvent &event);
    void onTrackRemoved(const std::shared_ptr<MediaTrack> &track);
    void onStreamRemoved(const std::shared_ptr<MediaStream> &stream);
    void unexpectedMedia();
    void _endVideo();
    bool _validVideo(const MediaTrackEvent &event) const;
    std::shared_ptr<BorrowedAudioTarget> _targetFrom(const MediaTrackEvent &event) const;
    bool targetCurrent(const LocalAudioRecordingTarget *target) const;
    wendl::Future<std::vector<MediaStatsReport>> _readNativeStats();
    QCoro::Task<std::optional<LocalAudioBytes>> readAudioBytes();
    QCoro::Task<std::optional<LocalVideoFrames>> readVideoFrames();

    const LocalAudioRole role_;
    const bool videoAllowed_;
    bool videoSelected_ = false;
    std::shared_ptr<MediaSender> videoSender_;
    std::shared_ptr<MediaTrack> receivedVideo_;
    QString receivedVideoStream_;
    bool videoEnded_ = false;
    const LiveCheck liveCheck_;
    const WebRtcLocalAudioSdk engine_;
    const BeforeRelease beforeRelease_;
    LocalAudioEvents events_;
    std::shared_ptr<MediaPeerConnection> connection_;
    std::shared_ptr<MediaStream> captureStream_;
    wendl::SerialChain queue_;
    wendl::SharedTask<void> closing_;
    wendl::SharedTask<std::optional<LocalAudioBytes>> audioRead_;
    wendl::SharedTask<std::optional<LocalVideoFrames>> videoRead_;
    wendl::SharedTask<std::vector<MediaStatsReport>> statsRead_;
    bool closed_ = false;
    bool released_ = false;
    bool started_ = false;
    bool remoteSet_ = false;
    QStringList remoteMids_;
    std::shared_ptr<BorrowedAudioTarget> audioTarget_;
    std::shared_ptr<BorrowedVideoTarget> videoTarget_;
    std::shared_ptr<BorrowedAudioVideoTarget> audioVideoTarget_;
    std::vector<Early> early_;
    std::vector<Pending> pending_;
    quint64 nextKey_ = 0;
};

} // namespace wendloper::platform

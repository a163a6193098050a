/*
 * Runs one side of a local WebRTC link: the monitor captures and offers, the listener answers, and
 * both exchange ICE candidates. Public operations go through _serial, which queues them one behind
 * another and refuses them once the peer is no longer live; close() shares that queue but skips
 * the refusal. The monitor's path is start, then answerAccepted; the listener's is offerAccepted,
 * and both meet in _prepare, _configureCodec, _setLocal and _setRemote. Remote candidates that
 * arrive before the remote description are parked in early_ and added by _setRemote. Because a
 * close can land during a co_await, steps check for liveness again after waiting.
 */
#include "platform/media/local_audio_peer.h"

#include "monitor/local_media_policy.h"
#include "monitor/local_monitor_video_policy.h"

#include "core/errors.h"

#include <QRegularExpression>
#include <QVariantList>

namespace wendloper::platform {

using wendl::Future;
using wendl::raise;

namespace {

const QString kAudio = QStringLiteral("audio");
const QString kVideo = QStringLiteral("video");

// Accepts 1 to 256 ASCII letters, digits, underscores or hyphens. A candidate without a mid is
// also legal, so addCandidate calls this only when one is present.
bool validMid(const QString &mid)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,256}$"));
    return pattern.match(mid).hasMatch();
}

// Collects the mids in the order they appear, so that position n stands for media section n when
// fits() compares a candidate. A description with "a=mid:0" and then "a=mid:1" gives ["0", "1"].
// This relies on each section carrying one mid line; a section without one would shift the later
// positions.
QStringList midsOf(const QString &description)
{
    QStringList mids;
    for (const QString &line : description.split(QLatin1Char('\n'))) {
        QString text = line;
        // SDP lines end in CRLF and the split removes only the LF. Left in place, the CR would
        // make the mid "0\r", which never equals a candidate's "0".
        if (text.endsWith(QLatin1Char('\r'))) {
            text.chop(1);
        }
        if (text.startsWith(QLatin1String("a=mid:"))) {
            mids.append(text.mid(6));
        }
    }
    return mids;
}

// The codec's MIME type is lowered before the comparison but the argument is not, so callers must
// pass lower case: "video/VP8" at 90000 matches "video/vp8". Entries keep their order, and several
// can remain when the engine lists a codec more than once. An empty result means the codec is
// unavailable.
std::vector<MediaCodec> onlyCodec(const std::vector<MediaCodec> &codecs, const QString &mimeType, int clockRate)
{
    std::vector<MediaCodec> kept;
    for (const MediaCodec &codec : codecs) {
        if (codec.mimeType.toLower() == mimeType && codec.clockRate == clockRate) {
            kept.push_back(codec);
        }
    }
    return kept;
}

} // namespace

// Also used by the receiving half of the peer for owner, stream, receiver and track ids. The
// length limit counts UTF-16 units, not bytes.
bool validMediaId(const QString &id)
{
    if (id.isEmpty() || id.size() > 256) {
        return false;
    }
    for (QChar c : id) {
        // Rejects the control characters up to 0x1f, the space (0x20) and DEL (0x7f). Characters
        // above 0x7f pass.
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f) {
            return false;
        }
    }
    return true;
}

// --- WebRtcLocalAudioSdk

Future<void> WebRtcLocalAudioSdk::_initializeNative() const
{
    return engine_.initialise(MediaEngineOptions{.bypassVoiceProcessing = true,
                                                 .hardwareAudioProcessing = false,
                                                 .softwareRenderingFallback = false,
                                                 .logging = false});
}

// Initialisation is awaited first, so a failure there surfaces here and the engine is not queried.
// The kind is taken by value because the coroutine still needs it after that wait.
QCoro::Task<std::vector<MediaCodec>> WebRtcLocalAudioSdk::capabilities(QString kind, bool sending) const
{
    co_await _initializeNative();
    co_return co_await (sending ? engine_.senderCapabilities(kind) : engine_.receiverCapabilities(kind));
}

QCoro::Task<std::vector<MediaCodec>> WebRtcLocalAudioSdk::audioCapabilities(bool sending) const
{
    return capabilities(kAudio, sending);
}

QCoro::Task<std::vector<MediaCodec>> WebRtcLocalAudioSdk::videoCapabilities(bool sending) const
{
    return capabilities(kVideo, sending);
}

QCoro::Task<std::shared_ptr<MediaPeerConnection>> WebRtcLocalAudioSdk::createPeer(QVariantMap configuration) const
{
    co_await _initializeNative();
    co_return co_await engine_.createPeerConnection(std::move(configuration));
}

Future<std::shared_ptr<MediaStream>> WebRtcLocalAudioSdk::capture(QVariantMap constraints) const
{
    return engine_.capture(std::move(constraints));
}

// --- LocalAudioPeer

std::shared_ptr<LocalAudioPeer> LocalAudioPeer::create(MediaEngine &engine, bool videoAllowed, LiveCheck live,
                                                       LocalAudioRole role, BeforeRelease beforeRelease)
{
    // The constructor is private, so std::make_shared cannot reach it. The peer must be owned by a
    // shared_ptr from the start, since _serial and close() call shared_from_this().
    return std::shared_ptr<LocalAudioPeer>(
        new LocalAudioPeer(engine, videoAllowed, std::move(live), role, std::move(beforeRelease)));
}

LocalAudioPeer::LocalAudioPeer(MediaEngine &engine, bool videoAllowed, LiveCheck live, LocalAudioRole role,
                               BeforeRelease beforeRelease)
    : role_(role), videoAllowed_(videoAllowed), liveCheck_(std::move(live)), engine_(engine),
      beforeRelease_(std::move(beforeRelease))
{
}

// The connection is held through a shared_ptr and may outlive the peer, so its handlers are
// removed here. Nothing else is freed: closing the connection and stopping the capture are
// asynchronous and happen only through close().
LocalAudioPeer::~LocalAudioPeer()
{
    if (connection_) {
        connection_->setHandlers({});
    }
}

// An empty live check counts as not live. After close() the callback is no longer consulted,
// because closed_ is tested first.
bool LocalAudioPeer::live() const
{
    return !closed_ && liveCheck_ && liveCheck_();
}

// Turns a retired peer into an exception. Steps call it again after a co_await, because close() or
// the live check may have changed the answer while they were suspended.
void LocalAudioPeer::_requireCurrent() const
{
    if (!live()) {
        raise<wendl::StateError>("Local media purpose retired");
    }
}

// Events raised after close() has begun are dropped here. A failure of the close itself therefore
// has to be added to events_ directly, as unexpectedMedia does.
void LocalAudioPeer::emitEvent(const LocalAudioEvent &event)
{
    if (live()) {
        events_.add(event);
    }
}

// Liveness is tested when the step's turn comes, not when it is queued, so steps still waiting at
// a close fail without touching the connection. The captured self keeps the peer alive for the
// whole step, which is what allows callers to capture a bare this in their lambdas.
template<typename T>
Future<T> LocalAudioPeer::_serial(std::function<QCoro::Task<T>()> step)
{
    return queue_.run<T>([self = shared_from_this(), step = std::move(step)]() -> QCoro::Task<T> {
        self->_requireCurrent();
        co_return co_await step();
    });
}

bool LocalAudioPeer::hasVideo() const
{
    return videoSelected_ && live();
}

// Creates the connection for either role. started_ is set before the first wait and never cleared,
// so a peer whose preparation fails cannot be started a second time.
QCoro::Task<> LocalAudioPeer::_prepare()
{
    _requireCurrent();
    if (started_) {
        raise<wendl::StateError>("Local media already started");
    }
    started_ = true;
    const QVariantMap configuration{
        {QStringLiteral("iceServers"), QVariantList()},
        {QStringLiteral("iceTransportPolicy"), QStringLiteral("all")},
        {QStringLiteral("bundlePolicy"), QStringLiteral("max-bundle")},
        {QStringLiteral("rtcpMuxPolicy"), QStringLiteral("require")},
        {QStringLiteral("sdpSemantics"), QStringLiteral("unified-plan")},
    };
    std::shared_ptr<MediaPeerConnection> connection = co_await engine_.createPeer(configuration);
    // Stored before the liveness check on purpose: if the peer was retired while the engine was
    // creating the connection, the check throws, and _release still finds the connection to
    // dispose of.
    connection_ = connection;
    _requireCurrent();
    // The peer owns the connection and the connection owns these handlers. Capturing a shared_ptr
    // would form a cycle that keeps both alive, so each handler locks a weak reference and does
    // nothing once the peer is gone.
    std::weak_ptr<LocalAudioPeer> weak = weak_from_this();
    connection_->setHandlers(MediaConnectionHandlers{
        .candidate = [weak](const MediaCandidate &candidate) {
            if (auto self = weak.lock()) {
                self->onLocalCandidate(candidate);
            }
        },
        .state = [weak](MediaConnectionState state) {
            if (auto self = weak.lock()) {
                self->emitEvent(LocalAudioConnection{state});
            }
        },
        .track = [weak](const MediaTrackEvent &event) {
            if (auto self = weak.lock()) {
                self->onTrack(event);
            }
        },
        .trackRemoved = [weak](const std::shared_ptr<MediaStream> &, const std::shared_ptr<MediaTrack> &track) {
            if (auto self = weak.lock()) {
                self->onTrackRemoved(track);
            }
        },
        .streamRemoved = [weak](const std::shared_ptr<MediaStream> &stream) {
            if (auto self = weak.lock()) {
                self->onStreamRemoved(stream);
            }
        },
    });
}

// Narrows a transceiver to Opus at 48000 Hz or VP8 at 90000 Hz. The monitor asks for sender
// capabilities and the listener for receiver capabilities. This has to finish before the offer or
// answer is created, because the preferences shape the codecs listed in it.
QCoro::Task<> LocalAudioPeer::_configureCodec(std::shared_ptr<MediaTransceiver> transceiver, QString kind)
{
    const bool sending = role_ == LocalAudioRole::monitor;
    const std::vector<MediaCodec> capabilities =
        co_await (kind == kAudio ? engine_.audioCapabilities(sending) : engine_.videoCapabilities(sending));
    _requireCurrent();
    const std::vector<MediaCodec> kept = kind == kAudio ? onlyCodec(capabilities, QStringLiteral("audio/opus"), 48000)
                                                        : onlyCodec(capabilities, QStringLiteral("video/vp8"), 90000);
    if (kept.empty()) {
        if (kind == kAudio) {
            raise<wendl::UnsupportedError>("Local Opus codec unavailable");
        }
        raise<wendl::UnsupportedError>("Local VP8 unavailable");
    }
    co_await transceiver->setCodecPreferences(kept);
    _requireCurrent();
}

// Checks the engine's own description against the same policy as a remote one, then applies it and
// returns its text. The text is the description as created; local candidates found later travel
// separately as LocalAudioCandidate events.
QCoro::Task<QString> LocalAudioPeer::_setLocal(MediaDescription description, bool offer)
{
    _requireCurrent();
    if (description.type != (offer ? QStringLiteral("offer") : QStringLiteral("answer"))
        || !wendl::LocalMonitorVideoPolicy::accepts(description.sdp, offer, videoSelected_)) {
        raise<wendl::FormatError>("Invalid local audio description");
    }
    co_await connection_->setLocalDescription(description);
    _requireCurrent();
    co_return description.sdp;
}

// Applies the remote description, then adds the parked candidates in arrival order. Once
// remoteSet_ is true, candidateStep stops parking and adds directly, so remoteMids_ has to be
// filled before this step gives up the queue.
QCoro::Task<> LocalAudioPeer::_setRemote(MediaDescription description)
{
    _requireCurrent();
    co_await connection_->setRemoteDescription(description);
    _requireCurrent();
    remoteSet_ = true;
    remoteMids_ = midsOf(description.sdp);
    while (!early_.empty()) {
        const Early next = early_.front();
        // A parked candidate could not be matched when it arrived, as the mids were still unknown.
        // One that does not fit fails the whole description step.
        if (!fits(next.mid, next.lineIndex)) {
            raise<wendl::FormatError>("ICE candidate does not match selected media");
        }
        co_await connection_->addCandidate(MediaCandidate{next.candidate, next.mid, next.lineIndex});
        if (!live()) {
            raise<wendl::StateError>("Local media purpose retired");
        }
        // The entry leaves early_ only after the connection has taken it, and its share of the
        // pending limit is returned here. The callback in addCandidate has already run for this
        // key and left it counted because it was parked.
        early_.erase(early_.begin());
        dropPending(next.key);
    }
}

Future<QString> LocalAudioPeer::startLocalMonitor(bool videoWanted)
{
    return _serial<QString>([this, videoWanted] { return start(videoWanted); });
}

// Builds the sending side: connection, capture, audio transceiver, optional video transceiver,
// offer. Audio is added first so that it becomes media section 0 and video section 1, the
// numbering that addCandidate and onLocalCandidate rely on.
QCoro::Task<QString> LocalAudioPeer::start(bool videoWanted)
{
    if (role_ == LocalAudioRole::listener) {
        raise<wendl::StateError>("Listener cannot capture");
    }
    if (videoWanted && !videoAllowed_) {
        raise<wendl::UnsupportedError>("Local video unavailable");
    }
    videoSelected_ = videoWanted;
    co_await _prepare();

    // Voice processing is turned off twice, under the standard constraint names and under the
    // older goog names in the optional list, for engines that read only one of the two sets.
    const QVariantMap audio{
        {QStringLiteral("channelCount"), 1},
        {QStringLiteral("sampleRate"), 16000},
        {QStringLiteral("echoCancellation"), false},
        {QStringLiteral("noiseSuppression"), false},
        {QStringLiteral("autoGainControl"), false},
        {QStringLiteral("optional"),
         QVariantList{QVariantMap{{QStringLiteral("googEchoCancellation"), false}},
                      QVariantMap{{QStringLiteral("googNoiseSuppression"), false}},
                      QVariantMap{{QStringLiteral("googAutoGainControl"), false}}}},
    };
    QVariant video = false;
    if (videoWanted) {
        video = QVariantMap{
            {QStringLiteral("width"), 640},
            {QStringLiteral("height"), 480},
            {QStringLiteral("frameRate"), 30},
            {QStringLiteral("facingMode"), QStringLiteral("environment")},
        };
    }
    std::shared_ptr<MediaStream> stream =
        co_await engine_.capture(QVariantMap{{QStringLiteral("audio"), audio}, {QStringLiteral("video"), video}});
    // Kept before the liveness check so that a peer retired during the capture request still has
    // its tracks stopped and its stream disposed of by _release.
    captureStream_ = stream;
    _requireCurrent();

    const auto audioTracks = stream->tracksOf(kAudio);
    const auto videoTracks = stream->tracksOf(kVideo);
    // There must be exactly one audio track, and one video track only if video was requested. With
    // videoWanted false, a stream of one audio and one video track is refused.
    if (audioTracks.size() != 1 || videoTracks.size() != (videoWanted ? 1U : 0U)) {
        raise<wendl::StateError>("Expected one audio capture track");
    }

    MediaTransceiverInit audioInit{.direction = MediaDirection::sendOnly, .streams = {stream},
                                   .sendEncodings = {MediaSendEncoding{.active = true, .maxBitrate = 20000}}};
    std::shared_ptr<MediaTransceiver> audioTransceiver =
        co_await connection_->addTransceiver(kAudio, audioTracks.front(), audioInit);
    _requireCurrent();
    co_await _configureCodec(audioTransceiver, kAudio);

    if (videoWanted) {
        MediaTransceiverInit videoInit{.direction = MediaDirection::sendOnly, .streams = {stream},
                                       .sendEncodings = {MediaSendEncoding{.active = true, .maxFramerate = 30}}};
        std::shared_ptr<MediaTransceiver> videoTransceiver =
            co_await connection_->addTransceiver(kVideo, videoTracks.front(), videoInit);
        _requireCurrent();
        co_await _configureCodec(videoTransceiver, kVideo);
        // Kept for videoSending, which treats a missing sender as no video to switch.
        videoSender_ = videoTransceiver->sender();
    }

    // The monitor only sends, so the offer asks for no media in return. This matches the sendOnly
    // direction of the transceivers.
    const QVariantMap options{
        {QStringLiteral("mandatory"), QVariantMap{{QStringLiteral("OfferToReceiveAudio"), false},
                                                  {QStringLiteral("OfferToReceiveVideo"), false}}},
        {QStringLiteral("optional"), QVariantList()},
    };
    MediaDescription offer = co_await connection_->createOffer(options);
    co_return co_await _setLocal(std::move(offer), true);
}

Future<QString> LocalAudioPeer::acceptMonitorOffer(QString offer)
{
    return _serial<QString>([this, offer] { return offerAccepted(offer); });
}

// The listener does not choose video; the offer decides, within what videoAllowed_ permits. An
// offer with video is refused outright when video is not allowed, not reduced to audio. The answer
// is created last, because it can only be made once the remote offer is set.
QCoro::Task<QString> LocalAudioPeer::offerAccepted(QString offer)
{
    const bool video = wendl::LocalMonitorVideoPolicy::hasVideo(offer);
    if (role_ == LocalAudioRole::monitor || !wendl::LocalMonitorVideoPolicy::accepts(offer, true, video)
        || (video && !videoAllowed_)) {
        raise<wendl::FormatError>("Invalid monitor offer");
    }
    videoSelected_ = video;
    co_await _prepare();
    std::shared_ptr<MediaTransceiver> audio = co_await connection_->addTransceiver(
        kAudio, nullptr, MediaTransceiverInit{.direction = MediaDirection::recvOnly});
    _requireCurrent();
    co_await _configureCodec(audio, kAudio);
    if (video) {
        std::shared_ptr<MediaTransceiver> videoTransceiver = co_await connection_->addTransceiver(
            kVideo, nullptr, MediaTransceiverInit{.direction = MediaDirection::recvOnly});
        _requireCurrent();
        co_await _configureCodec(videoTransceiver, kVideo);
    }
    co_await _setRemote(MediaDescription{QStringLiteral("offer"), offer});
    MediaDescription answer = co_await connection_->createAnswer({});
    co_return co_await _setLocal(std::move(answer), false);
}

Future<void> LocalAudioPeer::acceptListenerAnswer(QString answer)
{
    return _serial<void>([this, answer] { return answerAccepted(answer); });
}

QCoro::Task<> LocalAudioPeer::answerAccepted(QString answer)
{
    // Needs a monitor that has a connection and a capture and has not yet applied an answer.
    // remoteSet_ makes a second answer fail here before it reaches the connection.
    if (role_ != LocalAudioRole::monitor || !connection_ || !captureStream_ || remoteSet_
        || !wendl::LocalMonitorVideoPolicy::accepts(answer, false, videoSelected_)) {
        raise<wendl::FormatError>("Invalid listener answer");
    }
    co_await _setRemote(MediaDescription{QStringLiteral("answer"), answer});
}

// Validates and reserves space at once, then queues the work. Refusals come back as failed
// futures, not as exceptions thrown at the caller. Success can also mean that the candidate was
// only parked, not yet added to the connection.
Future<void> LocalAudioPeer::addCandidate(QString candidate, std::optional<QString> mid, int lineIndex)
{
    if (!live()) {
        return Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Local media purpose retired"))));
    }
    // Section 1 is tested against videoAllowed_, not videoSelected_, because a candidate may
    // arrive before the offer has settled whether there is video. fits() makes the exact check
    // later.
    if (!(lineIndex == 0 || (lineIndex == 1 && videoAllowed_)) || !wendl::LocalMediaPolicy::acceptsCandidate(candidate)
        || (mid && !validMid(*mid))) {
        return Future<void>::failed(
            std::make_exception_ptr(wendl::FormatError(QStringLiteral("Invalid local ICE candidate"))));
    }
    // Counts the candidate in UTF-8 bytes. A valid mid is pure ASCII, so its length is already its
    // byte count: 100 bytes with mid "0" reserve 101.
    const qsizetype size = candidate.toUtf8().size() + (mid ? mid->size() : 0);
    qsizetype pendingBytes = 0;
    for (const Pending &entry : pending_) {
        pendingBytes += entry.size;
    }
    // Queued and parked candidates count together. With 16 outstanding the next one fails, while a
    // total of exactly kMaxPendingBytes is still accepted.
    if (pending_.size() >= size_t(kMaxPendingCandidates) || pendingBytes + size > kMaxPendingBytes) {
        return Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Local ICE candidate queue full"))));
    }
    // The key tells apart candidates with identical text, so a duplicate reserves and returns its
    // own share.
    const quint64 key = ++nextKey_;
    pending_.push_back(Pending{key, size});
    Future<void> step = _serial<void>([this, key, candidate, mid, lineIndex] {
        return candidateStep(key, candidate, mid, lineIndex);
    });
    // Returns the reservation whether the step succeeded or failed. A parked candidate keeps its
    // reservation, since it still occupies memory; _setRemote or _release returns it later.
    step.onSettled([weak = weak_from_this(), key] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        for (const Early &parked : self->early_) {
            if (parked.key == key) {
                return;
            }
        }
        self->dropPending(key);
    });
    return step;
}

QCoro::Task<> LocalAudioPeer::candidateStep(quint64 key, QString candidate, std::optional<QString> mid,
                                            int lineIndex)
{
    if (!remoteSet_) {
        early_.push_back(Early{key, candidate, mid, lineIndex});
        co_return;
    }
    if (!fits(mid, lineIndex)) {
        raise<wendl::FormatError>("ICE candidate does not match selected media");
    }
    co_await connection_->addCandidate(MediaCandidate{candidate, mid, lineIndex});
    _requireCurrent();
}

// With remote mids ["0", "1"], index 1 fits with mid "1" or with none, but not with mid "0". With
// audio only there is a single mid, so index 1 is out of range.
bool LocalAudioPeer::fits(const std::optional<QString> &mid, int lineIndex) const
{
    return lineIndex >= 0 && lineIndex < remoteMids_.size() && (!mid || *mid == remoteMids_[lineIndex]);
}

void LocalAudioPeer::dropPending(quint64 key)
{
    std::erase_if(pending_, [key](const Pending &entry) { return entry.key == key; });
}

// Filters what the engine finds before it is announced. An empty candidate marks the end of
// gathering and is not passed on. A missing index becomes -1 and is dropped, as is index 1 without
// selected video; these drops are silent, unlike the errors for remote candidates.
void LocalAudioPeer::onLocalCandidate(const MediaCandidate &candidate)
{
    if (candidate.candidate.isEmpty()) {
        return;
    }
    const int index = candidate.lineIndex.value_or(-1);
    if (!(index == 0 || (index == 1 && videoSelected_))) {
        return;
    }
    if (!wendl::LocalMediaPolicy::acceptsCandidate(candidate.candidate)) {
        return;
    }
    emitEvent(LocalAudioCandidate{index, candidate.candidate, candidate.mid});
}

Future<void> LocalAudioPeer::setVideoSending(bool on)
{
    return _serial<void>([this, on] { return videoSending(on); });
}

// Starts from the sender's current parameters and changes only the active flag, without
// renegotiating the session. A refusal by the sender is reported as an error, so success means the
// change was applied.
QCoro::Task<> LocalAudioPeer::videoSending(bool on)
{
    if (role_ != LocalAudioRole::monitor || !videoSelected_ || !videoSender_) {
        raise<wendl::StateError>("No locally selected video sender");
    }
    MediaSendParameters parameters = videoSender_->parameters();
    if (parameters.encodings.empty()) {
        raise<wendl::StateError>("Video encoding unavailable");
    }
    for (MediaSendEncoding &encoding : parameters.encodings) {
        encoding.active = on;
    }
    const bool applied = co_await videoSender_->setParameters(std::move(parameters));
    if (!applied) {
        raise<wendl::StateError>("Video suspension unavailable");
    }
    _requireCurrent();
}

// closed_ is set before anything is queued, so live() turns false at once: waiting steps fail at
// their first check and a running step at its next one. The release then takes its turn behind
// them and does not pull the connection from under a running step.
Future<void> LocalAudioPeer::close()
{
    closed_ = true;
    audioTarget_.reset();
    receivedVideo_.reset();
    std::shared_ptr<LocalAudioPeer> self = shared_from_this();
    return closing_.run([self] { return releaseQueued(self); });
}

// Uses the queue directly because _serial would refuse a closed peer. The shared_ptr parameter
// lives in the coroutine frame and keeps the peer alive until the release ends.
QCoro::Task<> LocalAudioPeer::releaseQueued(std::shared_ptr<LocalAudioPeer> self)
{
    co_await self->queue_.run<void>([self] { return self->_release(); });
}

// Frees the connection first and the capture second, carrying on past errors so that one failure
// does not leave the other held. What could not be disposed of stays in its member, and released_
// stays false, so another run can try again.
QCoro::Task<> LocalAudioPeer::_release()
{
    if (released_) {
        co_return;
    }
    if (beforeRelease_) {
        co_await beforeRelease_();
    }
    std::exception_ptr failure;
    if (connection_) {
        connection_->setHandlers({});
        // An error from close() is ignored; whether dispose() succeeds decides if the connection
        // counts as freed.
        try {
            co_await connection_->close();
        } catch (...) {
        }
        try {
            co_await connection_->dispose();
            connection_.reset();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (captureStream_) {
        for (const std::shared_ptr<MediaTrack> &track : captureStream_->tracks()) {
            try {
                co_await track->stop();
            } catch (...) {
                // The first error is kept while the remaining tracks are still stopped.
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
        try {
            co_await captureStream_->dispose();
            captureStream_.reset();
            // Once both connection and stream are gone, an earlier track error no longer matters.
            // If stop() threw but both disposals succeeded, the release counts as successful; if
            // the connection is still held, its error stands.
            if (!connection_) {
                failure = nullptr;
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    early_.clear();
    pending_.clear();
    if (failure) {
        std::rethrow_exception(failure);
    }
    // Reached only when everything is freed. After a failure the events stay open, which lets
    // unexpectedMedia report it.
    released_ = true;
    events_.close();
}

} // namespace wendloper::platform

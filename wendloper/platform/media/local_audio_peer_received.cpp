// The listener's side of a local audio peer: the tracks it accepts, the recording targets it lends
// and the statistics it reads.
#include "platform/media/local_audio_peer.h"

#include "core/errors.h"

#include <cmath>

namespace wendloper::platform {

using wendl::Future;

namespace {

const QString kAudio = QStringLiteral("audio");
const QString kVideo = QStringLiteral("video");
// The owner tag of streams made on this device. A received stream carrying it is refused by
// oneTrackOf.
const QString kLocalOwner = QStringLiteral("local");

// A finite whole number from 0 to 2^53 - 1; text and other types do not count.
std::optional<qint64> wholeCount(const QVariant &value)
{
    constexpr qint64 kMaxSafe = 9007199254740991LL;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong: {
        const qint64 whole = value.toLongLong();
        return whole >= 0 && whole <= kMaxSafe ? std::optional<qint64>(whole) : std::nullopt;
    }
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
        // Compared while still unsigned. Converting first could turn a huge value negative or
        // otherwise misstate it.
        const quint64 whole = value.toULongLong();
        return whole <= quint64(kMaxSafe) ? std::optional<qint64>(qint64(whole)) : std::nullopt;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        // The finite test comes first, so NaN and infinity never reach the conversion, which would
        // be undefined for them. 12.0 gives 12, while 12.5 and -1.0 give nothing.
        if (!std::isfinite(number) || number != std::floor(number) || number < 0 || number > double(kMaxSafe)) {
            return std::nullopt;
        }
        return qint64(number);
    }
    default:
        return std::nullopt;
    }
}

// Falls back to "mediaType" only when "kind" is absent. A "kind" that is present but empty is used
// as it is and matches neither audio nor video.
QString reportKind(const MediaStatsReport &report)
{
    const QVariant kind = report.values.value(QStringLiteral("kind"));
    return (kind.isValid() ? kind : report.values.value(QStringLiteral("mediaType"))).toString();
}

// Checks length only, so unlike validMediaId it lets spaces and control characters through.
bool reportIdValid(const QString &id)
{
    return !id.isEmpty() && id.size() <= 256;
}

// The one stream of `event` holds exactly one track of `kind`, the event's, with valid ids
// throughout and a remote owner.
bool oneTrackOf(const MediaTrackEvent &event, const QString &kind)
{
    if (event.streams.size() != 1 || !event.streams.front() || !event.track || !event.receiver) {
        return false;
    }
    const MediaStream &stream = *event.streams.front();
    const QString owner = stream.ownerTag();
    const QString trackId = event.track->id();
    if (!validMediaId(owner) || owner == kLocalOwner || !validMediaId(stream.id())
        || !validMediaId(event.receiver->id()) || !validMediaId(trackId)) {
        return false;
    }
    // The receiver must report the same track as the event, by id and by kind, so the ids later
    // stored in a target all describe one track.
    const std::shared_ptr<MediaTrack> received = event.receiver->track();
    if (!received || received->kind() != kind || received->id() != trackId) {
        return false;
    }
    // Only tracks of the requested kind are counted. A stream with one audio and one video track
    // therefore passes for both kinds, which is what lets videoRecordingTarget pair them.
    const auto tracks = stream.tracksOf(kind);
    return tracks.size() == 1 && tracks.front()->id() == trackId;
}

} // namespace

// An exception while reading the engine's objects counts as invalid and does not escape into the
// engine's callback.
bool LocalAudioPeer::_validVideo(const MediaTrackEvent &event) const
{
    try {
        return oneTrackOf(event, kVideo);
    } catch (...) {
        return false;
    }
}

// Builds the audio target from a valid event, or returns null when a check fails or throws.
std::shared_ptr<BorrowedAudioTarget> LocalAudioPeer::_targetFrom(const MediaTrackEvent &event) const
{
    try {
        if (!oneTrackOf(event, kAudio)) {
            return nullptr;
        }
        const MediaStream &stream = *event.streams.front();
        // Without selected video, a stream that also carries a video track yields no audio target.
        if (!videoSelected_ && !stream.tracksOf(kVideo).empty()) {
            return nullptr;
        }
        // A borrower may hold the target longer than the peer lives. The weak reference avoids
        // extending the peer's life and makes the check answer false once it is gone.
        std::weak_ptr<const LocalAudioPeer> weak = weak_from_this();
        return std::make_shared<BorrowedAudioTarget>(
            stream.ownerTag(), event.receiver->id(), event.track->id(), stream.id(),
            [weak](const LocalAudioRecordingTarget *target) {
                auto self = weak.lock();
                return self && self->targetCurrent(target);
            });
    } catch (...) {
        return nullptr;
    }
}

// Decides by object identity whether a lent target is still valid. Replacing or resetting a member
// is thus enough to invalidate what was lent before, without having to notify the borrower.
bool LocalAudioPeer::targetCurrent(const LocalAudioRecordingTarget *target) const
{
    if (!live()) {
        return false;
    }
    if (target == audioTarget_.get() || target == videoTarget_.get()) {
        return true;
    }
    // A combined target is valid only while both halves are the ones currently held. If a new
    // audio track replaces audioTarget_, the old pair becomes stale even though its video half is
    // unchanged.
    return target == audioVideoTarget_.get() && audioVideoTarget_->audio() == audioTarget_
        && audioVideoTarget_->video() == videoTarget_;
}

// Sorts an incoming track into three outcomes: unexpected media closes the whole peer, a bad or
// second video track ends only the video, and an accepted track is stored and announced.
void LocalAudioPeer::onTrack(const MediaTrackEvent &event)
{
    if (!live()) {
        return;
    }
    QString kind;
    // If kind() throws, kind stays empty and the track is handled as unexpected.
    try {
        kind = event.track ? event.track->kind() : QString();
    } catch (...) {
    }
    // The monitor only sends, so a track arriving there is unexpected, as is video on a listener
    // that did not select it.
    if (role_ != LocalAudioRole::listener || !(kind == kAudio || (kind == kVideo && videoSelected_))) {
        unexpectedMedia();
        return;
    }
    if (kind == kVideo) {
        // One video track is accepted per peer. A second one, or one that comes after the video
        // has ended, does not replace the first but ends the video; audio goes on.
        if (videoEnded_ || receivedVideo_ || !_validVideo(event)) {
            _endVideo();
            return;
        }
        const MediaStream &stream = *event.streams.front();
        receivedVideo_ = event.track;
        receivedVideoStream_ = stream.id();
        std::weak_ptr<const LocalAudioPeer> weak = weak_from_this();
        videoTarget_ = std::make_shared<BorrowedVideoTarget>(
            stream.ownerTag(), event.receiver->id(), event.track->id(), stream.id(),
            [weak](const LocalAudioRecordingTarget *target) {
                auto self = weak.lock();
                return self && self->targetCurrent(target);
            });
    } else {
        // Unlike video, a new audio track replaces the previous one. If it fails the checks there
        // is no audio target, though the track itself is still announced below.
        audioTarget_.reset();
        audioTarget_ = _targetFrom(event);
    }
    emitEvent(LocalAudioTrack{event.track, event.streams});
}

// The failure is emitted before close(), because close() makes live() false and emitEvent would
// then drop it.
void LocalAudioPeer::unexpectedMedia()
{
    emitEvent(LocalAudioFailure{
        std::make_exception_ptr(wendl::StateError(QStringLiteral("Unexpected incoming media")))});
    close().whenSettled([weak = weak_from_this()](const Future<void> &closed) {
        auto self = weak.lock();
        // Adds to events_ directly, since emitEvent is silent by now. The events are still open
        // after a failed release, because _release closes them only on success.
        if (self && closed.hasError() && self->events_.isOpen()) {
            self->events_.add(LocalAudioFailure{closed.error()});
        }
    });
}

// Withdraws the video and combined targets but leaves audioTarget_, so audio recording can
// continue. videoEnded_ is never cleared, which makes the end final. Later video tracks are routed
// back here, so listeners can see LocalVideoEnded more than once.
void LocalAudioPeer::_endVideo()
{
    videoTarget_.reset();
    audioVideoTarget_.reset();
    receivedVideo_.reset();
    videoEnded_ = true;
    emitEvent(LocalVideoEnded{});
}

// When audio and video share the stream, both parts run and listeners get a video end followed by
// an audio failure.
void LocalAudioPeer::onStreamRemoved(const std::shared_ptr<MediaStream> &stream)
{
    if (!live() || !stream) {
        return;
    }
    const QString id = stream->id();
    if (!receivedVideoStream_.isEmpty() && id == receivedVideoStream_) {
        _endVideo();
    }
    if (audioTarget_ && audioTarget_->streamId() == id) {
        // Reset before the event, so a listener that asks for recordingTarget() while handling it
        // gets null.
        audioTarget_.reset();
        emitEvent(LocalAudioFailure{
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Received audio stream removed")))});
    }
}

// Matches by track id, so losing one track of a shared stream leaves the other in use.
void LocalAudioPeer::onTrackRemoved(const std::shared_ptr<MediaTrack> &track)
{
    if (!live() || !track) {
        return;
    }
    const QString id = track->id();
    if (receivedVideo_ && receivedVideo_->id() == id) {
        _endVideo();
    }
    if (audioTarget_ && audioTarget_->trackId() == id) {
        audioTarget_.reset();
        emitEvent(LocalAudioFailure{
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Received audio track removed")))});
    }
}

std::shared_ptr<MediaTrack> LocalAudioPeer::receivedVideo() const
{
    return live() ? receivedVideo_ : nullptr;
}

std::shared_ptr<LocalAudioRecordingTarget> LocalAudioPeer::recordingTarget() const
{
    return audioTarget_ && audioTarget_->current() ? audioTarget_ : nullptr;
}

// Lends audio and video as one target. Both halves must be current and come from the same
// connection and stream, yet have different receivers and tracks; otherwise the result is null.
std::shared_ptr<LocalAudioRecordingTarget> LocalAudioPeer::videoRecordingTarget()
{
    if (!audioTarget_ || !videoTarget_ || !audioTarget_->current() || !videoTarget_->current()
        || audioTarget_->peerConnectionId() != videoTarget_->peerConnectionId()
        || audioTarget_->streamId() != videoTarget_->streamId()
        || audioTarget_->receiverId() == videoTarget_->receiverId()
        || audioTarget_->trackId() == videoTarget_->trackId()) {
        return nullptr;
    }
    // The same pair gets the same object back. Making a new one on each call would replace
    // audioVideoTarget_ and so invalidate the target a borrower already holds.
    if (audioVideoTarget_ && audioVideoTarget_->audio() == audioTarget_ && audioVideoTarget_->video() == videoTarget_) {
        return audioVideoTarget_->current() ? audioVideoTarget_ : nullptr;
    }
    std::weak_ptr<const LocalAudioPeer> weak = weak_from_this();
    audioVideoTarget_ = std::make_shared<BorrowedAudioVideoTarget>(
        audioTarget_, videoTarget_, [weak](const LocalAudioRecordingTarget *target) {
            auto self = weak.lock();
            return self && self->targetCurrent(target);
        });
    return audioVideoTarget_;
}

// Audio and video reads running at the same time share one native statistics request. Callers must
// have checked that connection_ is set. The local copy keeps the connection object alive if the
// peer releases its own reference meanwhile.
Future<std::vector<MediaStatsReport>> LocalAudioPeer::_readNativeStats()
{
    std::shared_ptr<MediaPeerConnection> connection = connection_;
    return statsRead_.run([connection] { return wendl::toTask(connection->stats()); });
}

Future<std::optional<LocalAudioBytes>> LocalAudioPeer::receivedAudioBytes()
{
    // A peer that is not live, is not a listener or has no connection yields an empty result, not
    // an error. An error from the native read itself is not turned into an empty result.
    if (!live() || role_ != LocalAudioRole::listener || !connection_) {
        return Future<std::optional<LocalAudioBytes>>::ready(std::nullopt);
    }
    std::shared_ptr<LocalAudioPeer> self = shared_from_this();
    return audioRead_.run([self] { return self->readAudioBytes(); });
}

QCoro::Task<std::optional<LocalAudioBytes>> LocalAudioPeer::readAudioBytes()
{
    std::shared_ptr<LocalAudioPeer> keep = shared_from_this();
    const std::vector<MediaStatsReport> reports = co_await _readNativeStats();
    // The peer may have been closed while the statistics were being read, and its numbers are then
    // discarded.
    if (!live()) {
        co_return std::nullopt;
    }
    for (const MediaStatsReport &report : reports) {
        // The first inbound audio report with a valid id and a usable byte count wins; unusable
        // ones are skipped. The id is returned with the count to show which report it came from.
        if (report.type != QLatin1String("inbound-rtp") || reportKind(report) != kAudio || !reportIdValid(report.id)) {
            continue;
        }
        if (const std::optional<qint64> bytes = wholeCount(report.values.value(QStringLiteral("bytesReceived")))) {
            co_return LocalAudioBytes{*bytes, report.id};
        }
    }
    co_return std::nullopt;
}

Future<std::optional<LocalVideoFrames>> LocalAudioPeer::receivedVideoFrames()
{
    if (!live() || role_ != LocalAudioRole::listener || !connection_ || !receivedVideo_) {
        return Future<std::optional<LocalVideoFrames>>::ready(std::nullopt);
    }
    std::shared_ptr<LocalAudioPeer> self = shared_from_this();
    return videoRead_.run([self] { return self->readVideoFrames(); });
}

// Stricter than the audio read: exactly one inbound video report must exist, and it must be
// usable.
QCoro::Task<std::optional<LocalVideoFrames>> LocalAudioPeer::readVideoFrames()
{
    std::shared_ptr<LocalAudioPeer> keep = shared_from_this();
    const std::vector<MediaStatsReport> reports = co_await _readNativeStats();
    // Video can end during the wait while the peer itself stays live, so both are checked again.
    if (!live() || !receivedVideo_) {
        co_return std::nullopt;
    }
    const MediaStatsReport *found = nullptr;
    for (const MediaStatsReport &report : reports) {
        if (report.type == QLatin1String("inbound-rtp") && reportKind(report) == kVideo) {
            // Two video reports make the count ambiguous, so neither is chosen. The pointer stays
            // valid because reports lives unchanged in this coroutine's frame.
            if (found) {
                co_return std::nullopt;
            }
            found = &report;
        }
    }
    if (!found || !reportIdValid(found->id)) {
        co_return std::nullopt;
    }
    // A missing "framesDecoded" gives no result, whereas a count of 0 is returned as a real value:
    // video is set up but nothing has been decoded yet.
    const std::optional<qint64> frames = wholeCount(found->values.value(QStringLiteral("framesDecoded")));
    if (!frames) {
        co_return std::nullopt;
    }
    co_return LocalVideoFrames{*frames, found->id};
}

} // namespace wendloper::platform

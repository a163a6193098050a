/*
 * Keeps the state of one monitoring session on either side, the monitor that captures or the
 * listener that receives. The listener sends join and its capabilities; the monitor answers with
 * its own, becomes ready, starts locally and, once its capture is confirmed, activates and sends
 * ready, which activates the listener. Incoming signals pass the replay window, then handle(),
 * then the incoming listeners, while outgoing ones share one sequence counter. The owner must call
 * tick() or refresh() regularly, because deadlines and lost links are noticed only when refresh()
 * runs. Closing is final.
 */
#include "monitor/baby_monitor_control.h"

#include "codec/inventory_ids.h"
#include "core/async.h"
#include "core/errors.h"
#include "monitor/local_monitor_video_policy.h"

namespace wendl {

using Method = BabyMonitorMethod;
namespace Bits = BabyMonitorCapability;

// Asking for nothing or for a bit outside the mask is refused. Within the mask, bits of 3 support
// a wanted 2 but not a wanted 6, as 4 is missing.
bool babyMonitorSupports(std::int64_t bits, std::int64_t wanted)
{
    return wanted != 0 && (wanted & ~Bits::mask) == 0 && (bits & wanted) == wanted;
}

// BabyMonitorSignalWindow

BabyMonitorSignalWindow::BabyMonitorSignalWindow(std::function<bool()> open, QString scope, QString session)
    : session_(std::move(session)), scope_(std::move(scope)), open_(std::move(open))
{
    InventoryIds::pack({session_});
    if (scope_.isEmpty() || scope_.size() > 256) {
        raise<ArgumentError>("Invalid monitor replay scope");
    }
}

bool BabyMonitorSignalWindow::receive(const QString &peer, const BabyMonitorSignal &signal)
{
    // The window does not reopen, even if open_() later answers true again.
    if (!open_()) {
        retired_ = true;
    }
    if (retired_ || peer != scope_ || signal.session() != session_) {
        return false;
    }
    const std::int64_t sequence = signal.sequence();
    if (seen_.contains(sequence)) {
        return false;
    }
    // A stop counts even when its number has fallen behind the window, so a delayed one still ends
    // the session.
    if (signal.method() == Method::stop) {
        retired_ = true;
        return true;
    }
    // With a size of 64, say, and a highest number of 100, 36 is refused and 37 still passes if
    // unseen. Numbers at or below that edge can then be forgotten, which keeps seen_ bounded.
    if (sequence <= highest_ - size) {
        return false;
    }
    highest_ = std::max(highest_, sequence);
    seen_.erase(seen_.begin(), seen_.upper_bound(highest_ - size));
    seen_.insert(sequence);
    return true;
}

// BabyMonitorControl

BabyMonitorControl::BabyMonitorControl(Options options)
    : role_(options.role), session_(std::move(options.session)), peer_(std::move(options.peer)),
      now_(std::move(options.now)), allowed_(std::move(options.allowed)), foreground_(std::move(options.foreground)),
      localRoute_(std::move(options.localRoute)), capabilities_(options.capabilities),
      battery_(std::move(options.battery)), send_(std::move(options.send))
{
    if (capabilities_ < 0 || capabilities_ > BabyMonitorSignal::maxCapabilities) {
        raise<ArgumentError>("Invalid local media capabilities");
    }
    window_ = std::make_unique<BabyMonitorSignalWindow>([this] { return current(); }, peer_, session_);
    // refresh() measures the deadline for becoming active from here.
    startedAt_ = now_();
}

// Sends still running hold their own reference to this flag and stop touching the object once it
// is false.
BabyMonitorControl::~BabyMonitorControl()
{
    *alive_ = false;
}

bool BabyMonitorControl::current() const
{
    return stage_ != Stage::closed && allowed_();
}

bool BabyMonitorControl::liveAudio() const
{
    return current() && stage_ == Stage::active && delivery_ == Delivery::liveAudio;
}

bool BabyMonitorControl::videoNegotiated() const
{
    return liveAudio() && videoOffered_ && supports(Bits::video) && remoteSupports(Bits::video);
}

bool BabyMonitorControl::canRecordVideo() const
{
    return videoNegotiated() && answered_ && supports(Bits::videoRecording) && remoteSupports(Bits::videoRecording);
}

bool BabyMonitorControl::canStart() const
{
    return role_ == Role::monitor && stage_ == Stage::ready && allowed_() && foreground_() &&
           remoteSupports(Bits::listen) &&
           (supports(Bits::noiseAlerts) || (localRoute_() && supports(Bits::liveAudio)));
}

bool BabyMonitorControl::supports(std::int64_t bits) const
{
    return babyMonitorSupports(capabilities_, bits);
}

bool BabyMonitorControl::remoteSupports(std::int64_t bits) const
{
    return remoteCapabilities_ && babyMonitorSupports(*remoteCapabilities_, bits);
}

// On the wire -1 stands for no usable reading, and a battery source that throws must not keep a
// heartbeat reply from going out.
std::int64_t BabyMonitorControl::ownBattery() const
{
    try {
        const std::optional<std::int64_t> percent = battery_ ? battery_() : std::nullopt;
        return percent && *percent >= 0 && *percent <= 100 ? *percent : -1;
    } catch (...) {
        return -1;
    }
}

void BabyMonitorControl::onChange(std::function<void()> listener)
{
    if (!disposed_) {
        changeListeners_.push_back(std::move(listener));
    }
}

void BabyMonitorControl::onIncoming(std::function<void(const BabyMonitorSignal &)> listener)
{
    if (!disposed_) {
        incomingListeners_.push_back(std::move(listener));
    }
}

void BabyMonitorControl::changed()
{
    if (disposed_) {
        return;
    }
    // A copy is walked because a listener may add listeners or call dispose(), which changes the
    // vector.
    const auto listeners = changeListeners_;
    for (const auto &listener : listeners) {
        listener();
    }
}

void BabyMonitorControl::pass(const BabyMonitorSignal &signal)
{
    const auto listeners = incomingListeners_;
    for (const auto &listener : listeners) {
        listener(signal);
    }
}

// Sending

std::int64_t BabyMonitorControl::nextSequence()
{
    // No number is left for a stop signal either, so the session closes without telling the peer.
    if (nextSequence_ > BabyMonitorSignal::maxSequence) {
        stop(End::unavailable, false);
        raise<StateError>("Monitor sequence exhausted");
    }
    return nextSequence_++;
}

std::optional<BabyMonitorSignal> BabyMonitorControl::build(Method method, BabyMonitorSignal::Options options)
{
    if (!current()) {
        return std::nullopt;
    }
    return BabyMonitorSignal(method, nextSequence(), session_, std::move(options));
}

bool BabyMonitorControl::dispatch(Method method, BabyMonitorSignal::Options options)
{
    std::optional<BabyMonitorSignal> signal = build(method, std::move(options));
    return signal && sendSignal(std::move(*signal));
}

bool BabyMonitorControl::sendSignal(BabyMonitorSignal signal)
{
    if (!current()) {
        return false;
    }
    // A transport that falls this far behind ends the session instead of letting sends pile up.
    if (inFlight_ >= maxInFlight) {
        stop(End::unavailable, false);
        return false;
    }
    ++inFlight_;
    runDetached(sendOne(this, alive_, send_, std::move(signal)), QStringLiteral("Monitor signal"));
    // True means that the session is still current after the send was begun, not that the peer has
    // the signal.
    return current();
}

// A static coroutine with its own copies of everything it needs, because the object may be
// destroyed while the send runs; self may be read only after *alive has been checked.
QCoro::Task<> BabyMonitorControl::sendOne(BabyMonitorControl *self, std::shared_ptr<bool> alive,
                                          BabyMonitorSend send, BabyMonitorSignal signal)
{
    bool failed = false;
    try {
        co_await send(std::move(signal), [self, alive] { return *alive && self->current(); });
    } catch (...) {
        failed = true;
    }
    if (!*alive) {
        co_return;
    }
    --self->inFlight_;
    if (failed && self->current()) {
        self->stop(End::unavailable, false);
    }
}

// Takes allowed rather than current() as its check, since the session is already closed and
// current() would refuse the send.
QCoro::Task<> BabyMonitorControl::sendStop(BabyMonitorSend send, BabyMonitorSignal signal,
                                           std::function<bool()> allowed)
{
    try {
        co_await send(std::move(signal), std::move(allowed));
    } catch (...) {
        // The session is over either way.
    }
}

// Receiving

void BabyMonitorControl::receive(const QString &peer, const BabyMonitorSignal &signal)
{
    // An expired or revoked session closes first, which retires the window and so drops the
    // signal.
    refresh();
    if (!window_->receive(peer, signal)) {
        return;
    }
    if (signal.method() == Method::stop) {
        stop(End::remote, false);
        return;
    }
    if (signal.mediaVideo() &&
        !(videoNegotiated() && supports(Bits::videoRecording) && remoteSupports(Bits::videoRecording))) {
        return;
    }
    handle(signal);
}

void BabyMonitorControl::handle(const BabyMonitorSignal &signal)
{
    switch (signal.method()) {
    case Method::join:
        // A repeated join is ignored. The peer's capabilities may have come before it, so
        // readiness is tried here as well as on their arrival.
        if (role_ == Role::monitor && !joined_) {
            joined_ = true;
            dispatch(Method::capabilities, {.state = capabilities_});
            refreshReady();
        }
        return;
    case Method::ready:
        // A ready that overtakes the capabilities is kept until they arrive, because
        // receiveReady() would refuse it without them.
        if (remoteCapabilities_ || !requested_) {
            receiveReady(signal);
        } else if (!pendingReady_) {
            pendingReady_ = signal;
        }
        return;
    case Method::offer: {
        if (role_ != Role::listener || !requested_ || offered_ || pendingOffer_ || !signal.text()) {
            return;
        }
        const bool hasVideo = LocalMonitorVideoPolicy::hasVideo(*signal.text());
        // While the peer's capabilities are unknown a video offer is let through;
        // flushEarlyMedia() checks it again when they are there.
        if (hasVideo && (!supports(Bits::video) || (remoteCapabilities_ && !remoteSupports(Bits::video)))) {
            return;
        }
        videoOffered_ = hasVideo;
        if (stage_ == Stage::waiting) {
            pendingOffer_ = signal;
        } else if (liveAudio()) {
            offered_ = true;
            pass(signal);
        }
        return;
    }
    case Method::answer:
        if (role_ == Role::monitor && liveAudio() && offered_ && !answered_) {
            answered_ = true;
            pass(signal);
        }
        return;
    case Method::candidate:
        // Candidates can arrive before ready; they are kept up to the limit and further ones are
        // dropped.
        if (role_ == Role::listener && requested_ && stage_ == Stage::waiting) {
            if (qsizetype(earlyMedia_.size()) < maxEarlyMedia) {
                earlyMedia_.push_back(signal);
            }
        } else if (liveAudio()) {
            pass(signal);
        }
        return;
    case Method::heartbeat:
        if (stage_ != Stage::active) {
            return;
        }
        if (signal.reply() == true) {
            // Only a reply that counts for the link may update remoteBattery_; a negative or
            // missing value clears it.
            if (challenges_ && challenges_->receiveReply(peer_, signal)) {
                const std::int64_t battery = signal.state() ? json::integer(*signal.state()).value_or(-1) : -1;
                remoteBattery_ = battery >= 0 ? std::optional<std::int64_t>(battery) : std::nullopt;
                changed();
                pass(signal);
            }
        } else {
            dispatch(Method::heartbeat, {.challenge = signal.challenge(), .reply = true, .state = ownBattery()});
        }
        return;
    case Method::recordRequest:
        if (role_ == Role::monitor && liveAudio() && supports(Bits::recording) && acceptRecordingMutation(signal)) {
            pass(signal);
        }
        return;
    case Method::recordAck:
        if (role_ == Role::listener && liveAudio() && acceptRecordingMutation(signal)) {
            pass(signal);
        }
        return;
    case Method::recordStop:
        if (liveAudio() && acceptRecordingMutation(signal)) {
            pass(signal);
        }
        return;
    case Method::noise:
        if (role_ == Role::listener && stage_ == Stage::active && delivery_ == Delivery::noiseAlerts) {
            pass(signal);
        }
        return;
    case Method::capabilities: {
        // Only the first usable announcement counts, so the peer cannot change its capabilities in
        // mid-session.
        if (!remoteCapabilities_ && signal.state()) {
            remoteCapabilities_ = json::integer(*signal.state());
        }
        refreshReady();
        if (pendingReady_) {
            // Copied and cleared first, since receiveReady() takes the signal by reference and may
            // call stop(), which resets pendingReady_.
            const BabyMonitorSignal ready = *pendingReady_;
            pendingReady_.reset();
            receiveReady(ready);
        }
        return;
    }
    case Method::video:
        // The listener takes only replies and the monitor only requests. The window lets older
        // numbers through, so the rising sequence is asked for here.
        if (videoNegotiated() && answered_ && signal.reply() == (role_ == Role::listener) &&
            signal.sequence() > lastVideoSequence_) {
            lastVideoSequence_ = signal.sequence();
            pass(signal);
        }
        return;
    case Method::stop:
        return;
    }
}

// The window accepts numbers out of order, but recording signals must keep theirs: after 12, an 11
// is dropped. Callers ask this last, because it moves the mark and a signal refused for another
// reason must not.
bool BabyMonitorControl::acceptRecordingMutation(const BabyMonitorSignal &signal)
{
    if (signal.sequence() <= lastRecordingSequence_) {
        return false;
    }
    lastRecordingSequence_ = signal.sequence();
    return true;
}

// Readiness and activation

void BabyMonitorControl::refreshReady()
{
    if (role_ == Role::monitor && joined_ && stage_ == Stage::waiting && remoteSupports(Bits::listen)) {
        stage_ = Stage::ready;
        changed();
    }
}

void BabyMonitorControl::receiveReady(const BabyMonitorSignal &signal)
{
    if (role_ != Role::listener || !requested_ || stage_ != Stage::waiting || !signal.state()) {
        return;
    }
    // A state of 1 means live audio; any other value is taken as noise alerts.
    const bool live = json::integer(*signal.state()) == 1;
    if (!remoteSupports(live ? Bits::liveAudio : Bits::noiseAlerts)) {
        return;
    }
    if (live && !localRoute_()) {
        stop(End::routeLost);
        return;
    }
    delivery_ = live ? Delivery::liveAudio : Delivery::noiseAlerts;
    activate();
    flushEarlyMedia();
}

void BabyMonitorControl::activate()
{
    stage_ = Stage::active;
    // Both sides challenge each other. The loss clock starts with this object, so the peer has 30
    // s from activation for its first counted reply.
    challenges_ = std::make_unique<BabyMonitorChallenges>([this] { return current(); }, now_, peer_, session_);
    if (role_ == Role::listener && delivery_ == Delivery::liveAudio) {
        rtpHealth_ = std::make_unique<BabyMonitorRtpHealth>(now_);
    }
    changed();
}

void BabyMonitorControl::flushEarlyMedia()
{
    // Both are moved out before any listener runs, since a listener may call stop(), which clears
    // the members. A moved-from optional still holds a value, hence the reset.
    std::optional<BabyMonitorSignal> offer = std::move(pendingOffer_);
    std::vector<BabyMonitorSignal> early = std::move(earlyMedia_);
    pendingOffer_.reset();
    earlyMedia_.clear();
    if (!liveAudio()) {
        return;
    }
    if (offer && LocalMonitorVideoPolicy::hasVideo(offer->text().value_or(QString())) &&
        (!supports(Bits::video) || !remoteSupports(Bits::video))) {
        stop(End::unavailable);
        return;
    }
    if (offer) {
        offered_ = true;
        pass(*offer);
    }
    for (const BabyMonitorSignal &candidate : early) {
        // The listener called before may have ended the session.
        if (!liveAudio()) {
            return;
        }
        pass(candidate);
    }
}

// Local actions

bool BabyMonitorControl::requestLocally()
{
    refresh();
    if (role_ != Role::listener || stage_ == Stage::closed || !allowed_() || !foreground_() || requested_ ||
        !supports(Bits::listen)) {
        return false;
    }
    requested_ = true;
    dispatch(Method::join);
    dispatch(Method::capabilities, {.state = capabilities_});
    changed();
    return current();
}

bool BabyMonitorControl::startLocally()
{
    refresh();
    if (!canStart()) {
        return false;
    }
    // Live audio is preferred; canStart() lets through only a monitor that supports noise alerts
    // or can use live audio now.
    delivery_ = localRoute_() && supports(Bits::liveAudio) ? Delivery::liveAudio : Delivery::noiseAlerts;
    stage_ = Stage::starting;
    changed();
    return current();
}

bool BabyMonitorControl::confirmedLocalCapture()
{
    refresh();
    // Leaving the foreground before the capture is confirmed ends the session; the check below
    // then sees it closed.
    if (role_ == Role::monitor && stage_ == Stage::starting && !foreground_()) {
        stop(End::local);
    }
    if (role_ != Role::monitor || stage_ != Stage::starting || !allowed_() || !foreground_()) {
        return false;
    }
    // This side is active before ready is sent, so that the peer's first heartbeat is answered and
    // not ignored. If a listener closes the session during activate(), dispatch() sends nothing.
    activate();
    dispatch(Method::ready, {.state = delivery_ == Delivery::liveAudio ? 1 : 0});
    return current();
}

bool BabyMonitorControl::offer(const QString &description)
{
    if (role_ != Role::monitor || !liveAudio() || offered_) {
        return false;
    }
    const bool hasVideo = LocalMonitorVideoPolicy::hasVideo(description);
    if (hasVideo && (!supports(Bits::video) || !remoteSupports(Bits::video))) {
        return false;
    }
    // Built before the flags change, so an offer that cannot be built does not use up the single
    // one allowed.
    std::optional<BabyMonitorSignal> signal = build(Method::offer, {.text = description});
    if (!signal) {
        return false;
    }
    videoOffered_ = hasVideo;
    offered_ = true;
    return sendSignal(std::move(*signal));
}

bool BabyMonitorControl::answer(const QString &description)
{
    if (role_ != Role::listener || !liveAudio() || !offered_ || answered_ ||
        LocalMonitorVideoPolicy::hasVideo(description) != videoOffered_) {
        return false;
    }
    std::optional<BabyMonitorSignal> signal = build(Method::answer, {.text = description});
    if (!signal) {
        return false;
    }
    answered_ = true;
    return sendSignal(std::move(*signal));
}

bool BabyMonitorControl::candidate(const QString &text, std::optional<QString> mid, int mediaLine)
{
    if (!liveAudio() || (mediaLine != 0 && !videoNegotiated())) {
        return false;
    }
    return dispatch(Method::candidate, {.mediaLine = mediaLine, .mid = std::move(mid), .text = text});
}

bool BabyMonitorControl::noise()
{
    if (role_ != Role::monitor || !current() || stage_ != Stage::active || delivery_ != Delivery::noiseAlerts) {
        return false;
    }
    return dispatch(Method::noise);
}

bool BabyMonitorControl::video(bool state, const QString &challenge, bool reply)
{
    // The monitor sends only replies and the listener only requests, the mirror of what handle()
    // accepts.
    if (!videoNegotiated() || !answered_ || reply != (role_ == Role::monitor)) {
        return false;
    }
    return dispatch(Method::video, {.challenge = challenge, .reply = reply, .state = state});
}

bool BabyMonitorControl::recording(Method method, const QString &recordingId, bool mediaVideo,
                                   std::optional<bool> accepted)
{
    if (!liveAudio() || (mediaVideo && !canRecordVideo())) {
        return false;
    }
    BabyMonitorSignal::Options options{.mediaVideo = mediaVideo, .recording = recordingId};
    switch (method) {
    case Method::recordRequest:
        if (role_ != Role::listener || !supports(Bits::recording) || !remoteSupports(Bits::recording)) {
            return false;
        }
        break;
    case Method::recordAck:
        if (role_ != Role::monitor || !supports(Bits::recording) || !accepted) {
            return false;
        }
        options.state = *accepted;
        break;
    case Method::recordStop:
        break;
    default:
        return false;
    }
    return dispatch(method, std::move(options));
}

void BabyMonitorControl::observeRtp(std::int64_t bytesReceived, const QString &statsId)
{
    // The RTP watch exists only on a listener with live audio, so elsewhere this does nothing.
    if (stage_ != Stage::closed && allowed_() && rtpHealth_) {
        rtpHealth_->observe(bytesReceived, statsId);
    }
}

// Periodic work and closing

void BabyMonitorControl::refresh()
{
    if (stage_ == Stage::closed) {
        return;
    }
    if (!allowed_()) {
        stop(End::revoked, false);
        return;
    }
    // The start deadline applies until the session is active; after that only a lost route,
    // missing heartbeat replies or a lost RTP link end it here.
    if (stage_ == Stage::active || now_() - startedAt_ < startWithin) {
        if (delivery_ == Delivery::liveAudio && !localRoute_()) {
            stop(End::routeLost);
        } else if ((challenges_ && challenges_->linkLost()) || (rtpHealth_ && rtpHealth_->linkLost())) {
            stop(End::expired);
        }
        return;
    }
    stop(End::expired);
}

void BabyMonitorControl::tick()
{
    refresh();
    if (stage_ == Stage::closed || !allowed_() || stage_ != Stage::active || !challenges_) {
        return;
    }
    // A number is taken on every tick that gets this far, even if no challenge is due; the
    // receiving window accepts the gaps.
    if (std::optional<BabyMonitorSignal> challenge = challenges_->issue(nextSequence())) {
        sendSignal(std::move(*challenge));
    }
}

void BabyMonitorControl::stop(End reason, bool notifyPeer)
{
    // The first reason stays, and a listener that calls stop() from changed() ends up here.
    if (stage_ == Stage::closed) {
        return;
    }
    std::optional<BabyMonitorSignal> stopSignal;
    // The number is taken directly because nextSequence() would call stop() again when none is
    // left. The signal is built while the session is open but sent last, after the state is final
    // and the listeners were told.
    if (notifyPeer && allowed_() && inFlight_ < maxInFlight && nextSequence_ <= BabyMonitorSignal::maxSequence) {
        stopSignal.emplace(Method::stop, nextSequence_++, session_);
    }
    stage_ = Stage::closed;
    end_ = reason;
    window_->retire();
    if (challenges_) {
        challenges_->close();
    }
    if (rtpHealth_) {
        rtpHealth_->close();
    }
    pendingOffer_.reset();
    pendingReady_.reset();
    earlyMedia_.clear();
    changed();
    if (stopSignal) {
        runDetached(sendStop(send_, std::move(*stopSignal), allowed_), QStringLiteral("Monitor stop"));
    }
}

void BabyMonitorControl::dispose()
{
    // Stopping first lets the listeners hear the close before they are removed.
    stop(End::local);
    disposed_ = true;
    changeListeners_.clear();
    incomingListeners_.clear();
}

} // namespace wendl

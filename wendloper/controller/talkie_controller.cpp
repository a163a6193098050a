/*
 * Runs one push-to-talk conversation by turning the application's gates into permissions for a
 * capture and a playback queue, and by tracking who holds the floor. Gate changes, floor signals,
 * the expiry timer and state changes of both machines meet in _changed(), which recomputes the
 * permissions in refreshSteps() and then calls update(). The two machines reach back through the
 * callbacks built in the constructor, whose steps check the gates again after a wait. Erasures of
 * affected history enter through a registered guard, which quiets microphone and speaker before
 * the erasure goes on.
 */
#include "controller/talkie_controller.h"

#include "service/account/community_policy_service.h"
#include "service/account/contact_access_service.h"
#include "service/account/login_controller.h"
#include "service/contacts/blacklist_service.h"
#include "service/core/app_services.h"
#include "service/messaging/message_history_guards.h"
#include "service/messaging/message_repository.h"
#include "service/talkie/leased_talkie_audio_input.h"
#include "service/talkie/native_talkie_audio_output.h"
#include "transport/hub/transport_service.h"

#include "core/errors.h"
#include "features/social/social_profile_control.h"

#include <QPointer>

#include <algorithm>

namespace wendloper {

namespace {

// Finishing still counts as busy, so playback is held back until the recorded clip has been dealt
// with.
bool isBusy(wendl::TalkieCaptureState state)
{
    return state == wendl::TalkieCaptureState::starting || state == wendl::TalkieCaptureState::recording ||
           state == wendl::TalkieCaptureState::finishing;
}

} // namespace

// The returned function holds the transport weakly, so storing it in a controller does not keep
// the transport alive; the other services are held strongly. If the transport is gone when the
// function is called, its properties are simply not followed.
std::function<void(ReactiveEffect &)> followTalkieGates(AppServices &services)
{
    const std::weak_ptr<TransportService> transport = services.readShared<TransportService>();
    const std::shared_ptr<LoginController> login = services.readShared<LoginController>();
    const std::shared_ptr<CommunityPolicyService> policy = services.readShared<CommunityPolicyService>();
    const std::shared_ptr<ContactAccessService> contacts = services.readShared<ContactAccessService>();
    // The blacklist service is optional; without it `blocks` is null and nothing is followed for
    // it.
    const std::shared_ptr<BlacklistService> blocks =
        services.contains<BlacklistService>() ? services.readShared<BlacklistService>() : nullptr;
    return [transport, login, policy, contacts, blocks](ReactiveEffect &effect) {
        effect.follow(login->bindableCommunicationAllowed());
        effect.follow(login->bindableDeviceId());
        effect.follow(policy->bindableTermsAccepted());
        effect.follow(policy->bindableMutedAuthorIds());
        effect.follow(policy->bindableHiddenContentIds());
        effect.follow(policy->bindablePublicNoticeAcknowledged());
        effect.follow(contacts->bindableRestricted());
        if (blocks) {
            effect.follow(blocks->bindableBlacklist());
        }
        if (const std::shared_ptr<TransportService> held = transport.lock()) {
            effect.follow(held->area().bindablePosts());
            effect.follow(held->bindableGroups());
            effect.follow(held->bindableGroupsAvailable());
            effect.follow(held->bindableKnownIdentities());
            effect.follow(held->bindableVerifiedIdentities());
            effect.follow(login->bindableDiscoverable());
        }
    };
}

// Fills in what the talkies have in common. It sets no permission callbacks itself; those are left
// to the caller.
TalkieInputs sharedTalkieInputs(AppServices &services, TalkieFloorPort floor)
{
    TalkieInputs inputs(std::move(floor));
    inputs.historyGuards = &services.read<MessageRepository>().historyGuards();
    inputs.audioInput = createTalkieAudioInput(services);
    inputs.audioOutput = createTalkieAudioOutput();
    const std::weak_ptr<TransportService> transport = services.readShared<TransportService>();
    // Held as a plain pointer, so the time source must outlive the clock built here.
    wendl::TimeSource *time = &services.read<wendl::TimeSource>();
    inputs.now = [transport, time] {
        const std::shared_ptr<TransportService> held = transport.lock();
        // Area time while the transport lives, the local time source afterwards, so the clock
        // still answers during a shutdown.
        return wendl::Micros(held ? held->areaNow().micros() : time->now().micros());
    };
    inputs.time = time;
    inputs.follow = followTalkieGates(services);
    return inputs;
}

// talkFloor_, audioInput_ and audioOutput_ are built from inputs_, so inputs_ must be initialised
// before them. The two audio ports are moved out of it; later code has to use the members.
TalkieController::TalkieController(std::unique_ptr<TalkieScope> scope, TalkieInputs inputs)
    : scope_(std::move(scope)), inputs_(std::move(inputs)), talkFloor_(inputs_.floor.maxSpeakers, inputs_.now),
      audioInput_(std::move(inputs_.audioInput)), audioOutput_(std::move(inputs_.audioOutput))
{
    // The callbacks below hold this guarded pointer, not `this`. Called after the controller is
    // gone, they do nothing or give a neutral answer: false or an empty clip.
    const QPointer<TalkieController> self(this);
    wendl::TalkiePlaybackQueue::Callbacks queue;
    queue.onChange = [self] {
        if (self) {
            self->_changed();
        }
    };
    queue.claim = [self](QString id) -> QCoro::Task<bool> {
        if (!self) {
            co_return false;
        }
        co_return co_await self->claimStep(std::move(id));
    };
    queue.load = [self](QString id) -> QCoro::Task<wendl::TalkieClip> {
        if (!self) {
            co_return wendl::TalkieClip();
        }
        co_return co_await self->loadStep(std::move(id));
    };
    queue.play = [self](wendl::TalkieClip clip) -> QCoro::Task<> {
        if (self) {
            co_await self->playStep(std::move(clip));
        }
    };
    queue.stopOutput = [self]() -> QCoro::Task<> {
        if (self && self->audioOutput_) {
            const wendl::Future<void> stopping = self->audioOutput_->stop();
            co_await stopping;
        }
    };
    playback_ = std::make_unique<wendl::TalkiePlaybackQueue>(std::move(queue), scope_->isPublic());

    wendl::TalkieCapture::Callbacks capture;
    capture.startInput = [self]() -> QCoro::Task<bool> {
        if (!self || !self->audioInput_) {
            co_return false;
        }
        const wendl::Future<bool> starting = self->audioInput_->start();
        co_return co_await starting;
    };
    capture.finishInput = [self]() -> QCoro::Task<wendl::TalkieClip> {
        if (!self || !self->audioInput_) {
            co_return wendl::TalkieClip();
        }
        const wendl::Future<wendl::TalkieClip> finishing = self->audioInput_->finish();
        co_return co_await finishing;
    };
    capture.cancelInput = [self]() -> QCoro::Task<> {
        if (self && self->audioInput_) {
            const wendl::Future<void> cancelling = self->audioInput_->cancel();
            co_await cancelling;
        }
    };
    // Stops the same output that the queue plays on, so the capture can silence it without going
    // through the queue.
    capture.stopPlayback = [self]() -> QCoro::Task<> {
        if (self && self->audioOutput_) {
            const wendl::Future<void> stopping = self->audioOutput_->stop();
            co_await stopping;
        }
    };
    capture.deliver = [self](wendl::TalkieClip clip, std::function<bool()> stillWanted) -> QCoro::Task<bool> {
        if (!self) {
            co_return false;
        }
        co_return co_await self->deliverStep(std::move(clip), std::move(stillWanted));
    };
    capture.now = inputs_.now;
    capture.onChange = [self] {
        if (self) {
            self->_changed();
        }
    };
    // Beginning needs a free floor. In a public scope waitingForSpeaker() is always false, so
    // others speaking never holds a recording back there.
    capture.mayBegin = [self] { return self && !self->waitingForSpeaker(); };
    // Captured by plain pointer, so the time source must outlive the capture.
    wendl::TimeSource *time = inputs_.time;
    capture.newTimer = [time](wendl::Micros delay, std::function<void()> callback) {
        return time->singleShot(delay, std::move(callback));
    };
    capture_ = std::make_unique<wendl::TalkieCapture>(std::move(capture));
}

TalkieController::~TalkieController()
{
    // Already null after a complete close, which removed the guard itself.
    if (removeGuard_) {
        removeGuard_();
    }
}

// ---- gates ----

bool TalkieController::_affectedBy(const MessageHistoryScope &scope) const
{
    // The public talkie reacts to public erasures alone. Other scopes decide for themselves and
    // can ask whether a message id is still in the playback queue.
    if (scope_->isPublic()) {
        return scope.publicArea;
    }
    const wendl::TalkiePlaybackQueue *queue = playback_.get();
    return scope_->affectsHistory(scope, [queue](const QString &id) { return queue->tracks(id); });
}

bool TalkieController::_historyBusy() const
{
    // The count covers erasures this controller is handling itself; the registry is then asked for
    // others that affect it.
    if (erasureCount_ > 0) {
        return true;
    }
    return inputs_.historyGuards &&
           inputs_.historyGuards->erasingWhere([this](const MessageHistoryScope &scope) { return _affectedBy(scope); });
}

bool TalkieController::_mayAct() const
{
    // A missing `permitted` callback means no, so a talkie without that gate stays inactive.
    return !closing_ && !_historyBusy() && active_ && current_ && inputs_.permitted && inputs_.permitted();
}

bool TalkieController::_mayRecord() const
{
    if (!_mayAct()) {
        return false;
    }
    // The opposite default from `permitted`: no callback and no answer both allow recording, and
    // only an explicit false forbids it.
    const std::optional<bool> extra = inputs_.capturePermitted ? inputs_.capturePermitted() : std::nullopt;
    return extra.value_or(true);
}

bool TalkieController::_mayHear() const
{
    // Hearing needs every condition for acting, plus the listening setting, its own permission and
    // an output that can play.
    return _mayAct() && inputs_.initiallyListening && inputs_.hearingAllowed && inputs_.hearingAllowed() &&
           audioOutput_ && audioOutput_->canPlay();
}

bool TalkieController::captureBusy() const
{
    return isBusy(capture_->state());
}

bool TalkieController::hidden(const QString &id) const
{
    return inputs_.hiddenMessageIds && inputs_.hiddenMessageIds().contains(id);
}

bool TalkieController::_matches(const std::optional<Message> &message) const
{
    // Messages sent by this side and messages that are not push-to-talk are never played.
    if (!message || message->sent || !message->ptt) {
        return false;
    }
    if (scope_->isPublic()) {
        if (message->toDeviceId != PublicTalkieScope::publicVoice) {
            return false;
        }
    } else if (!message->isDelivered || !scope_->contains(*message)) {
        return false;
    }
    // No callback lets every author through, while a callback returning an empty set lets none
    // through.
    return !inputs_.allowedAuthors || inputs_.allowedAuthors().contains(message->fromDeviceId);
}

// ---- published state ----

bool TalkieController::canRecord() const
{
    // A peer on the floor blocks a new recording but not one already under way, so the result does
    // not turn false in the middle of one's own speech.
    return !closing_ && audioInput_ && _mayRecord() && (!waitingForSpeaker() || captureBusy());
}

bool TalkieController::waitingForSpeaker() const
{
    // The cast lets this const getter query the floor; floorRemaining() and floorSpeakerName() do
    // the same.
    return !scope_->isPublic() && const_cast<wendl::TalkieFloor &>(talkFloor_).busy();
}

wendl::Micros TalkieController::floorRemaining() const
{
    const std::optional<wendl::Micros> expiry = const_cast<wendl::TalkieFloor &>(talkFloor_).nextExpiry();
    if (!expiry) {
        return wendl::Micros(0);
    }
    // An expiry already passed gives zero: with an expiry at 5000000 and now at 5200000, the
    // result is 0 and not -200000.
    return std::max(wendl::Micros(0), *expiry - inputs_.now());
}

std::optional<QString> TalkieController::floorSpeakerName() const
{
    const QStringList speakers = const_cast<wendl::TalkieFloor &>(talkFloor_).speakers();
    if (speakers.isEmpty()) {
        // With several speakers, only the first in the floor's list is named, and only if an
        // observation has supplied a name.
        return std::nullopt;
    }
    const auto found = speakerNames_.find(speakers.first());
    return found == speakerNames_.end() ? std::nullopt : std::optional<QString>(found->second);
}

std::optional<QString> TalkieController::speakerId() const
{
    const std::optional<QString> &current = playback_->current();
    if (!current) {
        return std::nullopt;
    }
    // The queue deals in message ids alone; the author comes from the entry made in
    // readyMessage().
    const auto found = clipAuthors_.find(*current);
    return found == clipAuthors_.end() ? std::nullopt : std::optional<QString>(found->second);
}

std::optional<QString> TalkieController::speakerName() const
{
    const std::optional<QString> id = speakerId();
    return id && inputs_.authorName ? inputs_.authorName(*id) : std::nullopt;
}

std::exception_ptr TalkieController::lastError() const
{
    // A capture error hides a playback error until it is cleared.
    return capture_->lastError() ? capture_->lastError() : playback_->lastError();
}

// ---- refresh ----

void TalkieController::context(bool active, bool current)
{
    if (closing_) {
        return;
    }
    active_ = active;
    current_ = current;
    _changed();
}

void TalkieController::_changed()
{
    // The steps below can change the capture or the queue, whose onChange calls back into this
    // method. The flag makes such a nested call return instead of recursing.
    if (closing_ || refreshing_) {
        return;
    }
    refreshing_ = true;
    try {
        refreshSteps();
    } catch (...) {
        // Without this reset, one exception would block every later refresh.
        refreshing_ = false;
        throw;
    }
    refreshing_ = false;
    // Called after the flag is cleared, so a listener that changes a gate here gets a full
    // refresh.
    update();
}

void TalkieController::refreshSteps()
{
    const bool mayAct = _mayAct();
    const bool isPublic = scope_->isPublic();
    const TalkieFloorPort::Accepts &accepts = inputs_.floor.accepts;
    // Peers leave the floor when they are no longer accepted. All of them leave when the
    // controller may not act, the scope is public or there is no `accepts` callback.
    talkFloor_.retainWhere(
        [&](const QString &peer) { return mayAct && !isPublic && accepts && accepts(peer); });
    const QStringList speakers = talkFloor_.speakers();
    // Names are kept only for current speakers, so the map cannot grow with everyone ever heard.
    std::erase_if(speakerNames_, [&speakers](const auto &entry) { return !speakers.contains(entry.first); });

    // Rearmed on each refresh for the next expiry. When it fires, a peer whose end signal never
    // arrived stops blocking the floor; an expiry already passed gives a delay of zero.
    refreshTimer_.reset();
    if (const std::optional<wendl::Micros> expiry = talkFloor_.nextExpiry(); expiry && inputs_.time) {
        const QPointer<TalkieController> self(this);
        refreshTimer_ = inputs_.time->singleShot(std::max(wendl::Micros(0), *expiry - inputs_.now()), [self] {
            if (self) {
                self->_changed();
            }
        });
    }

    const wendl::TalkieCaptureState state = capture_->state();
    // An unset ownToken_ limits the announcement to once per recording, however many refreshes
    // happen meanwhile.
    if (state == wendl::TalkieCaptureState::recording && !ownToken_ && _mayRecord()) {
        const QString token = wendl::SocialProfileControl::newToken();
        // Set before sending, because the predicate below compares against it. If recording A has
        // ended and B has its own token, a delayed announcement for A is no longer wanted.
        ownToken_ = token;
        const QPointer<TalkieController> self(this);
        sendIntent(token, true, [self, token] {
            return self && self->_mayRecord() && self->ownToken_ == token && self->captureBusy();
        });
    } else if (ownToken_ &&
               (state == wendl::TalkieCaptureState::idle || state == wendl::TalkieCaptureState::closed)) {
        // The floor is kept through the finishing and failed states and given back only at idle or
        // closed.
        _releaseFloor();
    }

    // The same conditions as in _mayRecord() and _mayHear(), except that active_ and current_ are
    // passed on separately, so each machine can tell a background screen from a refusal.
    const bool capturePermitted = !inputs_.capturePermitted || inputs_.capturePermitted().value_or(true);
    const bool permitted = inputs_.permitted && inputs_.permitted();
    const bool historyBusy = _historyBusy();
    capture_->context(active_, !historyBusy && audioInput_ && permitted && capturePermitted, current_);
    const bool hearAllowed = !historyBusy && inputs_.initiallyListening && permitted && inputs_.hearingAllowed &&
                             inputs_.hearingAllowed() && audioOutput_ && audioOutput_->canPlay();
    // captureBusy() is read after capture_->context(), since that call may itself have changed the
    // capture's state.
    playback_->context(captureBusy(), active_, hearAllowed, inputs_.initiallyListening, current_);
}

void TalkieController::sendIntent(const QString &token, bool speaking, TalkieFloorPort::StillWanted stillWanted)
{
    // Without a send callback nothing is announced, and the recording goes on.
    if (!inputs_.floor.send) {
        return;
    }
    // The send can fail in two ways: by throwing at the call, or later through its future. Neither
    // may disturb the recording.
    try {
        QCoro::Task<> sending = inputs_.floor.send(wendl::TalkieFloorSignal(token, speaking), std::move(stillWanted));
        wendl::share(std::move(sending)).whenSettled([](const wendl::Future<void> &) {
            // A speaking or ended intent that fails changes nothing here.
        });
    } catch (const std::exception &) {
        // As above: an intent never fails the controller.
    }
}

void TalkieController::_releaseFloor()
{
    if (!ownToken_) {
        return;
    }
    // The token is taken out before sending, so a nested call finds nothing left to release. The
    // predicate captures nothing and always agrees, so the release stays wanted even while the
    // controller closes.
    const QString token = *std::exchange(ownToken_, std::nullopt);
    sendIntent(token, false, [] { return true; });
}

// ---- incoming ----

void TalkieController::observe(const wendl::TalkieFloorObservation &observation)
{
    if (!_mayAct() || !inputs_.floor.accepts || !inputs_.floor.accepts(observation.peerId)) {
        return;
    }
    if (scope_->isPublic()) {
        return;
    }
    // A name is stored only if the floor took the signal and the peer now counts as a speaker, so
    // an end signal leaves no name behind.
    if (talkFloor_.receive(observation.peerId, observation.signal) &&
        talkFloor_.speakers().contains(observation.peerId)) {
        speakerNames_[observation.peerId] = observation.peerName;
    }
    _changed();
}

void TalkieController::readyMessage(const Message &message)
{
    if (!_mayHear() || !_matches(message) || hidden(message.uniqueId)) {
        return;
    }
    // Drops the authors of clips the queue has let go of, which keeps the map as small as the
    // queue.
    std::erase_if(clipAuthors_, [this](const auto &entry) { return !playback_->tracks(entry.first); });
    // Entered before offer(), because playback may begin inside it and speakerId() looks the
    // author up here.
    clipAuthors_[message.uniqueId] = message.fromDeviceId;
    // A refused offer takes its entry back, unless the queue already tracks that id: a duplicate
    // must not erase the author of the waiting clip.
    if (!playback_->offer(message.uniqueId) && !playback_->tracks(message.uniqueId)) {
        clipAuthors_.erase(message.uniqueId);
    }
}

QCoro::Task<bool> TalkieController::claimStep(QString id)
{
    const wendl::Liveness::Watch watch = alive_.watch();
    // The message is read afresh, since it may have changed or vanished while its id waited in the
    // queue.
    const std::optional<Message> message = inputs_.readMessage ? co_await inputs_.readMessage(id) : std::nullopt;
    // Reading can suspend, so the gates are checked after it and before the claim; a clip that may
    // not be heard is not claimed.
    if (!watch.alive() || !_mayHear() || !_matches(message) || hidden(id)) {
        co_return false;
    }
    co_return co_await inputs_.claimPlayback(std::move(id));
}

QCoro::Task<wendl::TalkieClip> TalkieController::loadStep(QString id)
{
    const wendl::Liveness::Watch watch = alive_.watch();
    const std::optional<Message> message = inputs_.readMessage ? co_await inputs_.readMessage(id) : std::nullopt;
    if (!watch.alive() || !_mayHear() || !_matches(message) || hidden(id)) {
        co_return wendl::TalkieClip();
    }
    wendl::TalkieClip clip = co_await inputs_.loadClip(*message);
    // Loading can suspend as well. If the gates closed meanwhile, the loaded clip is dropped and
    // an empty one returned.
    if (!watch.alive() || !_mayHear() || !_matches(message) || hidden(id)) {
        co_return wendl::TalkieClip();
    }
    co_return clip;
}

QCoro::Task<> TalkieController::playStep(wendl::TalkieClip clip)
{
    const std::optional<QString> author = speakerId();
    if (!_mayHear() || captureBusy()) {
        co_return;
    }
    // With an author list in force, a clip whose author is unknown is refused too.
    if (inputs_.allowedAuthors && (!author || !inputs_.allowedAuthors().contains(*author))) {
        co_return;
    }
    const wendl::Future<void> playing = audioOutput_->play(std::move(clip));
    co_await playing;
}

QCoro::Task<bool> TalkieController::deliverStep(wendl::TalkieClip clip, std::function<bool()> stillWanted)
{
    const QPointer<TalkieController> self(this);
    // The send may ask this predicate at a later time, so it holds a guarded pointer and combines
    // the capture's own answer with the current gates.
    co_return co_await inputs_.sendClip(std::move(clip), [self, stillWanted] {
        return self && (!stillWanted || stillWanted()) && self->_mayRecord();
    });
}

void TalkieController::reactiveRun()
{
    if (inputs_.allowedAuthors) {
        const QSet<QString> allowed = inputs_.allowedAuthors();
        // The ids are collected first, so that whatever discard() calls back cannot disturb the
        // walk over clipAuthors_.
        std::vector<QString> drop;
        for (const auto &[id, author] : clipAuthors_) {
            if (playback_->tracks(id) && !allowed.contains(author)) {
                drop.push_back(id);
            }
        }
        for (const QString &id : drop) {
            playback_->discard(id);
        }
    }
    const QSet<QString> hiddenNow = inputs_.hiddenMessageIds ? inputs_.hiddenMessageIds() : QSet<QString>();
    // Only newly hidden ids are discarded: with {a, b} known and {b, c} hidden now, just c goes.
    // Later offers of hidden ids are refused by readyMessage().
    for (const QString &id : hiddenNow) {
        if (!knownHidden_.contains(id)) {
            playback_->discard(id);
        }
    }
    knownHidden_ = hiddenNow;
    _changed();
}

// ---- erasures ----

QCoro::Task<> TalkieController::_duringHistoryErasure(MessageHistoryScope scope, std::function<QCoro::Task<>()> next)
{
    // Erasures that do not concern this conversation pass straight on, without interrupting
    // speech.
    if (!_affectedBy(scope)) {
        co_await next();
        co_return;
    }
    const wendl::Liveness::Watch watch = alive_.watch();
    if (closing_) {
        // A controller that is closing is not quieted separately; the erasure waits for the close
        // instead. settled() ignores the close's error, so next() still runs.
        if (!closedFully_) {
            const wendl::Future<void> closing = close_.run([this] { return runClose(); });
            co_await closing.settled();
        }
        co_await next();
        co_return;
    }
    // Counted, since erasures can overlap; the gates stay shut until the last one has ended.
    ++erasureCount_;
    _changed();
    std::exception_ptr failure;
    try {
        // Overlapping erasures share one quiesce() while it runs.
        const wendl::Future<void> quiet = quiesce_.run([this] { return quiesce(); });
        co_await quiet;
    } catch (...) {
        failure = std::current_exception();
    }
    // If the microphone, the output or the queue could not be quieted, next() is not called: the
    // erasure does not go ahead, and its caller gets the error.
    if (!failure) {
        try {
            co_await next();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Lowered before the rethrow, so a failed erasure does not leave the gates shut.
    if (watch.alive()) {
        --erasureCount_;
        _changed();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Cancels the capture, then stops the output, then drains the queue. After the first two waits,
// ensure() throws if the controller is gone, before another member is used.
QCoro::Task<> TalkieController::quiesce()
{
    const wendl::Liveness::Watch watch = alive_.watch();
    const wendl::Future<void> cancelling = capture_->cancel();
    co_await cancelling;
    watch.ensure("Talkie controller retired");
    // A cancel that returns does not prove the microphone was released; the failed state does show
    // it was not, and must stop the erasure.
    if (capture_->state() == wendl::TalkieCaptureState::failed) {
        if (const std::exception_ptr error = capture_->lastError()) {
            std::rethrow_exception(error);
        }
        wendl::raise<wendl::StateError>("Microphone release failed");
    }
    if (audioOutput_) {
        const wendl::Future<void> stopping = audioOutput_->stop();
        co_await stopping;
        watch.ensure("Talkie controller retired");
    }
    const wendl::Future<void> draining = playback_->drain();
    co_await draining;
}

QCoro::Task<bool> TalkieController::retry()
{
    if (!_mayAct()) {
        co_return false;
    }
    const wendl::Liveness::Watch watch = alive_.watch();
    const wendl::Future<void> cancelling = capture_->cancel();
    co_await cancelling;
    if (!watch.alive()) {
        co_return false;
    }
    const wendl::Future<bool> retrying = playback_->retryStop();
    const bool stopped = co_await retrying;
    // Both halves must have recovered. Otherwise the capture's error stays visible and the user
    // can try again.
    if (!watch.alive() || !capture_->canStart() || !stopped) {
        co_return false;
    }
    capture_->clearLastError();
    _changed();
    co_return true;
}

// ---- lifecycle ----

void TalkieController::onInit()
{
    observations_ = inputs_.floor.observations.listen(
        this, [this](const wendl::TalkieFloorObservation &observation) { observe(observation); });
    if (inputs_.historyGuards) {
        const QPointer<TalkieController> self(this);
        removeGuard_ = inputs_.historyGuards->add(std::make_shared<const MessageHistoryGuard>(
            [self](MessageHistoryScope scope, MessageHistoryNext next) -> QCoro::Task<> {
                if (!self) {
                    // The guard may be called after the controller is gone; the erasure then has
                    // to go on without it.
                    co_await next();
                    co_return;
                }
                co_await self->_duringHistoryErasure(std::move(scope), std::move(next));
            }));
        erasures_ = connect(inputs_.historyGuards, &MessageHistoryGuards::changes, this, [this] { _changed(); });
    }
    if (inputs_.readyMessages) {
        readyClips_ = inputs_.readyMessages(this, [this](const Message &message) { readyMessage(message); });
    }
    effect_ = std::make_unique<ReactiveEffect>([this] { reactiveRun(); });
    if (inputs_.follow) {
        inputs_.follow(*effect_);
    }
    // The first run is made by hand. It fills knownHidden_ and gives the capture and the queue
    // their initial permissions.
    reactiveRun();
}

QCoro::Task<> TalkieController::onClose()
{
    // closedFully_ is set only at the end of a successful close, so after a failed one a later
    // call asks for the close again.
    if (closedFully_) {
        co_return;
    }
    const wendl::Future<void> closing = close_.run([this] { return runClose(); });
    co_await closing;
}

QCoro::Task<> TalkieController::runClose()
{
    const wendl::Liveness::Watch watch = alive_.watch();
    // Set first: from here on _changed() returns at once, so state changes during the close start
    // no timer and send no intent.
    closing_ = true;
    refreshTimer_.reset();
    if (effect_) {
        effect_->dispose();
    }
    QObject::disconnect(observations_);
    QObject::disconnect(readyClips_);
    QObject::disconnect(erasures_);
    // Keeps the first error while the remaining steps still run, so a microphone that fails to
    // close does not leave the output open.
    std::exception_ptr first;
    try {
        const wendl::Future<void> closingCapture = capture_->close();
        co_await closingCapture;
    } catch (...) {
        // The capture's own errors are not the close's.
    }
    watch.ensure("Talkie controller retired");
    if (audioInput_) {
        const wendl::Future<void> step = audioInput_->close();
        co_await step.settled();
        watch.ensure("Talkie controller retired");
        first = first ? first : step.error();
    }
    {
        const wendl::Future<void> step = playback_->close();
        co_await step.settled();
        watch.ensure("Talkie controller retired");
        first = first ? first : step.error();
    }
    if (audioOutput_) {
        const wendl::Future<void> step = audioOutput_->close();
        co_await step.settled();
        watch.ensure("Talkie controller retired");
        first = first ? first : step.error();
    }
    // Thrown before the guard is removed, so after a failed close an affected erasure still comes
    // through here and tries the close again.
    if (first) {
        std::rethrow_exception(first);
    }
    // refreshSteps() no longer runs while closing, so the floor has to be given back explicitly.
    _releaseFloor();
    talkFloor_.close();
    // Removed last, so an erasure arriving during the close still waits for it. The exchange
    // empties the member, and the destructor does not remove the guard again.
    if (std::function<void()> remove = std::exchange(removeGuard_, nullptr)) {
        remove();
    }
    clipAuthors_.clear();
    closedFully_ = true;
    co_await AppLifecycle::onClose();
}

} // namespace wendloper

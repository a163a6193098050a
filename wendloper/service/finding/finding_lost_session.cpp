/*
 * Drives a lost-mode episode through coroutines and timers that share one session object. `open`
 * checks the inputs, registers the erasure guard, obtains the participation and launches the start
 * task, which waits out the countdown and dispatches the alert. A periodic refresh then extends
 * the lease, while `current` retires the session as soon as it sees a failed condition. Retirement
 * is one-way: it wakes the start task, lets pending sends and renewals settle, then closes
 * captures and participation. Conditions are tested again after awaits, because the session may
 * have been retired in the meantime.
 */
#include "service/finding/finding_lost_session.h"

#include "platform/finding_lost_participation.h"
#include "platform/finding_native_host.h"
#include "service/finding/finding_point_acquisition.h"
#include "service/finding/finding_presence_lease.h"
#include "service/finding/finding_transport.h"
#include "service/messaging/message_history_guards.h"
#include "service/safety/sos_sender_service.h"
#include "service/storage/feature_store.h"

#include "core/bytes.h"
#include "core/errors.h"

#include <QSet>

namespace wendloper {

namespace {

// The text is empty, so a handler can recognise this refusal by its type but gets no reason from
// it.
[[noreturn]] void cancelled()
{
    throw FeatureAdmissionCancelled(QString());
}

// The same refusal as a failed future, for functions whose callers expect the error when they
// await and not at the call.
template<typename T>
wendl::Future<T> cancelledFuture()
{
    return wendl::Future<T>::failed(std::make_exception_ptr(FeatureAdmissionCancelled(QString())));
}

// What the native bridge sees of a session: its token and id, its currency and lease.
class LostWorkView final : public FindingNativeWork {
public:
    // The session owns this view through `nativeWork_`, so the view holds it weakly; a strong
    // pointer back would form a cycle and neither would be freed.
    explicit LostWorkView(std::weak_ptr<FindingLostSession> session, QString account, QString id, QString token)
        : session_(std::move(session)), account_(std::move(account)), id_(std::move(id)), token_(std::move(token))
    {
    }

    QString token() const override { return token_; }
    QString account() const override { return account_; }
    QVariantMap bindingKeys() const override { return {{QStringLiteral("id"), id_}}; }
    std::int64_t sequence() const override { return 0; }
    bool current() override
    {
        // A destroyed session counts as not current. Asking a living one can retire it, since its
        // own `current` does so when a condition fails.
        const auto session = session_.lock();
        return session && session->current();
    }
    std::chrono::microseconds remaining() override
    {
        const auto session = session_.lock();
        return session ? session->remaining() : std::chrono::microseconds(0);
    }
    void retire() override
    {
        if (const auto session = session_.lock()) {
            session->retire();
        }
    }
    bool bind(NativeResource resource) override
    {
        // One resource at a time. The flag decides, not the weak pointer, so a resource destroyed
        // without `release` still counts as bound and further binds are refused.
        if (nativeBound_ || !resource || !current()) {
            return false;
        }
        native_ = resource;
        nativeBound_ = true;
        return true;
    }
    void release(const NativeResource &resource) override
    {
        // Only the resource that is bound can free the slot; a late release from another one
        // changes nothing.
        if (nativeBound_ && resource && resource == native_.lock()) {
            native_.reset();
            nativeBound_ = false;
        }
    }

private:
    std::weak_ptr<FindingLostSession> session_;
    QString account_;
    QString id_;
    QString token_;
    // Weak: a native resource holds the work it plays, and its host holds it.
    std::weak_ptr<const void> native_;
    bool nativeBound_ = false;
};

} // namespace

QString toString(FindingLostPhase phase)
{
    switch (phase) {
    case FindingLostPhase::ready:
        return QStringLiteral("FindingLostPhase.ready");
    case FindingLostPhase::countdown:
        return QStringLiteral("FindingLostPhase.countdown");
    case FindingLostPhase::active:
        return QStringLiteral("FindingLostPhase.active");
    case FindingLostPhase::stopped:
        return QStringLiteral("FindingLostPhase.stopped");
    }
    // Reached only for a value outside the enumerators, which gives a null string.
    return {};
}

FindingLostSession::FindingLostSession(FindingLostSessionInputs inputs)
    : in_(std::move(inputs)), id_(SosSenderService::_newToken()), token_(SosSenderService::_newToken()),
      starting_(cancelledFuture<SosBatch>())
{
}

FindingLostSession::~FindingLostSession()
{
    // The clean-up and the failure path of `open` empty this function when they use it, so the
    // guard is not unregistered twice.
    if (unregisterGuard_) {
        unregisterGuard_();
    }
}

std::shared_ptr<FindingLostSession> FindingLostSession::open(FindingLostSessionInputs inputs)
{
    // The three pointers are dereferenced later without a test, so a null one has to be refused
    // here.
    if (!wendl::isLowerHex(inputs.account, 64) || inputs.leases.isEmpty() || inputs.leases.size() > maxLeases ||
        !inputs.sender || !inputs.historyGuards || !inputs.time) {
        cancelled();
    }
    QSet<QString> peers;
    // Each lease must carry a grant of this account for a peer not seen yet. With leases for A, B
    // and A, the third finds A in `peers` and the whole request is cancelled, so no recipient is
    // listed twice.
    for (const std::shared_ptr<FindingPermissionLease> &lease : inputs.leases) {
        if (!lease || !lease->permission() || lease->permission()->owner() != inputs.account ||
            peers.contains(lease->permission()->peer())) {
            cancelled();
        }
        peers.insert(lease->permission()->peer());
    }
    auto session = std::make_shared<FindingLostSession>(std::move(inputs));
    // `current` cannot be used yet: it compares the clock with `opened_` and `until_`, which are
    // set further down.
    if (!session->mayAct()) {
        cancelled();
    }
    QList<wendl::PeerProfile> known;
    try {
        known = session->in_.knownContacts ? session->in_.knownContacts() : QList<wendl::PeerProfile>();
    } catch (...) {
        cancelled();
    }
    for (const std::shared_ptr<FindingPermissionLease> &lease : session->in_.leases) {
        const QString peer = lease->permission()->peer();
        // The peer id stands in as the name when no known contact matches.
        QString name = peer;
        for (const wendl::PeerProfile &profile : known) {
            if (profile.id == peer) {
                name = profile.name;
                break;
            }
        }
        session->targets_.append(PrivateTarget{peer, name, std::nullopt});
    }
    // All three times come from one clock reading. Opened at 100 s, the countdown ends at 105 s
    // and the first lease window at 120 s.
    session->opened_ = session->now();
    session->until_ = session->opened_.plusMicros(leaseWindow.count());
    session->countdownUntil_ = session->opened_.plusMicros(countdown.count());

    // The registered guard must not own the session, or the session would live as long as the
    // registration and its destructor could never remove it.
    const std::weak_ptr<FindingLostSession> weak = session;
    const auto guard = std::make_shared<const MessageHistoryGuard>(
        [weak](MessageHistoryScope scope, MessageHistoryNext next) -> QCoro::Task<> {
            const std::shared_ptr<FindingLostSession> self = weak.lock();
            // The order matters: retiring stops new work at once, closing waits for sends under
            // way, and only then does the erasure continue through `next`. A closed session or a
            // scope that does not touch it goes straight on.
            if (self && !self->closed_ && self->affects(scope)) {
                self->retire();
                try {
                    co_await self->close();
                } catch (...) {
                    // The erasure goes on: the failed clean-up is reported on its own and kept
                    // for the next close.
                    self->report(std::current_exception());
                }
            }
            co_await next();
        });
    session->unregisterGuard_ = session->in_.historyGuards->add(guard);
    try {
        if (!session->in_.participation) {
            cancelled();
        }
        session->participation_ = session->in_.participation(*session);
        if (!session->participation_) {
            cancelled();
        }
    } catch (...) {
        // The member is emptied before the call, so the destructor finds nothing left to
        // unregister.
        if (const std::function<void()> unregister = std::exchange(session->unregisterGuard_, nullptr)) {
            unregister();
        }
        throw;
    }
    session->starting_ = wendl::share(session->start());
    // The error also stays in `starting_` for whoever awaits it; this callback passes it to the
    // reporter even if nobody does.
    session->starting_.whenSettled([weak](const wendl::Future<SosBatch> &settled) {
        if (settled.hasError()) {
            if (const auto self = weak.lock()) {
                self->report(settled.error());
            }
        }
    });
    return session;
}

std::shared_ptr<FindingNativeWork> FindingLostSession::nativeWork()
{
    // Built on first use because `weak_from_this` needs a shared owner, which does not exist in
    // the constructor. Later calls get the same view, so they share its bound state.
    if (!nativeWork_) {
        nativeWork_ = std::make_shared<LostWorkView>(weak_from_this(), in_.account, id_, token_);
    }
    return nativeWork_;
}

void FindingLostSession::report(std::exception_ptr error)
{
    if (in_.reporter) {
        try {
            in_.reporter(std::move(error));
        } catch (...) {
            // A failing reporter must not turn a recorded failure into another one.
        }
    }
    publish();
}

// ---- Tests -------------------------------------------------------------------------------------

bool FindingLostSession::current()
{
    if (retired_) {
        return false;
    }
    // One failed or throwing test is final: the session is retired below and does not recover when
    // the condition holds again.
    bool holds = false;
    try {
        holds = in_.runtimeLive && in_.runtimeLive();
        for (const std::shared_ptr<FindingPermissionLease> &lease : in_.leases) {
            holds = holds && lease->current();
        }
        const wendl::Timestamp at = now();
        // The window includes its start and excludes its end. Opened at 100 s and never renewed,
        // the session holds at 119.9 s and is retired by a test at 120 s; a clock set back before
        // 100 s ends it too.
        holds = holds && at >= opened_ && at < until_;
    } catch (...) {
        holds = false;
    }
    if (!holds) {
        retire();
    }
    return !retired_;
}

bool FindingLostSession::mayAct()
{
    // Unlike `current`, this never retires the session. Foreground and action gate may come and
    // go, so a refusal here is about this moment only. A missing callback counts as a refusal.
    if (retired_) {
        return false;
    }
    try {
        if (!in_.runtimeLive || !in_.runtimeLive() || !in_.findingForeground || !in_.findingForeground() ||
            !in_.actionGate || !in_.actionGate()) {
            return false;
        }
        for (const std::shared_ptr<FindingPermissionLease> &lease : in_.leases) {
            if (!lease->current()) {
                return false;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool FindingLostSession::currentAndMayAct()
{
    return current() && mayAct();
}

wendl::Micros FindingLostSession::remaining()
{
    // This is the time left in the lease, not in the countdown, and asking for it can itself
    // retire the session.
    if (!current()) {
        return wendl::Micros(0);
    }
    return wendl::Micros(until_.micros() - now().micros());
}

wendl::Micros FindingLostSession::countdownRemaining() const
{
    if (retired_ || batch_) {
        return wendl::Micros(0);
    }
    // With the countdown ending at 105 s, a reading at 103.5 s gives 1.5 s and one at 106 s gives
    // 0 instead of -1 s.
    return wendl::Micros(std::max<std::int64_t>(0, countdownUntil_.micros() - now().micros()));
}

std::optional<SosBatch> FindingLostSession::activeBatch() const
{
    if (!batch_) {
        return std::nullopt;
    }
    // The sender's list is searched by id, so closure and point updates are read from its entry
    // and not from the batch kept at dispatch. A batch missing from the list is not active.
    for (const SosBatch &batch : in_.sender->batches()) {
        if (batch.id() != batch_->id()) {
            continue;
        }
        // An age of exactly 24 hours is already too old, and a creation time ahead of the clock is
        // refused as well.
        const std::int64_t age = now().micros() - batch.created().micros();
        if (batch.closure() || age < 0 || age >= batchLifetime.count()) {
            return std::nullopt;
        }
        return batch;
    }
    return std::nullopt;
}

bool FindingLostSession::affects(const MessageHistoryScope &scope) const
{
    if (scope.everything) {
        return true;
    }
    // The session's recipients are private conversations, so a scope for groups or the public area
    // cannot touch it.
    if (scope.groups || scope.publicArea) {
        return false;
    }
    for (const PrivateTarget &target : targets_) {
        if (scope.affectsPrivate(in_.localId, target.id)) {
            return true;
        }
    }
    if (!scope.messageId) {
        return false;
    }
    // The batch's references can settle the question only once the alert is sent and no point
    // update is under way. Before that, the message id cannot be ruled out, so the answer below is
    // yes.
    if (batch_ && !sendingPoint_) {
        for (const auto &[job, reference] : batch_->references()) {
            if (reference == *scope.messageId) {
                return true;
            }
        }
        return false;
    }
    return true;
}

// ---- Start -------------------------------------------------------------------------------------

QCoro::Task<SosBatch> FindingLostSession::start()
{
    // Keeps the session alive across the awaits even if its owners let go; the other member
    // coroutines do the same.
    const auto self = shared_from_this();
    co_await wendl::afterCurrentStep();
    try {
        if (!currentAndMayAct()) {
            cancelled();
        }
        const std::shared_ptr<platform::FindingLostParticipation> participation = participation_;
        co_await participation->prepare();
        // Foreground, leases or the gate may have changed while `prepare` was awaited.
        if (!currentAndMayAct() || !participation->current()) {
            cancelled();
        }
        // Lets `refresh` renew, which must not happen before the participation is prepared. If
        // preparing took 3 s, the first tick comes 13 s after opening, inside the 20 s window.
        started_ = true;
        const std::weak_ptr<FindingLostSession> weak = self;
        refreshTimer_ = in_.time->periodic(renewalInterval, [weak] {
            if (const auto session = weak.lock()) {
                session->refresh();
            }
        });
        // The capture runs beside the countdown, so a position that arrives in time goes out with
        // the alert itself.
        const wendl::Future<std::optional<wendl::SharedLocation>> capture = captureOwn([weak] {
            const auto session = weak.lock();
            return session && session->currentAndMayAct();
        });
        capture.onSettled([weak, capture] {
            const auto session = weak.lock();
            // Once the batch exists, `latePoint` handles the position, so nothing is stored here.
            if (!session || capture.hasError() || session->batch_) {
                return;
            }
            const std::optional<wendl::SharedLocation> location = capture.result();
            if (location && session->currentAndMayAct()) {
                session->captured_ = Captured{*location, session->now()};
            }
        });
        waitCountdown();
        // `retire` completes this signal too, so waking up does not prove that the countdown ran
        // out; the test that follows decides.
        co_await countdownSignal_.future();
        if (!currentAndMayAct()) {
            cancelled();
        }
        std::optional<wendl::SharedLocation> point;
        QString text = in_.alertText;
        if (captured_) {
            // The position is aged by the time it waited here. Arriving 1.5 s after opening and
            // dispatched at 5 s, it is aged by 3.5 s.
            point = captured_->location.agedBy(wendl::Micros(now().micros() - captured_->arrived.micros()));
            text = point->withFallback(in_.alertText);
        }
        SosBatch batch = co_await in_.sender->dispatch(point, false, targets_, text, [weak] {
            const auto session = weak.lock();
            return session && session->currentAndMayAct();
        });
        // From here on the countdown reads 0, `affects` can compare message ids, and `refresh`
        // tolerates a lost foreground.
        batch_ = batch;
        captured_.reset();
        // Must come before the signal below: `drain` wakes on that signal and then looks at
        // `sendingPoint_`, so an update set later could be missed.
        if (!point) {
            trackPoint(latePoint(capture));
        }
        publish();
        if (!startedSignal_.isCompleted()) {
            startedSignal_.complete();
        }
        co_return batch;
    } catch (...) {
        retire();
        captured_.reset();
        // Completed on failure as well, because `drain` waits for it and the session could
        // otherwise never close.
        if (!startedSignal_.isCompleted()) {
            startedSignal_.complete();
        }
        throw;
    }
}

void FindingLostSession::waitCountdown()
{
    if (countdownSignal_.isCompleted()) {
        return;
    }
    // A timer that fires early finds time left and arms another: at 4.9 s it waits 0.1 s more. The
    // wait also ends when the session may not act, which `start` then finds with its own test.
    if (currentAndMayAct() && countdownRemaining() > wendl::Micros(0)) {
        const std::weak_ptr<FindingLostSession> weak = weak_from_this();
        countdownTimer_ = in_.time->singleShot(countdownRemaining(), [weak] {
            if (const auto session = weak.lock()) {
                session->waitCountdown();
            }
        });
        return;
    }
    countdownSignal_.complete();
}

wendl::Future<std::optional<wendl::SharedLocation>> FindingLostSession::captureOwn(std::function<bool()> live)
{
    std::shared_ptr<FindingPointAcquisition> acquisition;
    try {
        // A missing or throwing provider yields a future without a position, so the alert is still
        // sent, only without one.
        if (in_.ownLocation) {
            acquisition = in_.ownLocation(std::move(live));
        }
    } catch (...) {
        report(std::current_exception());
    }
    if (!acquisition) {
        return wendl::Future<std::optional<wendl::SharedLocation>>::ready(std::nullopt);
    }
    pendingCaptures_.insert(acquisition);
    const std::weak_ptr<FindingLostSession> weak = weak_from_this();
    const std::weak_ptr<FindingPointAcquisition> weakAcquisition = acquisition;
    acquisition->running().onSettled([weak, weakAcquisition] {
        const auto session = weak.lock();
        const auto acquisition = weakAcquisition.lock();
        if (!session) {
            return;
        }
        // A capture that has finished but is not closed stays in the set: clean-up still has to
        // close it, and until then `resendPoint` is refused.
        if (acquisition && acquisition->closed()) {
            session->pendingCaptures_.erase(acquisition);
        }
        session->publish();
    });
    return acquisition->running();
}

QCoro::Task<> FindingLostSession::latePoint(wendl::Future<std::optional<wendl::SharedLocation>> capture)
{
    const auto self = shared_from_this();
    const std::optional<wendl::SharedLocation> location = co_await capture;
    const std::optional<Captured> arrived = captured_;
    captured_.reset();
    if (!location || !currentAndMayAct()) {
        co_return;
    }
    const wendl::Timestamp at = arrived ? arrived->arrived : now();
    const std::weak_ptr<FindingLostSession> weak = self;
    // This first update carries the session's id and opening time, while a resend gets a new token
    // and the time of its request.
    co_await append(location->agedBy(wendl::Micros(std::max<std::int64_t>(0, now().micros() - at.micros()))), id_,
                    opened_, [weak] {
                        const auto session = weak.lock();
                        return session && session->mayAct();
                    });
}

QCoro::Task<> FindingLostSession::append(wendl::SharedLocation location, QString pointId, wendl::Timestamp time,
                                         std::function<bool()> test)
{
    const auto self = shared_from_this();
    // Without a batch there is nothing to update, so this is refused like a failed test.
    if (!current() || !test || !test() || !batch_) {
        cancelled();
    }
    QStringList recipients;
    for (const PrivateTarget &target : targets_) {
        recipients.append(target.id);
    }
    const std::weak_ptr<FindingLostSession> weak = self;
    co_await in_.sender->appendPoint(
        pointId, batch_->id(),
        [weak, test] {
            // Tested again whenever the sender asks, since the session can be retired after the
            // check above.
            const auto session = weak.lock();
            return session && session->current() && test();
        },
        time, location, recipients, in_.pointText);
}

wendl::Future<void> FindingLostSession::trackPoint(QCoro::Task<> task)
{
    const wendl::Future<void> tracked = wendl::share(std::move(task));
    // Marks an update as under way: it blocks a second one and gives `drain` something to wait
    // for.
    sendingPoint_ = tracked;
    const std::weak_ptr<FindingLostSession> weak = weak_from_this();
    tracked.whenSettled([weak](const wendl::Future<void> &settled) {
        const auto session = weak.lock();
        if (!session) {
            return;
        }
        // Cleared only if the stored task has finished, so the callback of an earlier task cannot
        // drop a newer one still running.
        if (session->sendingPoint_ && session->sendingPoint_->isReady()) {
            session->sendingPoint_.reset();
        }
        session->captured_.reset();
        if (settled.hasError()) {
            session->report(settled.error());
        } else {
            session->publish();
        }
    });
    return tracked;
}

wendl::Future<void> FindingLostSession::resendPoint(std::function<bool()> test)
{
    const std::optional<SosBatch> active = currentAndMayAct() ? activeBatch() : std::nullopt;
    // Once the action has refused, it keeps refusing. If the conditions read true, false, true on
    // three calls, the results are true, false, false, so an interrupted resend does not resume
    // when the foreground returns.
    const auto latched = std::make_shared<bool>(true);
    const std::weak_ptr<FindingLostSession> weak = weak_from_this();
    const std::function<bool()> action = [weak, test, latched] {
        if (!*latched) {
            return false;
        }
        bool holds = false;
        try {
            const auto session = weak.lock();
            holds = session && session->currentAndMayAct() && test && test();
        } catch (...) {
            holds = false;
        }
        *latched = holds;
        return holds;
    };
    if (!active || active->pointUpdate() || sendingPoint_ || !pendingCaptures_.empty() || !action()) {
        return cancelledFuture<void>();
    }
    // Id and time are fixed at the request, so a slow capture does not shift the point's time.
    return trackPoint(resendBody(action, SosSenderService::_newToken(), now()));
}

QCoro::Task<> FindingLostSession::resendBody(std::function<bool()> test, QString pointId, wendl::Timestamp pointTime)
{
    const auto self = shared_from_this();
    if (!test()) {
        cancelled();
    }
    const std::optional<wendl::SharedLocation> location = co_await captureOwn(test);
    // No position, or a test that fails by now, ends the task without an error: the future
    // succeeds and nothing is sent.
    if (location && test()) {
        co_await append(*location, pointId, pointTime, test);
    }
}

// ---- Refresh -----------------------------------------------------------------------------------

void FindingLostSession::refresh()
{
    if (!current()) {
        return;
    }
    // A batch that was closed, has reached 24 hours or is gone from the sender's list ends the
    // session.
    if (batch_ && !activeBatch()) {
        retire();
        return;
    }
    // Losing the foreground or the gate stops captures. Before the alert is sent it also ends the
    // session; afterwards the lease goes on being renewed.
    if (!mayAct()) {
        for (const std::shared_ptr<FindingPointAcquisition> &capture : pendingCaptures_) {
            capture->retire();
        }
        captured_.reset();
        if (!batch_) {
            retire();
            return;
        }
    }
    // A tick is skipped while a renewal still runs. If the one begun at 10 s hangs, it has moved
    // the window to 30 s; the tick at 20 s does nothing, and at 30 s `current` fails and retires
    // the session.
    if (!started_ || (refreshing_ && !refreshing_->isReady())) {
        return;
    }
    refreshing_ = wendl::share(renewal());
}

QCoro::Task<> FindingLostSession::renewal()
{
    const auto self = shared_from_this();
    try {
        if (current()) {
            // Extended before the await, so the session stays current while the participation
            // renews.
            until_ = now().plusMicros(leaseWindow.count());
            const std::shared_ptr<platform::FindingLostParticipation> participation = participation_;
            co_await participation->renew();
            if (!participation->current()) {
                retire();
            }
        }
    } catch (...) {
        report(std::current_exception());
        retire();
    }
}

// ---- Retire and close --------------------------------------------------------------------------

void FindingLostSession::retire()
{
    if (retired_) {
        return;
    }
    // Set before anything else, so calls that come back into the session from the steps below find
    // it retired and return.
    retired_ = true;
    countdownTimer_.reset();
    refreshTimer_.reset();
    captured_.reset();
    // The timer that would have completed the signal was just dropped, so the waiting start task
    // has to be woken here.
    if (!countdownSignal_.isCompleted()) {
        countdownSignal_.complete();
    }
    for (const std::shared_ptr<FindingPointAcquisition> &capture : pendingCaptures_) {
        capture->retire();
    }
    if (participation_) {
        participation_->retire();
    }
    // Clean-up starts by itself, without anyone calling `close`, and its failure is reported
    // below.
    retirement_ = wendl::share(retirement());
    const std::weak_ptr<FindingLostSession> weak = weak_from_this();
    retirement_->whenSettled([weak](const wendl::Future<void> &settled) {
        if (settled.hasError()) {
            if (const auto session = weak.lock()) {
                session->report(settled.error());
            }
        }
    });
    publish();
}

QCoro::Task<> FindingLostSession::retirement()
{
    const auto self = shared_from_this();
    co_await wendl::afterCurrentStep();
    co_await drain();
    co_await cleanup();
}

QCoro::Task<> FindingLostSession::drain()
{
    const auto self = shared_from_this();
    // Waiting for the start task comes first, because it may still set `sendingPoint_`.
    co_await startedSignal_.future();
    if (sendingPoint_) {
        // Copied because the callback in `trackPoint` resets the member while this waits.
        const wendl::Future<void> sending = *sendingPoint_;
        co_await sending.settled();
    }
    if (refreshing_) {
        const wendl::Future<void> refreshing = *refreshing_;
        co_await refreshing.settled();
    }
}

wendl::Future<void> FindingLostSession::cleanup()
{
    if (closed_) {
        return wendl::Future<void>::ready();
    }
    // A recorded failure is returned again without a new attempt until `runClose` clears it.
    if (cleanupFailure_) {
        return wendl::Future<void>::failed(cleanupFailure_);
    }
    return cleaning_.run([this] { return runCleanup(); });
}

QCoro::Task<> FindingLostSession::runCleanup()
{
    const auto self = shared_from_this();
    try {
        // A copy, since the callback in `captureOwn` may erase from the member during the awaits.
        const std::set<std::shared_ptr<FindingPointAcquisition>> captures = pendingCaptures_;
        for (const std::shared_ptr<FindingPointAcquisition> &capture : captures) {
            try {
                co_await capture->close();
            } catch (...) {
                // Whether it is closed is what counts.
            }
            // A capture that stays open stops the clean-up before the participation is closed.
            // Those already closed have left the set, so a later attempt does not repeat them.
            if (!capture->closed()) {
                wendl::raise<wendl::StateError>("Lost-mode GPS remains owned");
            }
            pendingCaptures_.erase(capture);
        }
        const std::shared_ptr<platform::FindingLostParticipation> participation = participation_;
        try {
            co_await participation->close();
        } catch (...) {
            // Whether the indication was released is what counts.
        }
        if (!participation->closed()) {
            wendl::raise<wendl::StateError>("Lost mode remains owned");
        }
    } catch (...) {
        // Kept so that `cleanup` can hand the same error to later callers.
        cleanupFailure_ = std::current_exception();
        throw;
    }
    // Set before the callbacks, so code they run sees a closed session and a nested `close`
    // returns at once.
    closed_ = true;
    if (const std::function<void()> unregister = std::exchange(unregisterGuard_, nullptr)) {
        unregister();
    }
    if (in_.onClosed) {
        in_.onClosed();
    }
    publish();
}

wendl::Future<void> FindingLostSession::close()
{
    // Also makes sure `retirement_` is filled, which `runClose` dereferences.
    retire();
    if (closed_) {
        return wendl::Future<void>::ready();
    }
    // A call during a running close joins it and does not count as a second attempt.
    if (closing_.isPending()) {
        return closing_.run({});
    }
    const bool again = closeRequested_;
    closeRequested_ = true;
    return closing_.run([this, again] { return runClose(again); });
}

QCoro::Task<> FindingLostSession::runClose(bool again)
{
    const auto self = shared_from_this();
    // The first close only awaits the clean-up that `retire` started and passes on its error.
    if (!again) {
        const wendl::Future<void> retirement = *retirement_;
        co_await retirement;
        co_return;
    }
    co_await drain();
    // A later close is a real retry. If the first failed because the participation was still held,
    // clearing the error lets `cleanup` run again and ask it to close once more.
    cleanupFailure_ = nullptr;
    co_await cleanup();
}

// ---- The runtime's participation ---------------------------------------------------------------

FindingLostSessionInputs::ParticipationFactory
findingLostParticipationFactory(platform::FindingNativeHost &host, FindingTransport &transport,
                                const platform::FindingLostPresentation &presentation)
{
    // Host and transport are captured by reference and must outlive the factory, and the transport
    // also the participations it makes; the presentation is copied.
    return [&host, &transport, presentation](FindingLostSession &session) {
        const std::shared_ptr<platform::NativeFindingLost> handle =
            host.reserveLost(presentation, session.nativeWork());
        const std::weak_ptr<FindingLostSession> weak = session.weak_from_this();
        return std::make_shared<platform::FindingLostParticipation>(handle, [&transport, weak] {
            const std::shared_ptr<FindingPresenceLease> lease = transport.openFindingPresence([weak] {
                const auto self = weak.lock();
                return self && self->current();
            });
            // Without a lease, the presence is never current and closing it does nothing.
            return platform::FindingLostPresence{[lease] { return lease && lease->current(); },
                                                 [lease] {
                                                     if (lease) {
                                                         lease->close();
                                                     }
                                                 }};
        });
    };
}

} // namespace wendloper

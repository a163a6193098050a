/*
 * Takes gestures on notifications from the platform bridge, has the injected execute function
 * carry them out and hands the bridge the result. Bridge signals, a 30-second timer and the end of
 * an erasure lead to drain(), which joins a consumption already recorded in draining_ or starts a
 * new one. Erasures share erasureDepth_ and the generation counters with capture() and
 * mayPublish(), so they hold back consumption and outdate earlier stamps.
 */
#include "service/notifications/notification_action_service.h"

#include "core/errors.h"

#include <QPointer>

namespace wendloper {

QString notificationErrorType(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const wendl::WendlError &e) {
        return QString::fromLatin1(e.typeName());
    } catch (const std::exception &) {
        return QStringLiteral("Exception");
    } catch (...) {
        return QStringLiteral("Unknown");
    }
}

NotificationActionService::NotificationActionService(Collaborators collaborators) : c_(std::move(collaborators)) {}

NotificationActionService::~NotificationActionService()
{
    if (subscription_ && c_.bridge) {
        c_.bridge->unsubscribe(*subscription_);
    }
}

void NotificationActionService::onInit()
{
    // The callbacks hold a QPointer instead of this, so a signal or tick that arrives after
    // destruction does nothing.
    QPointer<NotificationActionService> self(this);
    subscription_ = c_.bridge->subscribe([self] {
        if (self) {
            self->drain();
        }
    });
    timer_ = c_.time.periodic(kDrainInterval, [self] {
        if (self) {
            self->drain();
        }
    });
    started_ = wendl::share(start());
}

QCoro::Task<> NotificationActionService::start()
{
    QPointer<NotificationActionService> self(this);
    try {
        QCoro::Task<> configuring = c_.bridge->configure(c_.owner());
        co_await std::move(configuring);
    } catch (...) {
        if (self) {
            report(std::current_exception());
        }
    }
    if (!self) {
        co_return;
    }
    const wendl::Future<void> first = drain();
    co_await first.settled();
}

QCoro::Task<> NotificationActionService::onClose()
{
    if (closed()) {
        co_return;
    }
    QCoro::Task<> closing = AppLifecycle::onClose();
    co_await std::move(closing);
    timer_.reset();
    if (subscription_) {
        c_.bridge->unsubscribe(*subscription_);
        subscription_.reset();
    }
    if (draining_) {
        // Copied out of draining_, because the callback set in drain() resets that member when the
        // consumption settles.
        const wendl::Future<void> running = *draining_;
        co_await running.settled();
    }
}

NotificationStamp NotificationActionService::capture(NotificationScope scope, const QString &target,
                                                     const QString &reference) const
{
    const auto found = targetGenerations_.find({scope, target});
    return NotificationStamp{scope, target, reference, generation_,
                             found == targetGenerations_.end() ? 0 : found->second};
}

// Both counters must still match the stamp. A stamp taken at target generation 0 passes until a
// scoped erasure of that same key raises the entry to 1; an erasure without a scope raises
// generation_ and outdates every earlier stamp.
bool NotificationActionService::mayPublish(const NotificationStamp &stamp) const
{
    if (closed() || erasureDepth_ > 0 || stamp.generation != generation_) {
        return false;
    }
    const auto found = targetGenerations_.find({stamp.scope, stamp.target});
    return stamp.targetGeneration == (found == targetGenerations_.end() ? 0 : found->second);
}

bool NotificationActionService::mayConsume() const
{
    return !closed() && erasureDepth_ == 0 && c_.allowed();
}

wendl::Future<void> NotificationActionService::drain()
{
    // A drain refused here is not remembered in again_; erasureEnded() makes up for those refused
    // during an erasure.
    if (!mayConsume()) {
        return wendl::Future<void>::ready();
    }
    if (draining_) {
        again_ = true;
        return *draining_;
    }
    const std::uint64_t serial = ++drainSerial_;
    const wendl::Future<void> running = wendl::share(consume());
    if (running.isReady()) {
        return running;
    }
    draining_ = running;
    QPointer<NotificationActionService> self(this);
    running.whenSettled([self, serial](const wendl::Future<void> &) {
        // Only the latest drain's callback may clear draining_; an older one would drop the future
        // that onClose() and erasures wait for.
        if (!self || self->drainSerial_ != serial || !self->draining_) {
            return;
        }
        self->draining_.reset();
        // again_ can still be set here when consume() left early or the request came after its
        // last look at the flag.
        if (self->again_ && self->mayConsume()) {
            self->drain();
        }
    });
    return running;
}

QCoro::Task<> NotificationActionService::consume()
{
    QPointer<NotificationActionService> self(this);
    try {
        do {
            // Cleared before the fetch, so a drain() call during this round sets it again and
            // brings on another round.
            again_ = false;
            const QString owner = c_.owner();
            const wendl::Timestamp now = c_.now();
            const std::shared_ptr<PlatformNotificationActionBridge> bridge = c_.bridge;
            const std::vector<NotificationCommand> commands = co_await bridge->pending(now);
            for (const NotificationCommand &command : commands) {
                // Checked before each command, since the one before may have suspended while the
                // service closed, an erasure began or the owner changed. Commands left over are
                // neither completed nor deferred.
                if (!self || !mayConsume() || c_.owner() != owner) {
                    co_return;
                }
                if (command.context().owner() != owner) {
                    // Another identity's gesture waits for that identity.
                    continue;
                }
                co_await acknowledge(command, now);
            }
        } while (self && again_ && mayConsume());
    } catch (...) {
        if (self) {
            report(std::current_exception());
        }
    }
}

QCoro::Task<> NotificationActionService::acknowledge(const NotificationCommand &command, wendl::Timestamp now)
{
    QPointer<NotificationActionService> self(this);
    const std::shared_ptr<PlatformNotificationActionBridge> bridge = c_.bridge;
    std::exception_ptr failure;
    try {
        // An age from 0 to just under 24 hours is executed. Exactly 24 hours, or a negative age,
        // stays refused and is still completed with that feedback. The time is the round's, so
        // waiting behind slow commands does not age a gesture.
        const std::int64_t age = now.micros() - command.context().issuedAt().micros();
        NotificationActionOutcome outcome = NotificationActionOutcome::refused;
        if (age >= 0 && age < kGestureLifetime.count()) {
            outcome = co_await c_.execute(command);
        }
        if (!self) {
            co_return;
        }
        co_await bridge->complete(command.token(), c_.feedback(outcome));
        co_return;
    } catch (...) {
        // Kept for use below, because co_await is not allowed inside a catch handler.
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    report(failure);
    try {
        co_await bridge->deferred(command.token(), c_.feedback(NotificationActionOutcome::refused));
    } catch (...) {
        if (self) {
            report(std::current_exception());
        }
    }
}

void NotificationActionService::report(std::exception_ptr error) const
{
    try {
        if (c_.report) {
            c_.report(std::move(error));
        }
    } catch (...) {
        // A failing report must not stop the service.
    }
}

QCoro::Task<> NotificationActionService::duringHistoryErasure(HistoryErasureAction action,
                                                              std::optional<NotificationScope> scope,
                                                              std::optional<QString> target,
                                                              std::optional<QString> reference)
{
    // Raised before the first co_await, so a running consume() stops before its next command and
    // no stamp may be published meanwhile.
    ++erasureDepth_;
    if (!scope) {
        ++generation_;
        targetGenerations_.clear();
    } else {
        ++targetGenerations_[{*scope, target.value_or(QString())}];
    }
    // Keeps the map to 1000 entries. The clear needs the raised generation_: without it, a stamp
    // of target generation 0 would match again once its entry of 1 was gone.
    if (targetGenerations_.size() > kMaxTargetGenerations) {
        ++generation_;
        targetGenerations_.clear();
    }
    QPointer<NotificationActionService> self(this);
    const std::optional<QString> scopeName =
        scope ? std::optional<QString>(notificationScopeName(*scope)) : std::nullopt;
    const std::shared_ptr<PlatformNotificationActionBridge> bridge = c_.bridge;
    std::exception_ptr failure;
    try {
        if (draining_) {
            const wendl::Future<void> running = *draining_;
            co_await running.settled();
        }
        co_await bridge->purge(scopeName, target, reference);
        co_await action();
        // The second purge covers what reached the bridge while the action ran; it is skipped if
        // the action throws.
        co_await bridge->purge(scopeName, target, reference);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after a failure too, or erasureDepth_ would never return to 0 and consumption would
    // stay blocked.
    if (self) {
        erasureEnded();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void NotificationActionService::erasureEnded()
{
    // Erasures can overlap: the first to end takes the depth from 2 to 1, and only the last one
    // drains.
    if (--erasureDepth_ == 0 && !closed()) {
        drain();
    }
}

} // namespace wendloper

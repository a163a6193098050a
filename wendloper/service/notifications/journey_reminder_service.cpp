/*
 * Keeps the platform alarm in step with the sender's current trip. Notifiers installed in onInit()
 * end in changed(), which posts one queued refresh(); that starts run() or asks the running one
 * for another round. round() compares the trip with key_ and revision_, the record of what is
 * armed, and removes or schedules to match. Both fields change across suspensions, so cancel() and
 * onClose() wait for a running refresh before they go on.
 */
#include "service/notifications/journey_reminder_service.h"

#include "service/notifications/notification_action_bridge.h"
#include "service/safety/arrival_sender_service.h"
#include "service/safety/platform_arrival_alarm.h"

#include "core/labels.h"

#include <QCryptographicHash>
#include <QMetaObject>

namespace wendloper {

// The colon keeps the two parts apart: owner "ab" with id "c" and owner "a" with id "bc" give
// different texts. The 64 hex digits fit the 128 characters NotificationActionContext::parse
// allows for a target.
QString JourneyReminderService::key(const QString &owner, const QString &checkInId)
{
    const QByteArray text =
        QByteArray(wendl::labels::journeyReminder.data(), qsizetype(wendl::labels::journeyReminder.size())) +
        (owner + QLatin1Char(':') + checkInId).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

// Leaves sos false and choices empty, since parse refuses a journey context that has either. The
// extension values must be 900, 1800 or 3600 for the context to be read back.
NotificationActionContext JourneyReminderService::context(const QString &owner, const OutgoingArrival &trip,
                                                          wendl::Timestamp at, NotificationOptions extensions)
{
    const wendl::ArrivalCheckIn &checkIn = trip.watch.update();
    NotificationActionContext::Fields f;
    f.scope = NotificationScope::journey;
    f.owner = owner;
    f.target = key(owner, checkIn.id());
    f.reference = checkIn.id();
    f.revision = checkIn.revision();
    f.issuedAt = at;
    f.extensions = std::move(extensions);
    return NotificationActionContext(std::move(f));
}

JourneyReminderService::JourneyReminderService(JourneyReminderCollaborators collaborators)
    : c_(std::move(collaborators))
{
}

JourneyReminderService::~JourneyReminderService() = default;

void JourneyReminderService::onInit()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    // The slot checks the watch before it uses this and hands back a finished task if the service
    // is gone.
    c_.sender->onHistoryErasure = [this, alive]() -> QCoro::Task<> {
        if (!alive.alive()) {
            return []() -> QCoro::Task<> { co_return; }();
        }
        return cancel();
    };
    notifiers_.push_back(c_.sender->bindableCurrent().addNotifier([this] { changed(); }));
    notifiers_.push_back(c_.sender->bindableFailed().addNotifier([this] { changed(); }));
    if (c_.watch) {
        for (QPropertyNotifier &notifier : c_.watch([this] { changed(); })) {
            notifiers_.push_back(std::move(notifier));
        }
    }
    // Notifiers report later changes only, so a trip that already exists needs this first refresh.
    refresh();
}

// Something the reminder depends on changed: refresh as a step of its own.
void JourneyReminderService::changed()
{
    if (changePosted_ || closing_) {
        return;
    }
    // Several changes before the event loop runs give one refresh. The flag is cleared before
    // refresh() is called, so a change during that refresh posts again.
    changePosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            changePosted_ = false;
            refresh();
        },
        Qt::QueuedConnection);
}

QCoro::Task<> JourneyReminderService::onClose()
{
    // Set first, so that run() ends after its current round and changed() and refresh() start
    // nothing new. The alarm is disposed only after the wait, because that round may still be
    // using it.
    closing_ = true;
    notifiers_.clear();
    c_.sender->onHistoryErasure = nullptr;
    if (running_ && !running_->isReady()) {
        const wendl::Future<void> running = *running_;
        co_await running.settled();
    }
    c_.alarm->dispose();
    co_await AppLifecycle::onClose();
}

wendl::Future<void> JourneyReminderService::refresh()
{
    if (closing_ || closed()) {
        return wendl::Future<void>::ready();
    }
    // Raised before the test for a running refresh, because run() reads it after each round.
    again_ = true;
    if (running_ && !running_->isReady()) {
        return *running_;
    }
    const wendl::Future<void> future = wendl::share(run());
    running_ = future;
    const wendl::Liveness::Watch alive = alive_.watch();
    future.whenSettled([this, alive](const wendl::Future<void> &) {
        // A round that failed leaves a request made meanwhile to a run of its own.
        if (alive.alive() && running_ && running_->isReady() && again_ && !closing_ && !closed()) {
            refresh();
        }
    });
    return future;
}

QCoro::Task<> JourneyReminderService::run()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    try {
        while (again_ && alive.alive() && !closing_) {
            // Lowered before the round, not after it, so a request that arrives while round() is
            // suspended is still seen by the loop.
            again_ = false;
            ++rounds_;
            co_await round();
        }
    } catch (...) {
        if (alive.alive() && c_.report) {
            c_.report(std::current_exception());
        }
    }
}

QCoro::Task<> JourneyReminderService::round()
{
    const std::optional<OutgoingArrival> trip = c_.sender->current();
    const bool enabled = c_.enabled && c_.enabled();
    bool reachable = false;
    if (trip) {
        for (const PrivateTarget &target : trip->targets) {
            if (!c_.sender->targetIssue(target)) {
                reachable = true;
                break;
            }
        }
    }
    const QString owner = c_.owner();
    if (!enabled || !trip || trip->watch.update().state() != wendl::ArrivalState::active || !reachable) {
        co_await removeCurrent();
        co_await c_.reconcile(owner, std::nullopt);
        co_return;
    }
    const wendl::ArrivalCheckIn &checkIn = trip->watch.update();
    const QString k = key(owner, checkIn.id());
    co_await c_.reconcile(owner, k);
    // Key and revision must both match. When a check-in goes from revision 3 to 4 the key stays
    // the same, yet the alarm is removed and scheduled again.
    if (key_ == k && revision_ == checkIn.revision()) {
        co_return;
    }
    co_await removeCurrent();
    // The key is recorded before scheduling, the revision after. If schedule() throws, the
    // revision stays empty, so the next round gets past the early return and removeCurrent()
    // cancels this key first.
    key_ = k;
    const wendl::Micros left = wendl::ArrivalWatch::_remaining(trip->watch.dueAt(), c_.clock());
    co_await c_.alarm->schedule(k, checkIn.revision(), left);
    revision_ = checkIn.revision();
}

QCoro::Task<> JourneyReminderService::removeCurrent()
{
    if (!key_) {
        co_return;
    }
    const QString k = *key_;
    co_await c_.alarm->cancel(k);
    if (c_.bridge) {
        co_await c_.bridge->purge(QStringLiteral("journey"), k, std::nullopt);
    }
    if (c_.withdraw) {
        co_await c_.withdraw(k);
    }
    // Forgotten only once every step has succeeded; an exception above keeps the key, so a later
    // call repeats the removal.
    key_.reset();
    revision_.reset();
}

// Does not bar later arming: a refresh that still finds an active, reachable trip sees no key and
// schedules again.
QCoro::Task<> JourneyReminderService::cancel()
{
    if (running_ && !running_->isReady()) {
        const wendl::Future<void> running = *running_;
        co_await running.settled();
    }
    co_await removeCurrent();
}

} // namespace wendloper

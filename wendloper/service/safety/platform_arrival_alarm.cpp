/*
 * Keeps one alarm per key and raises its notification when due. On the desktop, schedule stores an
 * entry in local_ and arm starts its timer; the timer runs fire, which shows the notification, or
 * arms again after an early tick or a failure. With the channel kind the same calls are forwarded
 * to the native side and local_ stays empty; with the none kind they end without effect.
 * Coroutines here can outlast a cancel, a replacement or the object itself, so fire checks the
 * liveness watch and then current after waiting.
 */
#include "service/safety/platform_arrival_alarm.h"

#include "platform/platform_channels.h"
#include "service/safety/safety_log.h"

#include "core/async.h"
#include "core/errors.h"

namespace wendloper {

PlatformArrivalAlarm::PlatformArrivalAlarm(ArrivalAlarmCallbacks callbacks, wendl::TimeSource &time,
                                           ArrivalAlarmPlatform platform)
    : c_(std::move(callbacks)), time_(time), platform_(std::move(platform))
{
}

PlatformArrivalAlarm::~PlatformArrivalAlarm() = default;

wendl::Micros PlatformArrivalAlarm::remainingOf(const LocalAlarm &alarm) const
{
    const wendl::Timestamp now = c_.clock();
    return alarm.due > now ? wendl::Micros(alarm.due.micros() - now.micros()) : wendl::Micros(0);
}

bool PlatformArrivalAlarm::current(const QString &key, const std::shared_ptr<LocalAlarm> &alarm) const
{
    // The key alone is not enough: after a new revision the same key holds another LocalAlarm, so
    // the pointers are compared and a step begun for the old one finds itself out of date.
    if (disposed_) {
        return false;
    }
    const auto found = local_.find(key);
    return found != local_.end() && found->second == alarm;
}

void PlatformArrivalAlarm::forget(const QString &key)
{
    const auto found = local_.find(key);
    if (found == local_.end()) {
        return;
    }
    // The timer may be the one running this step; it goes once the step has ended.
    std::shared_ptr<LocalAlarm> alarm = std::move(found->second);
    local_.erase(found);
    if (alarm->timer) {
        alarm->timer->cancel();
    }
}

QCoro::Task<QVariant> PlatformArrivalAlarm::invoke(QString method, QVariantMap arguments)
{
    // Callers check channelAvailable first, since platform_.channels is null by default. Both
    // arguments come by value, so they live in the coroutine's frame.
    platform::MethodChannel channel(*platform_.channels, platform_.channel);
    co_return co_await channel.invokeMethod(std::move(method), QVariant(std::move(arguments)));
}

QCoro::Task<> PlatformArrivalAlarm::schedule(QString key, std::int64_t revision, wendl::Micros delay)
{
    if (disposed_) {
        co_return;
    }
    if (desktop()) {
        // Revisions are compared for equality only, so a lower one replaces the alarm just as a
        // higher one does.
        if (const auto found = local_.find(key); found != local_.end() && found->second->revision == revision) {
            co_return;
        }
        // The old entry goes before the capacity check, so with 1,000 alarms a known key can still
        // be replaced: 1,000 becomes 999, then 1,000 again.
        forget(key);
        if (local_.size() >= kMaxLocalAlarms) {
            wendl::raise<wendl::StateError>(kCapacityReached);
        }
        auto alarm = std::make_shared<LocalAlarm>();
        alarm->revision = revision;
        alarm->due = c_.clock().plusMicros(std::max<std::int64_t>(delay.count(), 0));
        local_.emplace(key, alarm);
        arm(key, alarm);
        // What was shown for the old revision no longer holds.
        co_await withdrawShown(key);
        co_return;
    }
    if (!channelAvailable()) {
        co_return;
    }
    // Negative delays count as zero. The milliseconds are rounded up, so the native side is not
    // told a shorter time: 1,500 microseconds give (1,500 + 999) / 1,000 = 2 ms.
    const std::int64_t micros = std::max<std::int64_t>(delay.count(), 0);
    QVariantMap arguments{
        {QStringLiteral("key"), key},
        {QStringLiteral("revision"), QVariant::fromValue<qint64>(revision)},
        {QStringLiteral("owner"), c_.owner()},
        {QStringLiteral("remainingMs"), QVariant::fromValue<qint64>((micros + 999) / 1000)},
        {QStringLiteral("title"), c_.title()},
        {QStringLiteral("body"), c_.body()},
        {QStringLiteral("channelName"), c_.channelName()},
        {QStringLiteral("channelDescription"), c_.channelDescription()},
        {QStringLiteral("presentation"), QVariant()},
    };
    // The channel kind needs the presentation now, with the delay as given, while the desktop asks
    // for it only when firing. An exception here reaches the caller before anything is sent.
    if (c_.presentation) {
        std::optional<QVariantMap> shown = c_.presentation(key, revision, delay);
        arguments.insert(QStringLiteral("presentation"), shown ? QVariant(*shown) : QVariant());
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    const QVariant answer = co_await invoke(QStringLiteral("arrivalSchedule"), std::move(arguments));
    alive.ensure(kUnavailable);
    // Only a real boolean true confirms; a number 1 or the string "true" is treated as a refusal.
    if (answer.typeId() != QMetaType::Bool || !answer.toBool()) {
        wendl::raise<wendl::StateError>(kUnavailable);
    }
}

QCoro::Task<> PlatformArrivalAlarm::withdrawShown(const QString &key)
{
    if (shownKey_ != key) {
        co_return;
    }
    // Cleared before the wait, so a second call meanwhile does not withdraw again. A failed
    // withdrawal is logged and not repeated.
    shownKey_.reset();
    if (c_.withdraw) {
        try {
            co_await c_.withdraw();
        } catch (const std::exception &) {
            qCWarning(lcSafety) << "Arrival alarm withdrawal failed:"
                                << wendl::describeException(std::current_exception());
        }
    }
}

QCoro::Task<> PlatformArrivalAlarm::cancel(QString key)
{
    // Runs in every state, even after dispose, and before the first wait, so the local timer is
    // stopped whatever follows.
    forget(key);
    if (!disposed_ && desktop()) {
        co_await withdrawShown(key);
        co_return;
    }
    if (disposed_ || !channelAvailable()) {
        co_return;
    }
    co_await invoke(QStringLiteral("arrivalCancel"), QVariantMap{{QStringLiteral("key"), key}});
}

QCoro::Task<std::optional<wendl::Micros>> PlatformArrivalAlarm::remaining(QString key, std::int64_t revision)
{
    if (disposed_) {
        co_return std::nullopt;
    }
    if (desktop()) {
        const auto found = local_.find(key);
        if (found == local_.end() || found->second->revision != revision) {
            co_return std::nullopt;
        }
        co_return remainingOf(*found->second);
    }
    if (!channelAvailable()) {
        co_return std::nullopt;
    }
    const QVariant answer = co_await invoke(
        QStringLiteral("arrivalRemaining"),
        QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("revision"), QVariant::fromValue<qint64>(revision)}});
    bool integer = false;
    const qint64 millis = answer.toLongLong(&integer);
    // toLongLong also converts strings, booleans and doubles, so the type is checked as well: the
    // string "250" gives none, the integer 250 gives 250,000 microseconds.
    const bool isInteger = integer
                           && (answer.typeId() == QMetaType::Int || answer.typeId() == QMetaType::LongLong
                               || answer.typeId() == QMetaType::UInt || answer.typeId() == QMetaType::ULongLong);
    if (!isInteger) {
        co_return std::nullopt;
    }
    co_return wendl::Micros(millis * 1000);
}

QCoro::Task<> PlatformArrivalAlarm::reconcileJourneys(QString owner, std::optional<QString> keep)
{
    if (disposed_) {
        co_return;
    }
    if (desktop()) {
        // The keys are collected first because forget erases from local_, which would invalidate
        // the iterator of a loop over it.
        std::vector<QString> others;
        for (const auto &[key, alarm] : local_) {
            if (!keep || key != *keep) {
                others.push_back(key);
            }
        }
        for (const QString &key : others) {
            forget(key);
        }
        co_return;
    }
    if (!channelAvailable()) {
        co_return;
    }
    co_await invoke(QStringLiteral("journeyReconcile"),
                    QVariantMap{{QStringLiteral("owner"), owner},
                                {QStringLiteral("keep"), keep ? QVariant(*keep) : QVariant()}});
}

void PlatformArrivalAlarm::dispose()
{
    disposed_ = true;
    for (auto &[key, alarm] : local_) {
        if (alarm->timer) {
            alarm->timer->cancel();
        }
    }
    local_.clear();
}

void PlatformArrivalAlarm::arm(const QString &key, const std::shared_ptr<LocalAlarm> &alarm, bool retry)
{
    // A retry needs its own delay: the alarm is already due, so remainingOf would give zero and a
    // failing notification would be tried again without pause.
    const wendl::Micros delay = retry ? kRetryDelay : remainingOf(*alarm);
    // The alarm owns its timer, so a strong pointer in the timer's callback would keep both alive
    // in a cycle.
    std::weak_ptr<LocalAlarm> weak = alarm;
    const wendl::Liveness::Watch alive = alive_.watch();
    std::unique_ptr<wendl::Timer> previous = std::move(alarm->timer);
    alarm->timer = time_.singleShot(delay, [this, alive, key, weak] {
        if (alive.alive()) {
            wendl::runDetached(fire(key, weak), QStringLiteral("arrival alarm"));
        }
    });
    if (previous) {
        // A timer re-armed from its own firing must not be destroyed inside it.
        previous->cancel();
        wendl::MicrotaskQueue::post([spent = std::shared_ptr<wendl::Timer>(std::move(previous))] {});
    }
}

QCoro::Task<> PlatformArrivalAlarm::fire(QString key, std::weak_ptr<LocalAlarm> weak)
{
    const wendl::Liveness::Watch alive = alive_.watch();
    co_await wendl::afterCurrentStep();
    std::shared_ptr<LocalAlarm> alarm = weak.lock();
    // Liveness comes first because current reads members of this object, which may be gone after
    // the wait.
    if (!alive.alive() || !alarm || !current(key, alarm)) {
        co_return;
    }
    if (remainingOf(*alarm) > wendl::Micros(0)) {
        // The timer ran ahead of the protocol clock.
        arm(key, alarm);
        co_return;
    }
    std::optional<QVariantMap> presentation;
    if (c_.presentation) {
        try {
            presentation = c_.presentation(key, alarm->revision, wendl::Micros(0));
        } catch (const std::exception &) {
            qCWarning(lcSafety) << "Arrival alarm presentation failed:"
                                << wendl::describeException(std::current_exception());
            arm(key, alarm, true);
            co_return;
        }
    }
    bool shown = false;
    try {
        // An exception leaves shown false, so it ends in the same 30-second retry as an answer of
        // false.
        shown = co_await c_.notify(std::move(presentation));
    } catch (const std::exception &) {
        qCWarning(lcSafety) << "Arrival alarm notification failed:"
                            << wendl::describeException(std::current_exception());
    }
    if (!alive.alive()) {
        co_return;
    }
    if (shown) {
        // The entry stays in local_ without a new timer. Scheduling the same revision again
        // therefore returns early instead of notifying twice, remaining answers zero, and the
        // entry counts towards the capacity until it is cancelled, replaced or reconciled away.
        shownKey_ = key;
        if (!current(key, alarm) && !disposed_) {
            // Cancelled or replaced while it was being shown.
            co_await withdrawShown(key);
        }
    } else if (current(key, alarm)) {
        arm(key, alarm, true);
    }
}

} // namespace wendloper

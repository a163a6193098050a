/*
 * Decides whether the local user may use the application, from one stored birth date and today's
 * local date. The first ready() starts the load, and submit() and retryStorage() both save through
 * savePendingBirthDate(). While a new date is unsaved it waits in pending_, which keeps recheck()
 * from applying the old one. The results go to observable properties, and closing_ is read again
 * after the storage waits so that a closed service leaves them alone.
 */
#include "service/account/age_gate_service.h"

#include "service/core/service_log.h"

#include "core/errors.h"

#include <QDateTime>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace wendloper {
namespace {

// Each call allocates its own object, so a token that a reader still holds never compares equal to
// the new one.
AgeRevisionToken newRevision()
{
    return std::make_shared<const AgeRevision>();
}

} // namespace

AgeGateService::AgeGateService(DeviceAgeRecordStore store, wendl::TimeSource &time)
    : store_(std::move(store)), time_(time), revision_(newRevision())
{
#if defined(CLOCK_REALTIME_COARSE)
    // Over the system's own clock the coarse clock stands in: it moves once a tick, and twice its
    // resolution leaves room for a late one. Any other source is read as it is.
    timespec resolution{};
    if (dynamic_cast<const wendl::RealTimeSource *>(&time_) &&
        clock_getres(CLOCK_REALTIME_COARSE, &resolution) == 0) {
        const auto tick = std::chrono::duration_cast<wendl::Micros>(std::chrono::seconds(resolution.tv_sec) +
                                                                    std::chrono::nanoseconds(resolution.tv_nsec));
        // A tick of 4 ms gives a lag of 8 ms; a tick finer than 1 ms counts as 1 ms, so the lag is
        // at least 2 ms. If the resolution cannot be read the lag stays zero, and wallNow() then
        // asks the time source itself.
        wallLag_ = 2 * std::max(tick, wendl::Micros(1000));
    }
#endif
}

AgeGateService::~AgeGateService() = default;

void AgeGateService::onInit()
{
    ready();
}

wendl::Future<void> AgeGateService::ready()
{
    // Later loads do not pass through here: retryStorage() calls load() directly, and ready_ keeps
    // standing for the first one.
    if (!ready_) {
        ready_ = wendl::share(load());
    }
    return *ready_;
}

QCoro::Task<> AgeGateService::load()
{
    if (closing_) {
        co_return;
    }
    revision_ = newRevision();
    recheckTimer_.reset();
    access_ = AgeAccess::checking;
    birthDate_ = std::nullopt;
    age_ = std::nullopt;

    std::optional<QString> record;
    bool readFailed = false;
    try {
        QCoro::Task<std::optional<QString>> reading = store_.read();
        record = co_await reading;
    } catch (...) {
        qCWarning(lcService).noquote() << "The age record could not be read:"
                                       << wendl::describeException(std::current_exception());
        readFailed = true;
    }
    // The service may have begun to close during the read, so the flag is tested again before any
    // result is published.
    if (closing_) {
        co_return;
    }
    if (readFailed) {
        access_ = AgeAccess::unavailable;
    } else {
        // Access has to leave `checking` before recheck() is called, because recheck() does
        // nothing in that state.
        access_ = AgeAccess::required;
        if (record) {
            if (const std::optional<QDate> date = validRecord(*record)) {
                birthDate_ = *date;
                recheck();
            } else {
                // A record that exists but does not hold a usable date blocks instead of asking
                // again: submit() accepts a date only from `required` or `allowed`.
                access_ = AgeAccess::blocked;
            }
        }
    }
    startRecheck();
}

std::optional<QDate> AgeGateService::validRecord(const QString &text) const
{
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    // The round trip refuses unpadded fields, a time part and days that do not exist.
    if (!date.isValid() || encodeDate(date) != text) {
        return std::nullopt;
    }
    const QDate day = today();
    // An age of 120 still passes and 121 does not.
    if (date > day || ageOn(date, day) > kMaximumAge) {
        return std::nullopt;
    }
    return date;
}

// The age is published before the access, so an observer woken by access_ reads the matching age.
// Someone born on 2012-05-20 is 12 and blocked on 2025-05-19, and 13 and allowed one day later.
void AgeGateService::applyBirthDate(QDate date)
{
    const QDate day = today();
    const int years = ageOn(date, day);
    age_ = years;
    const bool outside = years < kMinimumAge || years > kMaximumAge || date > day;
    access_ = outside ? AgeAccess::blocked : AgeAccess::allowed;
}

void AgeGateService::recheck()
{
    // With a date pending, birthDate_ is still the old one; applying it would overwrite the state
    // that the running or failed save has set.
    if (closing_ || !birthDate_.value() || pending_) {
        return;
    }
    const AgeAccess current = access_.value();
    if (current == AgeAccess::checking || current == AgeAccess::unavailable) {
        return;
    }
    applyBirthDate(*birthDate_.value());
}

QCoro::Task<> AgeGateService::refresh()
{
    recheck();
    co_return;
}

void AgeGateService::startRecheck()
{
    recheckTimer_ = time_.periodic(kRecheckInterval, [this] { recheck(); });
}

QCoro::Task<> AgeGateService::submit(QDate date, bool correction)
{
    const wendl::Future<void> loaded = ready();
    co_await loaded;

    // Everything from here to setting submitting_ runs without a wait, so two overlapping calls
    // cannot both pass the checks. The state is read after the load, which is what decides
    // access_.
    const AgeAccess previous = access_.value();
    const bool open = !closing_ && !submitting_;
    const bool deciding = previous == AgeAccess::required || previous == AgeAccess::allowed;
    const bool changeable = correction ? !birthDateLocked() : !birthDate_.value().has_value();
    if (!open || !deciding || !changeable) {
        wendl::raise<wendl::StateError>("Eligibility already decided");
    }
    const QDate day = today();
    // A date that is too young is not an error: for an age of 12 it is saved, and applyBirthDate()
    // then blocks.
    if (!date.isValid() || date > day || ageOn(date, day) > kMaximumAge) {
        wendl::raise<wendl::ArgumentError>("Invalid date");
    }

    // The refusals above leave all state untouched; only an accepted date renews the revision.
    revision_ = newRevision();
    submitting_ = true;
    pending_ = date;
    // An adult correcting an adult date keeps using the application while it is saved.
    if (previous != AgeAccess::allowed || ageOn(date, day) < kKeepsAccessFromAge) {
        access_ = AgeAccess::checking;
    }
    std::exception_ptr failure;
    try {
        QCoro::Task<> saving = savePendingBirthDate();
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    // pending_ is kept after a failure, and that is how retryStorage() knows to write the date
    // again.
    if (failure && !closing_) {
        access_ = AgeAccess::unavailable;
    }
    // Cleared before the error is passed on; a flag left set would refuse each later submission
    // and retry.
    submitting_ = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> AgeGateService::savePendingBirthDate()
{
    Q_ASSERT_X(pending_, "AgeGateService::savePendingBirthDate", "a date must be pending");
    const QDate date = *pending_;
    // The write is shared through writing_ so that onClose() can wait for it too. settled() waits
    // without raising, so writing_ is cleared after a failure as well.
    const wendl::Future<void> writing = wendl::share(store_.write(encodeDate(date)));
    writing_ = writing;
    co_await writing.settled();
    writing_.reset();
    if (writing.hasError()) {
        std::rethrow_exception(writing.error());
    }
    if (closing_) {
        co_return;
    }
    pending_.reset();
    birthDate_ = date;
    applyBirthDate(date);
}

QCoro::Task<> AgeGateService::retryStorage()
{
    if (closing_ || access_.value() != AgeAccess::unavailable || submitting_) {
        co_return;
    }
    // `checking` also keeps others out during the repeated load: a second retry needs
    // `unavailable`, and submit() needs `required` or `allowed`.
    access_ = AgeAccess::checking;
    // Without a pending date it was the read that failed, so the record is loaded again; otherwise
    // the save is repeated.
    if (!pending_) {
        QCoro::Task<> loading = load();
        co_await loading;
        if (!closing_ && access_.value() == AgeAccess::checking) {
            access_ = AgeAccess::required;
        }
        co_return;
    }
    submitting_ = true;
    try {
        QCoro::Task<> saving = savePendingBirthDate();
        co_await saving;
    } catch (...) {
        qCWarning(lcService).noquote() << "The birth date could not be saved again:"
                                       << wendl::describeException(std::current_exception());
        if (!closing_) {
            access_ = AgeAccess::unavailable;
        }
    }
    submitting_ = false;
}

QCoro::Task<> AgeGateService::onClose()
{
    if (closing_) {
        co_return;
    }
    // Set before the waits, so that a load or save resuming during them ends without touching the
    // properties.
    closing_ = true;
    recheckTimer_.reset();
    if (ready_) {
        co_await ready_->settled();
    }
    if (writing_) {
        // A copy is awaited because savePendingBirthDate() empties writing_ as soon as the write
        // has ended.
        const wendl::Future<void> writing = *writing_;
        co_await writing.settled();
    }
    QCoro::Task<> closing = AppLifecycle::onClose();
    co_await closing;
}

bool AgeGateService::decisionSettled() const
{
    // An adult's correction keeps access at `allowed` while it is saved, so allowed() alone would
    // not show that the date is in question.
    return !closing_ && !submitting_ && !pending_ && allowed();
}

bool AgeGateService::birthDateLocked() const
{
    const std::optional<int> years = age_.value();
    return birthDate_.value().has_value() && years && *years >= kLockedFromAge && *years <= kLockedUntilAge;
}

QDate AgeGateService::today() const
{
    return localDay().day;
}

// The reference points into localDay_ and holds only until the next call that reads the date anew.
const AgeGateService::LocalDay &AgeGateService::localDay() const
{
    const wendl::Timestamp now = time_.now();
    const std::int64_t millis = now.millis();
    const char *zone = std::getenv("TZ");
    if (localDay_) {
        const LocalDay &kept = *localDay_;
        // Negative when the clock was set back since the last reading; the kept date is then not
        // used.
        const std::int64_t since = now.micros() - kept.readAt;
        const bool sameZone = zone ? kept.zone && *kept.zone == zone : !kept.zone;
        if (sameZone && millis >= kept.start && millis < kept.end && since >= 0 && since < kZoneRecheck.count()) {
            return kept;
        }
    }
    LocalDay fresh;
    fresh.day = QDateTime::fromMSecsSinceEpoch(millis).date();
    // startOfDay() finds the first valid time where a zone's transition skips midnight.
    const QDateTime start = fresh.day.startOfDay();
    const QDateTime end = fresh.day.addDays(1).startOfDay();
    // An invalid start or end falls back to the present instant, which the test below may turn
    // into an empty span.
    fresh.start = start.isValid() ? start.toMSecsSinceEpoch() : millis;
    fresh.end = end.isValid() ? end.toMSecsSinceEpoch() : millis;
    if (fresh.start > millis || fresh.end <= millis) {
        // Not a span this instant lies in: nothing is kept for the next call.
        fresh.start = fresh.end = millis;
    }
    fresh.readAt = now.micros();
    if (zone) {
        fresh.zone = std::string(zone);
    }
    localDay_ = std::move(fresh);
    return *localDay_;
}

wendl::Timestamp AgeGateService::wallNow() const
{
#if defined(CLOCK_REALTIME_COARSE)
    timespec at{};
    if (wallLag_.count() > 0 && clock_gettime(CLOCK_REALTIME_COARSE, &at) == 0) {
        // The seconds are widened to 64 bits before they are multiplied: 2 s and 5,999 ns give
        // 2,000,005 microseconds.
        return wendl::Timestamp::fromMicros(std::int64_t(at.tv_sec) * 1'000'000 + at.tv_nsec / 1000);
    }
#endif
    return time_.now();
}

std::pair<wendl::Timestamp, wendl::Timestamp> AgeGateService::todaySpan() const
{
    // startOfDay() finds the first valid time where a zone's transition skips midnight.
    const QDate day = today();
    // With a lag of 8 ms, the span ends 8 ms before midnight. A coarse reading of 23:59:59.995 may
    // already belong to the next day, so it has to fall outside.
    return {wendl::Timestamp::fromMillis(day.startOfDay().toMSecsSinceEpoch()),
            wendl::Timestamp::fromMillis(day.addDays(1).startOfDay().toMSecsSinceEpoch())
                .plusMicros(-wallLag_.count())};
}

int AgeGateService::ageOn(QDate birth, QDate day)
{
    // Each date split once: every part read alone would convert the day number again.
    int birthYear = 0, birthMonth = 0, birthDay = 0;
    int year = 0, month = 0, dayOfMonth = 0;
    birth.getDate(&birthYear, &birthMonth, &birthDay);
    day.getDate(&year, &month, &dayOfMonth);
    int years = year - birthYear;
    // The year counts only once the birthday is reached. Born on 2008-02-29, someone is 16 on
    // 2025-02-28 (17 less one) and 17 on 2025-03-01.
    if (month < birthMonth || (month == birthMonth && dayOfMonth < birthDay)) {
        --years;
    }
    return years;
}

QString AgeGateService::encodeDate(QDate date)
{
    const QChar zero(QLatin1Char('0'));
    // March 7, 2009 becomes "2009-03-07", the exact form that validRecord() compares a stored
    // record with.
    return QStringLiteral("%1-%2-%3")
        .arg(date.year(), 4, 10, zero)
        .arg(date.month(), 2, 10, zero)
        .arg(date.day(), 2, 10, zero);
}

} // namespace wendloper

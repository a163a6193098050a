#pragma once

#include "model/age_access.h"
#include "service/core/app_lifecycle.h"
#include "service/account/device_age_record_store.h"
#include "service/shell/shell_ports.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QProperty>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace wendloper {

// A token that stands for one load or accepted submission; only its identity means anything.
struct AgeRevision {};
using AgeRevisionToken = std::shared_ptr<const AgeRevision>;

// Whether the local user may use the application, and the one source of the user's age. The
// birth date stays in its record store; readers see only the decision, the date and the age in
// completed years. An age-dependent feature trusts the age only while decisionSettled() holds
// and ageOn(birthDate, today()) still equals age(), and ends lasting work when revision changes.
class AgeGateService : public AppLifecycle, public AgeAccessGate {
    Q_OBJECT

public:
    static constexpr int kMinimumAge = 13;
    static constexpr int kMaximumAge = 120;
    // Ages at which the date may not be corrected (protected mode).
    static constexpr int kLockedFromAge = 13;
    static constexpr int kLockedUntilAge = 15;
    static constexpr int kKeepsAccessFromAge = 16;
    static constexpr wendl::Micros kRecheckInterval = std::chrono::seconds(60);
    // How long today() answers from the local date it read while the TZ variable stays the same:
    // the system's own zone can change without a word to the process.
    static constexpr wendl::Micros kZoneRecheck = std::chrono::seconds(1);

    // Reads nothing yet; `time` must outlive the service.
    AgeGateService(DeviceAgeRecordStore store, wendl::TimeSource &time);
    ~AgeGateService() override;

    void onInit() override;
    // The first load: started on first use, then shared. Never fails; a failed read ends
    // `unavailable`.
    wendl::Future<void> ready();
    // Saves a new birth date. StateError "Eligibility already decided" unless the service is
    // open, no submission runs, access is `required` or `allowed`, and either no date is known or
    // `correction` is set for a date that is not locked. ArgumentError "Invalid date" for a day
    // after today or more than 120 years back. A failed save passes its error on.
    QCoro::Task<> submit(QDate date, bool correction = false);
    // After a storage failure: saves the pending date again, or loads again. Never fails.
    QCoro::Task<> retryStorage();
    // Re-evaluates the age and access of a known date for today; completes at once.
    QCoro::Task<> refresh() override;
    // Waits for the first load and the write in progress; nothing changes afterwards.
    QCoro::Task<> onClose() override;

    AgeAccess access() const { return access_.value(); }
    QBindable<AgeAccess> bindableAccess() override { return &access_; }
    std::optional<QDate> birthDate() const { return birthDate_.value(); }
    QBindable<std::optional<QDate>> bindableBirthDate() { return &birthDate_; }
    std::optional<int> age() const { return age_.value(); }
    QBindable<std::optional<int>> bindableAge() { return &age_; }
    AgeRevisionToken revision() const { return revision_.value(); }
    QBindable<AgeRevisionToken> bindableRevision() { return &revision_; }

    bool allowed() const { return access() == AgeAccess::allowed; }
    bool decisionSettled() const;
    bool birthDateLocked() const;
    // The local calendar date of the time source's wall clock; read again once the clock leaves
    // that date's span, the TZ variable changes or kZoneRecheck has passed.
    QDate today() const;
    // A cheap read of the time source's wall clock that may lag behind it, and the span of such
    // reads over which today() stays what it is now: its end is brought forward by the lag.
    wendl::Timestamp wallNow() const;
    std::pair<wendl::Timestamp, wendl::Timestamp> todaySpan() const;

    // Completed years on `day` for someone born on `birth`.
    static int ageOn(QDate birth, QDate day);
    // "YYYY-MM-DD", zero-padded.
    static QString encodeDate(QDate date);

private:
    // One local date and the span of epoch milliseconds [start, end) over which it holds, read at
    // `readAt` (microseconds) under the TZ variable `zone`.
    struct LocalDay {
        QDate day;
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::int64_t readAt = 0;
        std::optional<std::string> zone;
    };
    const LocalDay &localDay() const;

    QCoro::Task<> load();
    QCoro::Task<> savePendingBirthDate();
    // The stored record as a date when it is well-formed, not in the future and at most 120
    // years back.
    std::optional<QDate> validRecord(const QString &text) const;
    void applyBirthDate(QDate date);
    void recheck();
    void startRecheck();

    DeviceAgeRecordStore store_;
    wendl::TimeSource &time_;
    // How far wallNow() may lag behind the time source; zero where it reads the source itself.
    wendl::Micros wallLag_{0};
    std::optional<wendl::Future<void>> ready_;
    std::optional<wendl::Future<void>> writing_;
    std::unique_ptr<wendl::Timer> recheckTimer_;
    std::optional<QDate> pending_;
    bool submitting_ = false;
    bool closing_ = false;
    // Every permission check asks for today's date; a local time conversion reads the zone again.
    mutable std::optional<LocalDay> localDay_;

    QProperty<AgeAccess> access_{AgeAccess::required};
    QProperty<std::optional<QDate>> birthDate_;
    QProperty<std::optional<int>> age_;
    QProperty<AgeRevisionToken> revision_;
};

} // namespace wendloper

#pragma once

#include "model/monitor_recording.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace wendloper {

class DatabaseService;

// One account's catalogue of monitor recordings in feature_records: the storage budget, the
// records' lifecycle and their listings. Every mutation reads, checks and writes inside one
// transaction, with the caller's guard asked around each step so that a retired caller never
// commits. All calls come from the event-loop thread.
class MonitorRecordingCatalog {
public:
    using Check = std::function<bool()>;
    static constexpr int kPageRows = 256;

    // ArgumentError "Invalid recording account" for an empty account or one of more than 256
    // characters. `isCurrent` answers whether the account is still the logged-in one.
    MonitorRecordingCatalog(QString account, Check isCurrent, DatabaseService &database);

    const QString &account() const { return account_; }
    // "monitor_recordings_v1:" and the hexadecimal SHA-256 of the account.
    const QString &nameSpace() const { return nameSpace_; }
    // Closes admission for good; cleanup work still runs.
    void closeAdmission() { admissionOpen_ = false; }

    // A new pending record that reserves everything the account has left of its budget.
    // StateError "Recording storage budget exhausted" when nothing is left, "Recording storage
    // budget unreadable" when a row of the namespace cannot be read.
    QCoro::Task<MonitorRecording> allocate(QString peer, MonitorRecordingKind kind,
                                           MonitorRecordingTime createdAt, Check canAdmit = {});
    // The stored record, or none. StateError "Recording intent unreadable" for a bad row.
    QCoro::Task<std::optional<MonitorRecording>> find(QString id, bool cleanup = false);
    // Newest first; `cursor` continues a listing. FormatError "Invalid recording history cursor".
    QCoro::Task<MonitorRecordingPage> recentPage(std::optional<QString> cursor = std::nullopt);
    // In ascending id order.
    QCoro::Task<MonitorRecordingPage> page(std::optional<QString> cursor = std::nullopt, bool cleanup = false);

    // The guarded mutations; each gives the record as stored afterwards. StateError "Recording
    // intent unavailable" for a missing or unreadable row, "Recording purpose changed" when the
    // row no longer describes `expected`, and each change's own refusal.
    QCoro::Task<MonitorRecording> checkpointClosedPartial(QString id, std::int64_t closedLength,
                                                          MonitorRecording expected, Check canAdmit = {});
    QCoro::Task<MonitorRecording> completeClosedFile(QString id, std::int64_t bytes, std::int64_t durationMs,
                                                     QString sha256, MonitorRecording expected,
                                                     Check canAdmit = {});
    QCoro::Task<MonitorRecording> retain(QString id, MonitorRecording expected, Check canAdmit = {});
    QCoro::Task<MonitorRecording> beginDelete(QString id, MonitorRecording expected);
    // Removes the row of a deleting record; a missing row is already forgotten.
    QCoro::Task<> forgetDeleted(QString id, MonitorRecording expected);

private:
    using Change = std::function<MonitorRecording(const MonitorRecording &)>;

    void requireAdmission(const Check &canAdmit = {}) const;
    QCoro::Task<MonitorRecording> mutate(QString id, Change change, MonitorRecording expected, Check canAdmit,
                                         bool cleanup);

    QString account_;
    Check isCurrent_;
    DatabaseService &database_;
    bool admissionOpen_ = true;
    QString nameSpace_;
};

} // namespace wendloper

#pragma once

#include <QString>
#include <QStringView>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace wendloper {

// What a monitor recording holds: sound only, or sound and pictures.
enum class MonitorRecordingKind { audio, audioVideo };

// Where a recording stands: storage reserved, closed file verified, kept by the user, or being
// removed (its files first, then its row).
enum class MonitorRecordingState { pending, ready, retained, deleting };

// A recording's creation instant, in UTC to the microsecond.
using MonitorRecordingTime = std::chrono::sys_time<std::chrono::microseconds>;

// "2026-12-28T14:03:07.123Z", with three more digits when the microseconds are not zero.
QString formatMonitorRecordingTime(MonitorRecordingTime time);
// Only the exact text formatMonitorRecordingTime writes; none for anything else.
std::optional<MonitorRecordingTime> parseMonitorRecordingTime(QStringView text);
// Whole milliseconds since the epoch, rounded down (before the epoch too).
std::int64_t monitorRecordingMillis(MonitorRecordingTime time);

QString monitorRecordingStateName(MonitorRecordingState state);

// The largest reservation a recording can take; the whole budget of an account.
inline constexpr std::int64_t kMonitorRecordingBudget = 2'000'000'000;

// The fields of a record, for building one with named members.
struct MonitorRecordingFields {
    QString id;
    QString account;
    QString peer;
    MonitorRecordingTime createdAt;
    MonitorRecordingKind kind = MonitorRecordingKind::audio;
    std::optional<std::int64_t> reservedBytes;
    MonitorRecordingState state = MonitorRecordingState::pending;
    std::optional<std::int64_t> closedBytes;
    std::optional<std::int64_t> bytes;
    std::optional<std::int64_t> durationMs;
    std::optional<QString> sha256;
};

// The sizes a state change sets; a member left empty keeps the record's value.
struct MonitorRecordingSizes {
    std::optional<std::int64_t> bytes;
    std::optional<std::int64_t> closedBytes;
    std::optional<std::int64_t> durationMs;
    std::optional<QString> sha256;
};

// One monitor recording's catalogue record: immutable and valid once built.
class MonitorRecording {
public:
    // Checks in this order, the first failure raised: FormatError "Invalid inventory ID";
    // ArgumentError "Invalid local recording binding", "Video recording requires a fresh
    // reservation", "Invalid recording byte reservation", "Invalid closed partial size",
    // "Invalid closed recording metadata", "Closed recording metadata required", "Pending
    // recording has no closed-file proof".
    explicit MonitorRecording(MonitorRecordingFields fields);

    const QString &id() const { return f_.id; }
    const QString &account() const { return f_.account; }
    const QString &peer() const { return f_.peer; }
    MonitorRecordingTime createdAt() const { return f_.createdAt; }
    MonitorRecordingKind kind() const { return f_.kind; }
    std::optional<std::int64_t> reservedBytes() const { return f_.reservedBytes; }
    MonitorRecordingState state() const { return f_.state; }
    std::optional<std::int64_t> closedBytes() const { return f_.closedBytes; }
    std::optional<std::int64_t> bytes() const { return f_.bytes; }
    std::optional<std::int64_t> durationMs() const { return f_.durationMs; }
    const std::optional<QString> &sha256() const { return f_.sha256; }
    const MonitorRecordingFields &fields() const { return f_; }

    // The stored form: compact JSON, keys in their fixed order, the lowest version that holds it.
    QString encode() const;
    // None for any text that is not a readable record; never throws.
    static std::optional<MonitorRecording> decode(const QString &text);

    // Same id, account, peer, instant, reservation and kind; state and sizes are not compared.
    bool samePurpose(const MonitorRecording &other) const;
    // A new record in `state`; each given size replaces the current one. Validated as built.
    MonitorRecording withState(MonitorRecordingState state, MonitorRecordingSizes sizes = {}) const;

    bool operator==(const MonitorRecording &other) const;

private:
    MonitorRecordingFields f_;
};

// One page of a catalogue listing.
struct MonitorRecordingPage {
    std::vector<MonitorRecording> recordings;
    // Rows of the page that could not be read (and, on the first newest-first page, the rows of
    // the namespace whose columns have the wrong types).
    int unreadable = 0;
    // Continues the listing; none on the last page.
    std::optional<QString> cursor;
};

} // namespace wendloper

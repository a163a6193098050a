#pragma once

#include "core/json.h"
#include "core/time_source.h"
#include "core/timestamp.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace wendl {

// The state of a check-in revision; its wire form is the value's name.
enum class ArrivalState : std::uint8_t { active = 0, confirmed = 1, cancelled = 2 };

// "active", "confirmed" or "cancelled"
QString name(ArrivalState state);

// One revision of a traveller's arrival check-in, carried as the "arrival" value of private
// messages and group posts. Of two check-ins with the same id the higher revision is newer.
class ArrivalCheckIn {
public:
    static constexpr std::int64_t maxRevision = 2147483647;
    static constexpr std::int64_t maxRemainingSeconds = 86400;
    static constexpr qsizetype maxNoteBytes = 2048;

    // ArgumentError "Invalid arrival check-in" unless the id is a token, the revision and the
    // remaining seconds are within their bounds, only an active check-in has time remaining and
    // the note takes at most maxNoteBytes in UTF-8.
    ArrivalCheckIn(QString id, std::int64_t revision, ArrivalState state, std::int64_t remainingSeconds,
                   QString note = {});

    const QString &id() const { return id_; }
    std::int64_t revision() const { return revision_; }
    ArrivalState state() const { return state_; }
    std::int64_t remainingSeconds() const { return remainingSeconds_; }
    const QString &note() const { return note_; }

    // None for anything but {"id", "revision", "state", "remainingSeconds", "note"?} with JSON
    // integers, an exact state name and values the constructor accepts. Never throws for input.
    static std::optional<ArrivalCheckIn> tryParse(const Json &value);
    // Keys always in this order; "note" only when it is not empty. Other Parts compare the
    // encoded texts, so this form is deterministic.
    Json toJson() const;

    friend bool operator==(const ArrivalCheckIn &, const ArrivalCheckIn &) = default;

private:
    QString id_;
    std::int64_t revision_;
    ArrivalState state_;
    std::int64_t remainingSeconds_;
    QString note_;
};

// The countdown of one check-in on the protocol clock: when the traveller should have arrived
// (dueAt) and when the watcher raises its alert (alertAt). Immutable.
class ArrivalWatch {
public:
    // The grace after the due time before the alert.
    static constexpr Micros kGrace = std::chrono::seconds(900);
    // Bounds of a stored checkpoint's remaining durations.
    static constexpr std::int64_t kMaxDueRemainingUs = 86'400'000'000;
    static constexpr std::int64_t kMaxAlertRemainingUs = 87'300'000'000;

    ArrivalWatch(ArrivalCheckIn update, Timestamp dueAt, Timestamp alertAt, bool alertRecorded);

    // The watch of a first revision: due after its remaining seconds, alert a grace later.
    static ArrivalWatch receive(const ArrivalCheckIn &checkIn, Timestamp now);

    const ArrivalCheckIn &update() const { return update_; }
    Timestamp dueAt() const { return dueAt_; }
    Timestamp alertAt() const { return alertAt_; }
    bool alertRecorded() const { return alertRecorded_; }
    ArrivalWatch withAlertRecorded() const;

    // This watch, or the watch of a newer revision of an active check-in. ArgumentError
    // "Different arrival check-in" when the ids differ.
    ArrivalWatch apply(const ArrivalCheckIn &checkIn, Timestamp now) const;

    bool needsConfirmation(Timestamp now) const;
    bool needsAlert(Timestamp now) const;
    Micros remaining(Timestamp now) const { return _remaining(dueAt_, now); }
    Micros alertRemaining(Timestamp now) const { return _remaining(alertAt_, now); }
    // The time from now to `moment`, zero once it has passed.
    static Micros _remaining(Timestamp moment, Timestamp now);

    // {"update", "dueRemainingUs", "alertRemainingUs", "alertRecorded"}, taken at now.
    Json checkpoint(Timestamp now) const;
    // The watch a checkpoint describes, counting on from now; none for anything that is not a
    // checkpoint within the bounds. Never throws for input.
    static std::optional<ArrivalWatch> restore(const Json &value, Timestamp now);

    friend bool operator==(const ArrivalWatch &, const ArrivalWatch &) = default;

private:
    ArrivalCheckIn update_;
    Timestamp dueAt_;
    Timestamp alertAt_;
    bool alertRecorded_;
};

} // namespace wendl

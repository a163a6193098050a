#pragma once

#include "core/json.h"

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

} // namespace wendl

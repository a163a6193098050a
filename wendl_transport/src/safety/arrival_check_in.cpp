/*
 * Validates arrival check-ins, converts them to and from JSON, and works out when a received one
 * is due and when it calls for an alert. A check-in carries the seconds remaining, not a clock
 * time: receive turns them into deadlines on the local clock, checkpoint turns those back into
 * remaining time, and restore adds that to the clock at loading. apply and withAlertRecorded leave
 * the watch unchanged and return a new one, which the caller must keep. Malformed JSON yields
 * nothing, whereas the constructor raises.
 */
#include "safety/arrival_check_in.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/utf8.h"

namespace wendl {

// These words are also the JSON values that toJson writes and tryParse matches, so changing one
// makes check-ins already written with it unreadable.
QString name(ArrivalState state)
{
    switch (state) {
    case ArrivalState::active:
        return QStringLiteral("active");
    case ArrivalState::confirmed:
        return QStringLiteral("confirmed");
    case ArrivalState::cancelled:
        return QStringLiteral("cancelled");
    }
    Q_UNREACHABLE();
}

ArrivalCheckIn::ArrivalCheckIn(QString id, std::int64_t revision, ArrivalState state, std::int64_t remainingSeconds,
                               QString note)
    : id_(std::move(id)),
      revision_(revision),
      state_(state),
      remainingSeconds_(remainingSeconds),
      note_(std::move(note))
{
    // Tests the members because the id and note parameters have been moved from. A confirmed or
    // cancelled check-in must have 0 seconds remaining. The note limit counts UTF-8 bytes, so "é"
    // uses two.
    if (!isToken(id_) || revision_ < 0 || revision_ > maxRevision || remainingSeconds_ < 0
        || remainingSeconds_ > maxRemainingSeconds || (state_ != ArrivalState::active && remainingSeconds_ != 0)
        || utf8::encode(note_).size() > maxNoteBytes) {
        raise<ArgumentError>("Invalid arrival check-in");
    }
}

std::optional<ArrivalCheckIn> ArrivalCheckIn::tryParse(const Json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto id = value.find("id");
    const auto revision = value.find("revision");
    const auto remaining = value.find("remainingSeconds");
    const auto state = value.find("state");
    // Checks only presence and type; ranges are left to the constructor.
    if (id == value.end() || revision == value.end() || remaining == value.end() || state == value.end()
        || !id->is_string() || !json::integer(*revision) || !json::integer(*remaining) || !state->is_string()) {
        return std::nullopt;
    }
    QString note;
    // A missing note and a null one both read as empty, and toJson omits an empty note.
    if (const auto found = value.find("note"); found != value.end() && !found->is_null()) {
        if (!found->is_string()) {
            return std::nullopt;
        }
        note = utf8::decode(found->get_ref<const std::string &>());
    }
    const auto &stateName = state->get_ref<const std::string &>();
    std::optional<ArrivalState> arrivalState;
    // The match is exact, letter case included: "Active" is refused.
    for (ArrivalState candidate : {ArrivalState::active, ArrivalState::confirmed, ArrivalState::cancelled}) {
        if (stateName == name(candidate).toStdString()) {
            arrivalState = candidate;
        }
    }
    if (!arrivalState) {
        return std::nullopt;
    }
    // Turns a range error into an empty result. A confirmed check-in with 5 seconds remaining has
    // the right types but ends here.
    try {
        return ArrivalCheckIn(utf8::decode(id->get_ref<const std::string &>()), *json::integer(*revision),
                              *arrivalState, *json::integer(*remaining), std::move(note));
    } catch (const ArgumentError &) {
        return std::nullopt;
    }
}

Json ArrivalCheckIn::toJson() const
{
    Json map = Json::object();
    map["id"] = utf8::encodeStd(id_);
    map["revision"] = revision_;
    map["state"] = name(state_).toStdString();
    map["remainingSeconds"] = remainingSeconds_;
    if (!note_.isEmpty()) {
        map["note"] = utf8::encodeStd(note_);
    }
    return map;
}

// ---- ArrivalWatch ----------------------------------------------------------------------------

ArrivalWatch::ArrivalWatch(ArrivalCheckIn update, Timestamp dueAt, Timestamp alertAt, bool alertRecorded)
    : update_(std::move(update)), dueAt_(dueAt), alertAt_(alertAt), alertRecorded_(alertRecorded)
{
}

ArrivalWatch ArrivalWatch::receive(const ArrivalCheckIn &checkIn, Timestamp now)
{
    // 90 seconds remaining put the due time 90,000,000 microseconds after now. Time spent in
    // transit is not deducted, as the check-in does not say when it was sent.
    const Timestamp due = now.plusMicros(checkIn.remainingSeconds() * 1'000'000);
    return ArrivalWatch(checkIn, due, due.plusMicros(kGrace.count()), false);
}

ArrivalWatch ArrivalWatch::withAlertRecorded() const
{
    // needsAlert does not look at this flag and stays true for an active overdue check-in, so a
    // caller that must alert only once has to consult the flag as well.
    return ArrivalWatch(update_, dueAt_, alertAt_, true);
}

ArrivalWatch ArrivalWatch::apply(const ArrivalCheckIn &checkIn, Timestamp now) const
{
    if (checkIn.id() != update_.id()) {
        raise<ArgumentError>("Different arrival check-in");
    }
    // Repeated and out-of-order updates change nothing, and a confirmed or cancelled check-in is
    // final whatever the revision. An active watch at revision 4 ignores 3 and 4 but accepts 5 or
    // 9, since gaps are allowed.
    if (checkIn.revision() <= update_.revision() || update_.state() != ArrivalState::active) {
        return *this;
    }
    const ArrivalWatch next = receive(checkIn, now);
    // A confirmation or extension that comes after the alert time keeps the alert on record, so
    // the screens show the check-in as confirmed late.
    return ArrivalWatch(next.update_, next.dueAt_, next.alertAt_, alertRecorded_ || needsAlert(now));
}

bool ArrivalWatch::needsConfirmation(Timestamp now) const
{
    return update_.state() == ArrivalState::active && now >= dueAt_;
}

bool ArrivalWatch::needsAlert(Timestamp now) const
{
    return update_.state() == ArrivalState::active && now >= alertAt_;
}

Micros ArrivalWatch::_remaining(Timestamp moment, Timestamp now)
{
    // A moment already past gives 0, not a negative duration.
    return moment > now ? Micros(moment.micros() - now.micros()) : Micros(0);
}

Json ArrivalWatch::checkpoint(Timestamp now) const
{
    Json map = Json::object();
    map["update"] = update_.toJson();
    // Durations are stored, so time between saving and loading does not count: a check-in saved 30
    // seconds before it is due becomes due 30 seconds after restore, even an hour later.
    map["dueRemainingUs"] = std::int64_t(remaining(now).count());
    map["alertRemainingUs"] = std::int64_t(alertRemaining(now).count());
    map["alertRecorded"] = alertRecorded_;
    return map;
}

std::optional<ArrivalWatch> ArrivalWatch::restore(const Json &value, Timestamp now)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const Json *update = json::field(value, "update");
    std::optional<ArrivalCheckIn> checkIn = update ? ArrivalCheckIn::tryParse(*update) : std::nullopt;
    const std::optional<std::int64_t> due = json::intField(value, "dueRemainingUs");
    const std::optional<std::int64_t> alert = json::intField(value, "alertRemainingUs");
    const std::optional<bool> recorded = json::boolField(value, "alertRecorded");
    if (!checkIn || !due || !alert || !recorded) {
        return std::nullopt;
    }
    // The gap between the two may be smaller than the grace period but not larger. Once the
    // check-in is overdue, its due time stays at 0 while the alert time still runs down: 10
    // seconds late, the gap is the grace period less 10 seconds.
    if (*due < 0 || *due > kMaxDueRemainingUs || *alert < *due || *alert > kMaxAlertRemainingUs
        || *alert - *due > kGrace.count()) {
        return std::nullopt;
    }
    // A stored 0 makes the deadline now, so what was overdue at the checkpoint is due again
    // immediately.
    return ArrivalWatch(std::move(*checkIn), now.plusMicros(*due), now.plusMicros(*alert), *recorded);
}

} // namespace wendl

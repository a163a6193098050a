/*
 * Holds the span of a time-limited status and computes what is left of it from the time passed in,
 * without a timer. checkpointAt() writes the remaining span as JSON and restore() accepts only
 * text whose three values agree.
 */
#include "service/social/profile_availability_deadline.h"

#include "core/errors.h"

namespace wendloper {

using wendl::Micros;
using wendl::Timestamp;

ProfileAvailabilityDeadline ProfileAvailabilityDeadline::starting(Timestamp now, Micros duration)
{
    if (duration <= Micros::zero() || duration > maxLength) {
        wendl::raise<wendl::ArgumentError>("Invalid availability duration");
    }
    return ProfileAvailabilityDeadline(now, duration);
}

// For an hour from 10:00 this gives 15 minutes at 10:45 and zero at 11:00.
Micros ProfileAvailabilityDeadline::remainingAt(Timestamp at) const
{
    if (at < start_) {
        return Micros::zero();
    }
    const Micros left = std::min(Micros(end_.micros() - at.micros()), length_);
    return left > Micros::zero() ? left : Micros::zero();
}

wendl::Json ProfileAvailabilityDeadline::checkpointAt(Timestamp at) const
{
    // End and length come from the same remainder, which restore() relies on when it compares
    // them.
    const Micros left = remainingAt(at);
    return wendl::Json::array({wendl::json::fromString(at.toIsoUtc()),
                               wendl::json::fromString(at.plusMicros(left.count()).toIsoUtc()), left.count()});
}

std::optional<ProfileAvailabilityDeadline> ProfileAvailabilityDeadline::restore(const wendl::Json &value)
{
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_array() || value.size() != 3 || !value[0].is_string() || !value[1].is_string() ||
        !value[2].is_number_integer()) {
        wendl::raise<wendl::FormatError>("Invalid availability checkpoint");
    }
    // A time without the closing Z, such as one with an offset, is refused.
    const auto utc = [](const wendl::Json &text) -> std::optional<Timestamp> {
        const QString written = wendl::json::toQString(text);
        return written.endsWith(QLatin1Char('Z')) ? Timestamp::parseIso(written) : std::nullopt;
    };
    const std::optional<Timestamp> start = utc(value[0]);
    const std::optional<Timestamp> end = utc(value[1]);
    const std::optional<std::int64_t> length = wendl::json::integer(value[2]);
    // Zero is allowed here although starting() refuses it: a checkpoint written after the end has
    // equal start and end.
    if (!start || !end || *end < *start || !length || *length < 0 || *length > maxLength.count() ||
        *length != end->micros() - start->micros()) {
        wendl::raise<wendl::FormatError>("Invalid availability deadline");
    }
    return ProfileAvailabilityDeadline(*start, Micros(*length));
}

} // namespace wendloper

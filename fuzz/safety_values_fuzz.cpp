// Arbitrary JSON through every reader of the safety values (positions, quick-message codes, aid
// tags, arrival check-ins, the arrival sender's delivery and trip records, group post statuses as
// peers write them), and the input's two lines as typed coordinates. Readers may only answer none
// (or their format error); whatever they accept is written and read back to the same value and text.
#include "model/outgoing_arrival.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"
#include "safety/arrival_check_in.h"
#include "safety/express_message.h"
#include "safety/mutual_aid.h"
#include "safety/shared_location.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void checkLocation(const wendl::SharedLocation &location)
{
    const wendl::Json written = location.toJson();
    const std::optional<wendl::SharedLocation> back = wendl::SharedLocation::tryParse(written);
    require(back.has_value());
    require(back->latitudeE7() == location.latitudeE7() && back->longitudeE7() == location.longitudeE7()
            && back->accuracyMeters() == location.accuracyMeters()
            && back->fixAgeSeconds() == location.fixAgeSeconds());
    require(back->toJson() == written);
    // The text fallback of a position always strips back to the trimmed text.
    require(location.withoutFallback(location.withFallback(QStringLiteral("x"))) == QStringLiteral("x"));
}

void readValue(const wendl::Json &value)
{
    if (std::optional<wendl::SharedLocation> location = wendl::SharedLocation::tryParse(value)) {
        checkLocation(*location);
    }
    if (std::optional<wendl::ExpressMessage> express = wendl::fromCode<wendl::ExpressMessage>(value)) {
        require(wendl::json::integer(value) == wendl::code(*express));
        require(wendl::fromCode<wendl::ExpressMessage>(wendl::Json(wendl::code(*express))) == express);
    }
    if (std::optional<wendl::MutualAid> aid = wendl::MutualAid::tryParse(value)) {
        require(wendl::MutualAid::tryParse(aid->toJson()) == aid);
    }
    if (std::optional<wendl::ArrivalCheckIn> checkIn = wendl::ArrivalCheckIn::tryParse(value)) {
        const wendl::Json written = checkIn->toJson();
        const std::optional<wendl::ArrivalCheckIn> back = wendl::ArrivalCheckIn::tryParse(written);
        require(back == checkIn);
        require(wendl::json::write(back->toJson()) == wendl::json::write(written));
    }
    if (std::optional<wendloper::ArrivalDelivery> delivery = wendloper::ArrivalDelivery::parse(value)) {
        const wendl::Json written = delivery->toJson();
        require(wendloper::ArrivalDelivery::parse(written) == delivery);
        require(wendloper::ArrivalDelivery::parse(written)->toJson() == written);
    }
    // Restored at a fixed moment, so a trip read back must checkpoint to the same record.
    const wendl::Timestamp at = wendl::Timestamp::fromMicros(1'700'000'000'000'000);
    try {
        const wendloper::OutgoingArrival trip = wendloper::readArrivalPlan(value, at);
        require(!trip.targets.isEmpty() && trip.notificationToken.has_value() == trip.notificationAction.has_value());
        const wendl::Json written = wendloper::arrivalPlanJson(trip, QStringLiteral("owner"), at);
        require(wendloper::readArrivalPlan(written, at) == trip);
    } catch (const wendl::FormatError &) {
    }
    const wendloper::ArrivalPostProgress progress = wendloper::arrivalPostProgress(value);
    require(progress != wendloper::ArrivalPostProgress::delivered || (value.is_object() && !value.empty()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    const qsizetype newline = bytes.indexOf('\n');
    const QString latitude = wendl::utf8::decode(newline < 0 ? bytes : bytes.first(newline));
    const QString longitude = wendl::utf8::decode(newline < 0 ? QByteArrayView() : bytes.sliced(newline + 1));
    if (std::optional<wendl::SharedLocation> typed = wendl::SharedLocation::parseCoordinates(latitude, longitude)) {
        require(!typed->accuracyMeters() && !typed->fixAgeSeconds());
        checkLocation(*typed);
    }

    wendl::Json value;
    try {
        value = wendl::json::parse(bytes);
    } catch (const wendl::FormatError &) {
        return 0;
    }
    readValue(value);
    // The readers also meet these values nested inside records.
    if (value.is_object() || value.is_array()) {
        for (const wendl::Json &item : value) {
            readValue(item);
        }
    }
    return 0;
}

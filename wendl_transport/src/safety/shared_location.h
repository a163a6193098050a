#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "core/time_source.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace wendl {

// A position: degrees times 10^7, with an optional radius of uncertainty and an optional age of
// the fix at the moment the value was made. Every instance holds its bounds.
class SharedLocation {
public:
    static constexpr std::int64_t maxLatitudeE7 = 900000000;
    static constexpr std::int64_t maxLongitudeE7 = 1800000000;
    static constexpr std::int64_t maxUnsigned32 = 4294967295;

    // FormatError "Invalid location" for any field out of its bound.
    SharedLocation(std::int64_t latitudeE7, std::int64_t longitudeE7,
                   std::optional<std::int64_t> accuracyMeters = std::nullopt,
                   std::optional<std::int64_t> fixAgeSeconds = std::nullopt);

    std::int64_t latitudeE7() const { return latitudeE7_; }
    std::int64_t longitudeE7() const { return longitudeE7_; }
    std::optional<std::int64_t> accuracyMeters() const { return accuracyMeters_; }
    std::optional<std::int64_t> fixAgeSeconds() const { return fixAgeSeconds_; }

    // The JSON map {"latitudeE7", "longitudeE7", "accuracyMeters"?, "fixAgeSeconds"?}; none for
    // anything else (wrong types, values out of bounds). Other keys are ignored. Never throws.
    static std::optional<SharedLocation> tryParse(const Json &value);
    Json toJson() const;

    // Typed coordinates: trimmed, "," read as ".", a plain decimal within the bounds, rounded to
    // 10^-7 degrees with halves away from zero. None for anything else. Never throws.
    static std::optional<SharedLocation> parseCoordinates(const QString &latitude, const QString &longitude);

    // "48.8566000, 2.3522000"
    QString coordinates() const;
    // geo:48.8566000,2.3522000;u=12 (RFC 5870); ";u=" only with an accuracy.
    QUrl uri() const;

    // The trimmed text, "\n" and the URI: the position as text for receivers that cannot read it.
    QString withFallback(const QString &text) const;
    // The text without this position's fallback suffix; any other text unchanged.
    QString withoutFallback(const QString &text) const;

    // The position with its fix age grown by the whole seconds elapsed (clamped to the bound); a
    // position of unknown age is returned as it is. ArgumentError "Negative elapsed time".
    SharedLocation agedBy(Micros elapsed) const;

private:
    std::int64_t latitudeE7_;
    std::int64_t longitudeE7_;
    std::optional<std::int64_t> accuracyMeters_;
    std::optional<std::int64_t> fixAgeSeconds_;
};

// The refusal of a position while the user's contacts are restricted.
class RestrictedLocationException final : public StateError {
public:
    RestrictedLocationException()
        : StateError(QStringLiteral("Meeting points are unavailable with restricted contacts"))
    {
    }
    const char *typeName() const noexcept override { return "RestrictedLocationException"; }
};

} // namespace wendl

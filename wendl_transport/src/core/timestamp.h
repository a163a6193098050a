#pragma once

#include <QString>
#include <QStringView>

#include <compare>
#include <cstdint>
#include <optional>

class QDateTime;

namespace wendl {

// A point in time with microsecond precision (QDateTime keeps only milliseconds).
// Stored as microseconds since the Unix epoch, UTC.
class Timestamp {
public:
    constexpr Timestamp() = default;
    static constexpr Timestamp fromMicros(std::int64_t micros) { return Timestamp(micros); }
    static constexpr Timestamp fromMillis(std::int64_t millis) { return Timestamp(millis * 1000); }
    static Timestamp fromDateTime(const QDateTime &dateTime);

    constexpr std::int64_t micros() const { return micros_; }
    // Epoch milliseconds, rounded toward negative infinity.
    constexpr std::int64_t millis() const
    {
        return micros_ >= 0 ? micros_ / 1000 : -((-micros_ + 999) / 1000);
    }
    QDateTime toDateTime() const;

    // "2024-01-31T12:34:56.123456Z": UTC, six fractional digits, always "Z".
    QString toIsoUtc() const;
    // "2024-01-31T13:34:56.123456": local time, no zone designator.
    QString toIsoLocal() const;
    // "2024-01-31T13:34:56.123", or "2024-01-31T13:34:56.123456" when the time has microseconds
    // below the millisecond: local time, no zone designator.
    QString toIsoLocalShort() const;

    // Strict ISO-8601: "YYYY-MM-DDTHH:MM:SS", optional ".f" with 1 to 6 digits, optional "Z" or
    // "+HH:MM"/"-HH:MM" (no zone means local time). Anything else gives nullopt.
    static std::optional<Timestamp> parseIso(QStringView text);
    // As parseIso, but throws FormatError(message) when the text does not parse.
    static Timestamp parseIsoOrThrow(QStringView text, const QString &message);

    constexpr Timestamp plusMicros(std::int64_t delta) const { return Timestamp(micros_ + delta); }
    constexpr auto operator<=>(const Timestamp &) const = default;

private:
    constexpr explicit Timestamp(std::int64_t micros) : micros_(micros) {}
    std::int64_t micros_ = 0;
};

} // namespace wendl

/*
 * Converts between an instant held as microseconds since the epoch and ISO-8601 text. Formatting
 * first tries plain integer arithmetic over a cached zone lookup, and hands the value to Qt when
 * that path returns none. Parsing reads the fields at fixed positions, turns them into seconds as
 * if they were UTC, then takes off the offset that the zone suffix or the local zone gives. Whole
 * seconds and the microsecond fraction travel separately on both paths, so zone offsets touch only
 * the seconds. The zone cache in localOffset is the one piece of shared mutable state, and a mutex
 * guards it.
 */
#include "core/timestamp.h"

#include "core/errors.h"

#include <QDateTime>

#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>

namespace wendl {
namespace {

constexpr std::int64_t kMicrosPerMilli = 1000;
// The Julian day of 1970-01-01.
constexpr std::int64_t kEpochJulianDay = 2'440'588;

// Division rounding toward negative infinity, for a positive `b`; plain C++ division rounds toward
// zero. For -1 microsecond over 1'000'000 it gives -1, not 0, which leaves a fraction of 999'999,
// so times before 1970 never get a negative fraction.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// Qt's formatting and local-time conversion, for years outside 0001-9999 and times outside time_t.
QString formatWithQt(const QDateTime &wholeMillis, std::int64_t micros, bool utc)
{
    // Taken from `micros` because QDateTime holds milliseconds only; the last three digits would
    // otherwise be lost.
    const int fraction = static_cast<int>(micros - floorDiv(micros, 1'000'000) * 1'000'000);
    const QDate d = wholeMillis.date();
    const QTime t = wholeMillis.time();
    // The widths are minimums: a year of five digits prints in full, and parseIso refuses such
    // text because it expects "-" at index 4.
    QString text = QStringLiteral("%1-%2-%3T%4:%5:%6.%7")
                       .arg(d.year(), 4, 10, QLatin1Char('0'))
                       .arg(d.month(), 2, 10, QLatin1Char('0'))
                       .arg(d.day(), 2, 10, QLatin1Char('0'))
                       .arg(t.hour(), 2, 10, QLatin1Char('0'))
                       .arg(t.minute(), 2, 10, QLatin1Char('0'))
                       .arg(t.second(), 2, 10, QLatin1Char('0'))
                       .arg(fraction, 6, 10, QLatin1Char('0'));
    if (utc) {
        text += QLatin1Char('Z');
    }
    return text;
}

// Calendar fields as they are printed: month and day count from 1.
struct Civil {
    std::int64_t year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// The proleptic Gregorian date and time of `seconds` since the epoch, with no offset applied.
Civil civilFromSeconds(std::int64_t seconds)
{
    const std::int64_t days = floorDiv(seconds, 86'400);
    const std::int64_t inDay = seconds - days * 86'400;
    // Days since 0000-03-01, split into 400-year eras of 146097 days.
    const std::int64_t z = days + 719'468;
    // Years here begin on 1 March, which puts the leap day last. Traced for 1970-01-01: z =
    // 719'468, era 4, dayOfEra 135'080, yearOfEra 369, dayOfYear 306, shiftedMonth 10, hence day
    // 1, month 1 and year 369 + 1600 + 1 = 1970.
    const std::int64_t era = floorDiv(z, 146'097);
    const std::int64_t dayOfEra = z - era * 146'097;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year; the last term
    // keeps the final day of an era in year 399 instead of 400.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const int month = int(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    // January and February close a year that began the March before, so they belong to the next
    // calendar year.
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return Civil{year, month, day, int(inDay / 3600), int(inDay / 60 % 60), int(inDay % 60)};
}

// The local UTC offset in seconds at `seconds` since the epoch, for 1970 to 2038 (outside it Qt
// applies its own daylight-saving rules); none elsewhere. The zone is read again at most once a
// second: reading it checks the zone file.
std::optional<std::int64_t> localOffset(std::int64_t seconds)
{
    if (seconds < 0 || seconds > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    static std::mutex mutex;
    static std::optional<std::chrono::steady_clock::time_point> zoneReadAt;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // Held until return, so localtime_r also runs under it. `now` was read before the wait and may
    // be older than zoneReadAt; the difference is then negative and the zone is not read again.
    std::lock_guard<std::mutex> lock(mutex);
    if (!zoneReadAt || now - *zoneReadAt >= std::chrono::seconds(1)) {
        // localtime_r is not required to refresh the zone itself, so a changed zone is picked up
        // here.
        tzset();
        zoneReadAt = now;
    }
    const std::time_t at = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!localtime_r(&at, &local)) {
        return std::nullopt;
    }
    return std::int64_t(local.tm_gmtoff);
}

// The UTC seconds of a local wall time given as seconds "as if UTC", when the zone keeps one offset
// from a day before to a day after it; none near a change of offset, where Qt resolves gaps and
// repeated hours.
std::optional<std::int64_t> localToUtc(std::int64_t written)
{
    // The probes treat local seconds as UTC. Offsets are shorter than a day, so the true instant
    // lies between them. Within a day of either end of localOffset's range one probe gives none,
    // and the caller falls back to Qt.
    const std::optional<std::int64_t> before = localOffset(written - 86'400);
    const std::optional<std::int64_t> after = localOffset(written + 86'400);
    if (!before || !after || *before != *after) {
        return std::nullopt;
    }
    return written - *before;
}

// Fills from the right, padding with zeros. `value` must not be negative, and digits beyond
// `count` are dropped.
void putDigits(char *out, std::int64_t value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        out[i] = char('0' + value % 10);
        value /= 10;
    }
}

// "YYYY-MM-DDTHH:MM:SS.ffffff", then "Z" for UTC; none for a year outside 0001-9999.
std::optional<QString> formatCivil(std::int64_t micros, std::int64_t offsetSeconds, bool utc)
{
    const std::int64_t seconds = floorDiv(micros, 1'000'000);
    const std::int64_t fraction = micros - seconds * 1'000'000;
    const Civil c = civilFromSeconds(seconds + offsetSeconds);
    if (c.year < 1 || c.year > 9999) {
        return std::nullopt;
    }
    char text[27];
    putDigits(text, c.year, 4);
    text[4] = '-';
    putDigits(text + 5, c.month, 2);
    text[7] = '-';
    putDigits(text + 8, c.day, 2);
    text[10] = 'T';
    putDigits(text + 11, c.hour, 2);
    text[13] = ':';
    putDigits(text + 14, c.minute, 2);
    text[16] = ':';
    putDigits(text + 17, c.second, 2);
    text[19] = '.';
    putDigits(text + 20, fraction, 6);
    text[26] = 'Z';
    // `text` has no terminating null, so the length is passed; 26 leaves out the "Z".
    return QString::fromLatin1(text, utc ? 27 : 26);
}

// Only ever clears `*ok`, so one flag can gather the result of several calls and be tested once.
int digits(QStringView text, qsizetype from, qsizetype count, bool *ok)
{
    if (from + count > text.size()) {
        *ok = false;
        return 0;
    }
    int value = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const QChar c = text[i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            *ok = false;
            return 0;
        }
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

bool charAt(QStringView text, qsizetype at, char expected)
{
    return at < text.size() && text[at] == QLatin1Char(expected);
}

} // namespace

Timestamp Timestamp::fromDateTime(const QDateTime &dateTime)
{
    return fromMillis(dateTime.toMSecsSinceEpoch());
}

QDateTime Timestamp::toDateTime() const
{
    // Digits below the millisecond are dropped, rounding toward the past.
    return QDateTime::fromMSecsSinceEpoch(millis(), Qt::UTC);
}

QString Timestamp::toIsoUtc() const
{
    if (std::optional<QString> text = formatCivil(micros_, 0, true)) {
        return *text;
    }
    return formatWithQt(QDateTime::fromMSecsSinceEpoch(millis(), Qt::UTC), micros_, true);
}

QString Timestamp::toIsoLocal() const
{
    if (const std::optional<std::int64_t> offset = localOffset(floorDiv(micros_, 1'000'000))) {
        if (std::optional<QString> text = formatCivil(micros_, *offset, false)) {
            return *text;
        }
    }
    return formatWithQt(QDateTime::fromMSecsSinceEpoch(millis()).toLocalTime(), micros_, false);
}

QString Timestamp::toIsoLocalShort() const
{
    QString text = toIsoLocal();
    // With no "Z" at the end, the last three characters are the microsecond digits: ".123000"
    // becomes ".123".
    if (micros_ % kMicrosPerMilli == 0) {
        text.chop(3);
    }
    return text;
}

std::optional<Timestamp> Timestamp::parseIso(QStringView text)
{
    bool ok = true;
    const int year = digits(text, 0, 4, &ok);
    const int month = digits(text, 5, 2, &ok);
    const int day = digits(text, 8, 2, &ok);
    const int hour = digits(text, 11, 2, &ok);
    const int minute = digits(text, 14, 2, &ok);
    const int second = digits(text, 17, 2, &ok);
    if (!ok || !charAt(text, 4, '-') || !charAt(text, 7, '-') || !charAt(text, 10, 'T')
        || !charAt(text, 13, ':') || !charAt(text, 16, ':')) {
        return std::nullopt;
    }
    qsizetype at = 19;
    std::int64_t fractionMicros = 0;
    if (charAt(text, at, '.')) {
        ++at;
        int count = 0;
        // isDigit() also accepts digits of other scripts, for which subtracting '0' would give
        // nonsense; the bound keeps ASCII only.
        while (at < text.size() && text[at].isDigit() && text[at].unicode() < 128) {
            if (++count > 6) {
                return std::nullopt;
            }
            fractionMicros = fractionMicros * 10 + (text[at].unicode() - '0');
            ++at;
        }
        if (count == 0) {
            return std::nullopt;
        }
        // Scales to microseconds: ".5" reads as 5 with count 1, and five multiplications make it
        // 500'000.
        for (int i = count; i < 6; ++i) {
            fractionMicros *= 10;
        }
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    // Refuses what the digit checks let through, such as month 13, 30 February or second 60.
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    // Seconds of the written date and time as if it were UTC.
    const std::int64_t written = (date.toJulianDay() - kEpochJulianDay) * 86'400 + hour * 3600 + minute * 60 + second;
    std::int64_t seconds = 0;
    if (at == text.size()) {
        if (const std::optional<std::int64_t> utc = localToUtc(written)) {
            seconds = *utc;
        } else {
            // Reached near a change of offset or outside localOffset's range.
            const QDateTime dateTime(date, time, Qt::LocalTime);
            if (!dateTime.isValid()) {
                return std::nullopt;
            }
            seconds = floorDiv(dateTime.toMSecsSinceEpoch(), 1000);
        }
    } else if (charAt(text, at, 'Z') && at + 1 == text.size()) {
        seconds = written;
    } else if ((charAt(text, at, '+') || charAt(text, at, '-')) && charAt(text, at + 3, ':')
               && at + 6 == text.size()) {
        const int offsetHours = digits(text, at + 1, 2, &ok);
        const int offsetMinutes = digits(text, at + 4, 2, &ok);
        if (!ok || offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        int offset = offsetHours * 3600 + offsetMinutes * 60;
        if (text[at] == QLatin1Char('-')) {
            offset = -offset;
        }
        // Local time is UTC plus the offset, so 13:34:56+01:00 loses 3600 seconds and becomes
        // 12:34:56 UTC.
        seconds = written - offset;
    } else {
        return std::nullopt;
    }
    // The fraction counts forward even before 1970: 1969-12-31T23:59:59.5Z is -1 second plus
    // 500'000, so -500'000 microseconds.
    return Timestamp(seconds * 1'000'000 + fractionMicros);
}

Timestamp Timestamp::parseIsoOrThrow(QStringView text, const QString &message)
{
    if (auto parsed = parseIso(text)) {
        return *parsed;
    }
    throw FormatError(message);
}

} // namespace wendl

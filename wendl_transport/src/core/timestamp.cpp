#include "core/timestamp.h"

#include "core/errors.h"

#include <QDateTime>


namespace wendl {
namespace {

constexpr std::int64_t kMicrosPerMilli = 1000;

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

QString format(const QDateTime &wholeMillis, std::int64_t micros, bool utc)
{
    const int fraction = static_cast<int>(micros - floorDiv(micros, 1'000'000) * 1'000'000);
    const QDate d = wholeMillis.date();
    const QTime t = wholeMillis.time();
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
    return QDateTime::fromMSecsSinceEpoch(millis(), Qt::UTC);
}

QString Timestamp::toIsoUtc() const
{
    return format(QDateTime::fromMSecsSinceEpoch(millis(), Qt::UTC), micros_, true);
}

QString Timestamp::toIsoLocal() const
{
    return format(QDateTime::fromMSecsSinceEpoch(millis()).toLocalTime(), micros_, false);
}

QString Timestamp::toIsoLocalShort() const
{
    QString text = toIsoLocal();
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
        for (int i = count; i < 6; ++i) {
            fractionMicros *= 10;
        }
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    QDateTime dateTime;
    if (at == text.size()) {
        dateTime = QDateTime(date, time, Qt::LocalTime);
    } else if (charAt(text, at, 'Z') && at + 1 == text.size()) {
        dateTime = QDateTime(date, time, Qt::UTC);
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
        dateTime = QDateTime(date, time, Qt::OffsetFromUTC, offset);
    } else {
        return std::nullopt;
    }
    if (!dateTime.isValid()) {
        return std::nullopt;
    }
    return Timestamp(dateTime.toMSecsSinceEpoch() * kMicrosPerMilli + fractionMicros);
}

Timestamp Timestamp::parseIsoOrThrow(QStringView text, const QString &message)
{
    if (auto parsed = parseIso(text)) {
        return *parsed;
    }
    throw FormatError(message);
}

} // namespace wendl

/*
 * Formats and reads compact dates and formats whole numbers for one locale by passing them to
 * LocaleFormat, with the Gregorian calendar fixed for dates.
 */
#include "l10n/toolkit_date_texts.h"

#include "l10n/locale_format.h"

#include <QDateTime>
#include <QTimeZone>

namespace wendloper {
namespace {

// Shared by formatting and parsing, so that a date is read in the same pattern it was written in.
const QString kCompactSkeleton = QStringLiteral("yMd");

} // namespace

QString IcuToolkitDateTexts::formatCompactDate(const QDate &date) const
{
    // Noon in UTC names the same day in the formatter's zone.
    return LocaleFormat::formatDate(kCompactSkeleton, localeName_, QDateTime(date, QTime(12, 0), QTimeZone::utc()),
                                    DateCalendar::gregorian);
}

std::optional<QDate> IcuToolkitDateTexts::parseCompactDate(const QString &text) const
{
    return LocaleFormat::parseDate(kCompactSkeleton, localeName_, text, DateCalendar::gregorian);
}

QString IcuToolkitDateTexts::formatDecimal(int number) const
{
    return LocaleFormat::formatDecimal(number, localeName_, 0);
}

} // namespace wendloper

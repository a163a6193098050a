#pragma once

#include "l10n/toolkit_date_texts.h"

#include <QDate>
#include <QString>

#include <optional>

namespace wendloper {

// The Gregorian calendar of the birth-date picker, whose typed dates are read in the locale's
// compact field order, as eight digits, or in the ISO order, with the locale's own digits.
class BirthDateCalendarDelegate {
public:
    // February has 29 days in Gregorian leap years.
    static int daysInMonth(int year, int month);

    // The sample date 3 February 2001 as eight digits in the locale's field order and digits
    // ("02032001" for month, day, year); none when the locale's order cannot be told.
    std::optional<QString> examples(const ToolkitDateTexts &texts) const;
    // The date a typed text names, or none. A toolkit-read date must show a four-digit year; an
    // unread one is taken as eight digits in the locale's order, an ISO date, or three numbers
    // split at white space, full stops, slashes or hyphens, and must read back the same.
    std::optional<QDate> parseCompactDate(const std::optional<QString> &text, const ToolkitDateTexts &texts) const;

private:
    friend class BirthDateCalendarDelegateTestAccess;

    // Positions (0 to 2) of the day, month and year runs of a compact date.
    struct FieldOrder {
        int day = 0;
        int month = 0;
        int year = 0;
    };

    static QDate _sample();
    static QString _numbers(const QString &text, const ToolkitDateTexts &texts);
    static std::optional<FieldOrder> _order(const ToolkitDateTexts &texts);
};

} // namespace wendloper

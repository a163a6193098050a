#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace wendloper {

// Date symbols and skeleton patterns (ICU/CLDR pattern letters) of a locale the formatter's own
// data does not cover. Lists are in calendar order, weekdays from Sunday.
struct DateLocaleData {
    QStringList eras;
    QStringList eraNames;
    QStringList narrowMonths;
    QStringList months;
    QStringList shortMonths;
    QStringList weekdays;
    QStringList shortWeekdays;
    QStringList narrowWeekdays;
    QStringList quarters;
    QStringList shortQuarters;
    QStringList amPm;
    // Counted from Monday = 0.
    int firstDayOfWeek = 0;
    QHash<QString, QString> patterns;
};

// The calendar dates are written in: the locale's own (Persian for "fa", Buddhist for "th") or
// the Gregorian one whatever the locale.
enum class DateCalendar { localeDefault, gregorian };

// Locale-aware number and date formatting over ICU, by locale name ("en", "pa_Arab", "zh_TW"),
// with locale data added at run time for names that need their own. Used on the UI thread.
class LocaleFormat {
public:
    // Registers (or replaces) the date data of `name`.
    static void addDateLocale(const QString &name, DateLocaleData data);
    // Formats numbers of `name` with the symbols of `source`.
    static void addNumberSymbols(const QString &name, const QString &source);

    static const DateLocaleData &malagasyDateData();
    static const DateLocaleData &shahmukhiDateData();

    // The date of `time` (in its own time zone) in the locale's pattern for an ICU skeleton
    // ("yMd", "jm", "yMMMd").
    static QString formatDate(const QString &skeleton, const QString &localeName, const QDateTime &time,
                              DateCalendar calendar = DateCalendar::localeDefault);
    // The date that the whole of `text` writes in the locale's pattern for `skeleton`, read
    // strictly (no field out of its range); none when it does not read so.
    static std::optional<QDate> parseDate(const QString &skeleton, const QString &localeName, const QString &text,
                                          DateCalendar calendar = DateCalendar::localeDefault);
    // The value in the locale's decimal pattern with grouping, at most `maxFractionDigits`
    // fraction digits.
    static QString formatDecimal(double value, const QString &localeName, int maxFractionDigits = 3);
    // The value with exactly `fractionDigits` fraction digits and no grouping ("0.0" for one).
    static QString formatFixed(double value, const QString &localeName, int fractionDigits);
    // The value in the locale's decimal pattern with grouping and exactly `fractionDigits`
    // fraction digits.
    static QString formatGroupedFixed(double value, const QString &localeName, int fractionDigits);
    // The fraction in the locale's percent pattern, rounded to a whole percent (0.42: "42%").
    static QString formatPercent(double fraction, const QString &localeName);
    // The integer in the locale's digits without grouping, zero-filled to `minDigits`.
    static QString formatInteger(qint64 value, const QString &localeName, int minDigits = 1);
    // The pattern the formatter uses for `skeleton` in the locale.
    static QString datePattern(const QString &skeleton, const QString &localeName);
    // First day of the week of an added locale (Monday = 0), or -1 when it has no added data.
    static int firstDayOfWeek(const QString &localeName);
};

} // namespace wendloper

#pragma once

#include "l10n/app_locale.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <optional>

namespace wendloper {

enum class LocalCalendarKind { solarHijri, buddhist };

// A date of a local calendar: year, month 1 to 12 and day of the month.
struct LocalDate {
    int year = 0;
    int month = 0;
    int day = 0;

    bool operator==(const LocalDate &other) const = default;
};

// The Persian (Solar Hijri) calendar by Borkowski's arithmetic break-year method over Julian
// Day Numbers, for the years -61 to 3177. Divisions truncate toward zero as C++ does.
class SolarHijri {
public:
    static LocalDate fromGregorian(int gy, int gm, int gd);
    // ArgumentError naming "jy" for a year outside -61 to 3177.
    static QDate toGregorian(int jy, int jm, int jd);
    static bool isValid(int jy, int jm, int jd);
    static int monthLength(int jy, int jm);
    static bool isLeap(int jy);

private:
    friend class SolarHijriTestAccess;

    struct YearTable {
        int gy = 0;
        int jump = 0;
        int march = 0;
        int n = 0;
    };

    static int _g2d(int gy, int gm, int gd);
    static QDate _d2g(int d);
    static YearTable _core(int jy);
    static int _leapFromCycle(int jump, int n);
    static int _leap(int jy);
    static int _j2d(int jy, int jm, int jd);
    static LocalDate _d2j(int d);
};

// One local calendar a birth date can be entered in, with the texts of its screens.
class LocalBirthCalendar {
public:
    // The calendar of the locale's language: Solar Hijri for "fa" (Afghan month names for the
    // country "AF"), Buddhist for "th", none for every other language.
    static std::optional<LocalBirthCalendar> of(const AppLocale &locale);

    LocalDate fromGregorian(const QDate &date) const;
    // None when the triple is not a date of this calendar.
    std::optional<QDate> toGregorian(int year, int month, int day) const;
    // Day, month name, era suffix (when there is one) and year, in the calendar's digits.
    QString format(const QDate &date) const;
    QString digits(qint64 number) const;

    LocalCalendarKind kind() const { return kind_; }
    const QString &localLabel() const { return localLabel_; }
    const QString &gregorianLabel() const { return gregorianLabel_; }
    const QString &localTooltip() const { return localTooltip_; }
    const QString &gregorianTooltip() const { return gregorianTooltip_; }
    const QString &fieldLabel() const { return fieldLabel_; }
    const QString &dayLabel() const { return dayLabel_; }
    const QString &monthLabel() const { return monthLabel_; }
    const QString &yearLabel() const { return yearLabel_; }
    const QStringList &monthNames() const { return monthNames_; }
    const std::optional<QString> &eraSuffix() const { return eraSuffix_; }
    bool persianDigits() const { return persianDigits_; }

    // The texts of one calendar, as UTF-8; no era suffix when it is null.
    struct CalendarTexts {
        LocalCalendarKind kind;
        const char *localLabel;
        const char *gregorianLabel;
        const char *localTooltip;
        const char *gregorianTooltip;
        const char *fieldLabel;
        const char *dayLabel;
        const char *monthLabel;
        const char *yearLabel;
        const char *eraSuffix;
        bool persianDigits;
    };

private:
    LocalBirthCalendar(const CalendarTexts &texts, const char *const (&months)[12]);

    LocalCalendarKind kind_ = LocalCalendarKind::solarHijri;
    QString localLabel_;
    QString gregorianLabel_;
    QString localTooltip_;
    QString gregorianTooltip_;
    QString fieldLabel_;
    QString dayLabel_;
    QString monthLabel_;
    QString yearLabel_;
    QStringList monthNames_;
    std::optional<QString> eraSuffix_;
    bool persianDigits_ = false;
};

// The number written with 1 to 6 digits of the ASCII, Arabic-Indic, Extended Arabic-Indic or
// Thai scripts (mixed freely), surrounding white space aside; none for anything else.
std::optional<int> parseLocalNumber(const QString &text);
// The text with every ASCII digit replaced by the Extended Arabic-Indic digit of its value.
QString toPersianDigits(const QString &text);

} // namespace wendloper

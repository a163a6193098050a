/*
 * Converts birth dates between the Gregorian calendar and the Solar Hijri or Buddhist one, and
 * writes and reads their numbers. LocalBirthCalendar::of picks the calendar and its texts by
 * language; its conversions then either go through SolarHijri or shift the year by 543. SolarHijri
 * works through day numbers: _core finds where a Persian year starts, _j2d and _d2j count days
 * from there, and _g2d and _d2g link the count to Gregorian dates. Nothing here changes after
 * construction.
 */
#include "l10n/local_birth_calendar.h"

#include "core/errors.h"

#include <array>

namespace wendloper {
namespace {

constexpr int kFirstYear = -61;
// One less than the last break, so the search in _core always stops at a break above the year.
constexpr int kLastYear = 3177;
// Years at which the 33-year cycles of the Persian calendar break.
constexpr std::array<int, 20> kBreaks = {-61, 9, 38, 199, 426, 686, 756, 818, 1111, 1181,
                                         1210, 1635, 2060, 2097, 2192, 2262, 2324, 2394, 2456, 3178};
constexpr int kBuddhistEraOffset = 543;
// Six digits give at most 999999, so parseLocalNumber cannot overflow an int.
constexpr int kMaxLocalDigits = 6;

// The value of a digit of the four scripts a local number may use, or -1.
int localDigitValue(QChar c)
{
    const char16_t u = c.unicode();
    for (char16_t zero : {u'0', u'\u0660', u'\u06F0', u'\u0E50'}) {
        if (u >= zero && u <= zero + 9) {
            return u - zero;
        }
    }
    return -1;
}

constexpr LocalBirthCalendar::CalendarTexts kSolarHijriTexts = {
    LocalCalendarKind::solarHijri, "هجری شمسی", "میلادی", "تقویم هجری شمسی", "تقویم میلادی",
    "تاریخ تولد (هجری شمسی)", "روز", "ماه", "سال", nullptr, true};
constexpr LocalBirthCalendar::CalendarTexts kBuddhistTexts = {
    LocalCalendarKind::buddhist, "พ.ศ.", "ค.ศ.", "ปฏิทินพุทธ", "ปฏิทินเกรกอเรียน",
    "วันเกิด (พ.ศ.)", "วัน", "เดือน", "ปี", "พ.ศ.", false};

constexpr const char *kAfghanMonths[12] = {"حمل", "ثور", "جوزا", "سرطان", "اسد", "سنبلهٔ",
                                           "میزان", "عقرب", "قوس", "جدی", "دلو", "حوت"};
constexpr const char *kIranianMonths[12] = {"فروردین", "اردیبهشت", "خرداد", "تیر", "مرداد", "شهریور",
                                            "مهر", "آبان", "آذر", "دی", "بهمن", "اسفند"};
constexpr const char *kThaiMonths[12] = {"มกราคม", "กุมภาพันธ์", "มีนาคม", "เมษายน", "พฤษภาคม", "มิถุนายน",
                                         "กรกฎาคม", "สิงหาคม", "กันยายน", "ตุลาคม", "พฤศจิกายน", "ธันวาคม"};

} // namespace

int SolarHijri::_g2d(int gy, int gm, int gd)
{
    // January and February count towards the year before, as (gm - 8) / 6 is -1 for them and 0
    // from March on, which puts the leap day at the year's end. 1 January 2000 gives a = 102099
    // and day number 2451545.
    const int a = gy + (gm - 8) / 6 + 100100;
    return (a * 1461) / 4 + (153 * ((gm + 9) % 12) + 2) / 5 + gd - 34840408 - ((a / 100) * 3) / 4 + 752;
}

QDate SolarHijri::_d2g(int d)
{
    int j = 4 * d + 139361631;
    j = j + (((4 * d + 183187720) / 146097) * 3 / 4) * 4 - 3908;
    const int i = ((j % 1461) / 4) * 5 + 308;
    const int day = (i % 153) / 5 + 1;
    const int month = ((i / 153) % 12) + 1;
    // Undoes the shift of _g2d: (8 - month) / 6 is 1 for January and February and 0 for the other
    // months.
    const int year = j / 1461 - 100100 + (8 - month) / 6;
    return QDate(year, month, day);
}

SolarHijri::YearTable SolarHijri::_core(int jy)
{
    if (jy < kFirstYear || jy > kLastYear) {
        wendl::raise<wendl::ArgumentError>(QStringLiteral("jy out of range %1 to %2: %3").arg(kFirstYear).arg(kLastYear).arg(jy));
    }
    int leapJ = -14;
    int jp = kBreaks[0];
    int jump = 0;
    for (std::size_t i = 1; i < kBreaks.size(); ++i) {
        const int jm = kBreaks[i];
        jump = jm - jp;
        if (jy < jm) {
            break;
        }
        // Each whole 33-year cycle holds 8 leap years and the rest one in four: a jump of 70 adds
        // 2 * 8 + 4 / 4 = 17.
        leapJ += (jump / 33) * 8 + (jump % 33) / 4;
        jp = jm;
    }
    const int n = jy - jp;
    leapJ += (n / 33) * 8 + ((n % 33) + 3) / 4;
    if (jump % 33 == 4 && jump - n == 4) {
        leapJ += 1;
    }
    const int gy = jy + 621;
    const int leapG = gy / 4 - ((gy / 100 + 1) * 3) / 4 - 150;
    // The March day on which the year starts is 20 plus the difference between the two leap
    // counts. For 1403, n is 193 and both counts are 341, so the year starts on 20 March 2024.
    return YearTable{gy, jump, 20 + leapJ - leapG, n};
}

int SolarHijri::_leapFromCycle(int jump, int n)
{
    // Close to the next break the cycle is counted back from that break. Year 1176 has jump 70 and
    // n 65, which becomes 61 and yields 0, a leap year; unshifted it would yield 4.
    if (jump - n < 6) {
        n = n - jump + ((jump + 4) / 33) * 33;
    }
    const int leap = (((n + 1) % 33) - 1) % 4;
    // The result is the number of years since the last leap year. The remainder is -1 in the last
    // year of a cycle, such as n = 32, the fourth year after the leap year n = 28.
    return leap == -1 ? 4 : leap;
}

int SolarHijri::_leap(int jy)
{
    const YearTable table = _core(jy);
    return _leapFromCycle(table.jump, table.n);
}

int SolarHijri::_j2d(int jy, int jm, int jd)
{
    const YearTable table = _core(jy);
    // Months before the seventh have 31 days, so each month after the seventh takes one day off:
    // month 12 starts 11 * 31 - 5 = 336 days into the year.
    return _g2d(table.gy, 3, table.march) + (jm - 1) * 31 - (jm / 7) * (jm - 7) + jd - 1;
}

LocalDate SolarHijri::_d2j(int d)
{
    // The cap keeps January to March 3799, still part of year 3177, within the range of _core.
    // Gregorian years before 560 fall below it and raise ArgumentError.
    int jy = std::min(_d2g(d).year() - 621, kLastYear);
    const YearTable table = _core(jy);
    const int leap = _leapFromCycle(table.jump, table.n);
    int k = d - _g2d(table.gy, 3, table.march);
    if (k >= 0) {
        if (k <= 185) {
            return LocalDate{jy, k / 31 + 1, k % 31 + 1};
        }
        k -= 186;
    } else {
        jy -= 1;
        k += 179;
        // A value of 1 means the year just left was a leap year with a 30th day in month 12. The
        // day before the new year has k = -1, which becomes 179 and day 30, or 178 and day 29
        // otherwise.
        if (leap == 1) {
            k += 1;
        }
    }
    return LocalDate{jy, k / 30 + 7, k % 30 + 1};
}

LocalDate SolarHijri::fromGregorian(int gy, int gm, int gd)
{
    return _d2j(_g2d(gy, gm, gd));
}

QDate SolarHijri::toGregorian(int jy, int jm, int jd)
{
    return _d2g(_j2d(jy, jm, jd));
}

bool SolarHijri::isLeap(int jy)
{
    return _leap(jy) == 0;
}

int SolarHijri::monthLength(int jy, int jm)
{
    if (jm <= 6) {
        return 31;
    }
    if (jm <= 11) {
        return 30;
    }
    return isLeap(jy) ? 30 : 29;
}

bool SolarHijri::isValid(int jy, int jm, int jd)
{
    // The year is tested before monthLength, which raises for month 12 of a year outside the
    // range.
    return jy >= kFirstYear && jy <= kLastYear && jm >= 1 && jm <= 12 && jd >= 1 && jd <= monthLength(jy, jm);
}

LocalBirthCalendar::LocalBirthCalendar(const CalendarTexts &texts, const char *const (&months)[12])
    : kind_(texts.kind), localLabel_(QString::fromUtf8(texts.localLabel)),
      gregorianLabel_(QString::fromUtf8(texts.gregorianLabel)), localTooltip_(QString::fromUtf8(texts.localTooltip)),
      gregorianTooltip_(QString::fromUtf8(texts.gregorianTooltip)), fieldLabel_(QString::fromUtf8(texts.fieldLabel)),
      dayLabel_(QString::fromUtf8(texts.dayLabel)), monthLabel_(QString::fromUtf8(texts.monthLabel)),
      yearLabel_(QString::fromUtf8(texts.yearLabel)), persianDigits_(texts.persianDigits)
{
    for (const char *month : months) {
        monthNames_.append(QString::fromUtf8(month));
    }
    if (texts.eraSuffix) {
        eraSuffix_ = QString::fromUtf8(texts.eraSuffix);
    }
}

std::optional<LocalBirthCalendar> LocalBirthCalendar::of(const AppLocale &locale)
{
    // The codes are canonicalised again for a locale built field by field.
    const QString language = AppLocale::canonicalLanguage(locale.languageCode);
    if (language == u"fa") {
        const bool afghan = AppLocale::canonicalCountry(locale.countryCode) == u"AF";
        return LocalBirthCalendar(kSolarHijriTexts, afghan ? kAfghanMonths : kIranianMonths);
    }
    if (language == u"th") {
        return LocalBirthCalendar(kBuddhistTexts, kThaiMonths);
    }
    return std::nullopt;
}

LocalDate LocalBirthCalendar::fromGregorian(const QDate &date) const
{
    switch (kind_) {
    case LocalCalendarKind::solarHijri:
        return SolarHijri::fromGregorian(date.year(), date.month(), date.day());
    case LocalCalendarKind::buddhist:
        return LocalDate{date.year() + kBuddhistEraOffset, date.month(), date.day()};
    }
    Q_UNREACHABLE();
}

std::optional<QDate> LocalBirthCalendar::toGregorian(int year, int month, int day) const
{
    if (month < 1 || month > 12 || day < 1) {
        return std::nullopt;
    }
    switch (kind_) {
    case LocalCalendarKind::solarHijri:
        if (!SolarHijri::isValid(year, month, day)) {
            return std::nullopt;
        }
        return SolarHijri::toGregorian(year, month, day);
    case LocalCalendarKind::buddhist: {
        // QDate refuses a day past the month's end.
        const QDate date(year - kBuddhistEraOffset, month, day);
        if (!date.isValid()) {
            return std::nullopt;
        }
        return date;
    }
    }
    Q_UNREACHABLE();
}

QString LocalBirthCalendar::digits(qint64 number) const
{
    // QString::number writes ASCII digits whatever the locale, which is what toPersianDigits looks
    // for.
    const QString plain = QString::number(number);
    return persianDigits_ ? toPersianDigits(plain) : plain;
}

QString LocalBirthCalendar::format(const QDate &date) const
{
    const LocalDate local = fromGregorian(date);
    // In the Thai calendar 3 February 2001 becomes "3 กุมภาพันธ์ พ.ศ. 2544".
    QString text = digits(local.day) + u' ' + monthNames_.at(local.month - 1);
    if (eraSuffix_) {
        text += u' ' + *eraSuffix_;
    }
    return text + u' ' + digits(local.year);
}

std::optional<int> parseLocalNumber(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > kMaxLocalDigits) {
        return std::nullopt;
    }
    int value = 0;
    for (QChar c : trimmed) {
        const int digit = localDigitValue(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

QString toPersianDigits(const QString &text)
{
    QString out = text;
    for (QChar &c : out) {
        if (c >= u'0' && c <= u'9') {
            c = QChar(u'\u06F0' + (c.unicode() - u'0'));
        }
    }
    return out;
}

} // namespace wendloper

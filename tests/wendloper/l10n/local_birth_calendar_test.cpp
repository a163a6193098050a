// The Solar Hijri and Buddhist birth calendars, and numbers across digit scripts.
#include "l10n/local_birth_calendar.h"

#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <ostream>

// QDate is Qt's type and GoogleTest finds PrintTo by argument-dependent lookup, so the overload
// has to stand in Qt's namespace. The macros open that namespace when Qt is built with one and
// expand to nothing otherwise.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QDate &date, std::ostream *os)
{
    *os << date.toString(Qt::ISODate).toStdString();
}
QT_END_NAMESPACE

namespace wendloper {

// Kept out of the unnamed namespace below, where GoogleTest's lookup by argument type would not
// find it. The numbers are not padded, so the first day of 1404 prints as 1404-1-1.
void PrintTo(const LocalDate &date, std::ostream *os)
{
    *os << date.year << '-' << date.month << '-' << date.day;
}

// Forwards to SolarHijri::_g2d, so that a test can check the day number itself and not just the
// dates derived from it.
class SolarHijriTestAccess {
public:
    static int g2d(int gy, int gm, int gd) { return SolarHijri::_g2d(gy, gm, gd); }
};

namespace {

// The tag must be one that AppLocale::parse accepts. A missing calendar is recorded as a failure
// without ending the test, and the Thai calendar then stands in for it. The argument of value_or
// is evaluated on each call, so "th" must have a calendar even when the tag asks for another.
LocalBirthCalendar calendarOf(const char *tag)
{
    const std::optional<LocalBirthCalendar> calendar = LocalBirthCalendar::of(*AppLocale::parse(QString::fromLatin1(tag)));
    EXPECT_TRUE(calendar.has_value()) << tag;
    return calendar.value_or(*LocalBirthCalendar::of(AppLocale(u"th")));
}

TEST(SolarHijri, ConvertsKnownDatesBothWays)
{
    // Neighbouring rows straddle the points where an error by one day would show: 20 and 21 March
    // 2025 are the last day of 1403 and the first of 1404, and 21 and 22 September 2024 are day 31
    // of month 6 and day 1 of month 7.
    const struct {
        QDate gregorian;
        LocalDate local;
    } cases[] = {
        {QDate(2025, 3, 21), {1404, 1, 1}},
        {QDate(2025, 3, 20), {1403, 12, 30}},
        {QDate(2021, 3, 20), {1399, 12, 30}},
        {QDate(2004, 3, 20), {1383, 1, 1}},
        {QDate(1979, 2, 11), {1357, 11, 22}},
        {QDate(2024, 9, 22), {1403, 7, 1}},
        {QDate(2024, 9, 21), {1403, 6, 31}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gregorian.toString(Qt::ISODate).toStdString());
        EXPECT_EQ(SolarHijri::fromGregorian(c.gregorian.year(), c.gregorian.month(), c.gregorian.day()), c.local);
        EXPECT_EQ(SolarHijri::toGregorian(c.local.year, c.local.month, c.local.day), c.gregorian);
    }
    EXPECT_EQ(SolarHijriTestAccess::g2d(2000, 1, 1), 2451545);
}

TEST(SolarHijri, LeapYearsLengthenTheLastMonth)
{
    // The gap between leap years is not constant: 1395, 1399 and 1403 are four years apart, but
    // the next is 1408, five years on. A rule of every fourth year would pick 1407, which is in
    // the false list below.
    for (int year : {1395, 1399, 1403, 1408}) {
        EXPECT_TRUE(SolarHijri::isLeap(year)) << year;
    }
    for (int year : {1400, 1402, 1404, 1407}) {
        EXPECT_FALSE(SolarHijri::isLeap(year)) << year;
    }
    // Day 30 of month 12 exists in a leap year such as 1403 and not in 1404, where the month ends
    // at 29.
    EXPECT_TRUE(SolarHijri::isValid(1403, 12, 30));
    EXPECT_FALSE(SolarHijri::isValid(1404, 12, 30));
    EXPECT_EQ(SolarHijri::monthLength(1404, 6), 31);
    EXPECT_EQ(SolarHijri::monthLength(1404, 7), 30);
    EXPECT_EQ(SolarHijri::monthLength(1404, 12), 29);
    // Every entry breaks a single bound: month below 1 or above 12, day 31 in a month of 30, day
    // 0, and the years just outside the range from -61 to 3177.
    for (const LocalDate &bad : {LocalDate{1404, 0, 1}, LocalDate{1404, 13, 1}, LocalDate{1404, 7, 31},
                                 LocalDate{1404, 1, 0}, LocalDate{-62, 1, 1}, LocalDate{3178, 1, 1}}) {
        EXPECT_FALSE(SolarHijri::isValid(bad.year, bad.month, bad.day)) << ::testing::PrintToString(bad);
    }
}

// A round trip cannot see an error that both directions share, such as a constant shift. The known
// dates above cover that, while this walk covers the days between them.
TEST(SolarHijri, EveryGregorianDayFrom1900To2100RoundTrips)
{
    for (QDate day(1900, 1, 1); day <= QDate(2100, 12, 31); day = day.addDays(1)) {
        const LocalDate local = SolarHijri::fromGregorian(day.year(), day.month(), day.day());
        // ASSERT ends the test at the first bad day; an EXPECT here could report tens of thousands
        // of failures for one mistake.
        ASSERT_TRUE(SolarHijri::isValid(local.year, local.month, local.day)) << ::testing::PrintToString(day);
        ASSERT_EQ(SolarHijri::toGregorian(local.year, local.month, local.day), day);
    }
}

TEST(SolarHijri, YearsOutsideTheBreakTableRaiseTheRangeError)
{
    using wendl::test::expectError;
    expectError<wendl::ArgumentError>([] { SolarHijri::toGregorian(-62, 1, 1); },
                                      QStringLiteral("jy out of range -61 to 3177: -62"));
    expectError<wendl::ArgumentError>([] { SolarHijri::isLeap(3178); },
                                      QStringLiteral("jy out of range -61 to 3177: 3178"));
    // The first and last years of the range are accepted themselves. Day 29 is used in month 12
    // because it exists whether or not 3177 is a leap year.
    EXPECT_NO_THROW(SolarHijri::toGregorian(-61, 1, 1));
    EXPECT_NO_THROW(SolarHijri::toGregorian(3177, 12, 29));
}

TEST(LocalBirthCalendar, IsChosenByTheLanguageWithAfghanMonthNamesForAfghanistan)
{
    EXPECT_EQ(calendarOf("fa-AF").monthNames().first(), QStringLiteral("حمل"));
    EXPECT_EQ(calendarOf("fa-AF").monthNames().size(), 12);
    EXPECT_EQ(calendarOf("fa-IR").monthNames().first(), QStringLiteral("فروردین"));
    EXPECT_EQ(calendarOf("fa").monthNames().first(), QStringLiteral("فروردین"));
    EXPECT_EQ(calendarOf("fa").kind(), LocalCalendarKind::solarHijri);
    EXPECT_EQ(calendarOf("th-TH").kind(), LocalCalendarKind::buddhist);
    EXPECT_EQ(calendarOf("th-TH").eraSuffix(), QStringLiteral("พ.ศ."));
    EXPECT_FALSE(calendarOf("fa").eraSuffix().has_value());
    // The region alone does not choose a calendar: ur-AF has none although fa-AF has one. The
    // result is then an empty optional, which is why calendarOf is not used here.
    for (const char *tag : {"en", "en-US", "ar", "ps", "ur-AF"}) {
        EXPECT_FALSE(LocalBirthCalendar::of(*AppLocale::parse(QString::fromLatin1(tag))).has_value()) << tag;
    }
}

TEST(LocalBirthCalendar, BuddhistDatesAreGregorianDatesWith543AddedToTheYear)
{
    const LocalBirthCalendar thai = calendarOf("th");
    EXPECT_EQ(thai.fromGregorian(QDate(2025, 1, 15)), (LocalDate{2568, 1, 15}));
    // The leap day is judged by the Gregorian year: 2567 - 543 = 2024 has a 29 February. The year
    // 2568 is itself divisible by four but stands for 2025, so its 29 February is refused below.
    EXPECT_EQ(thai.toGregorian(2567, 2, 29), QDate(2024, 2, 29));
    EXPECT_EQ(thai.toGregorian(2568, 1, 15), QDate(2025, 1, 15));
    EXPECT_EQ(thai.toGregorian(2568, 2, 29), std::nullopt);
    EXPECT_EQ(thai.toGregorian(2568, 4, 31), std::nullopt);
    EXPECT_EQ(thai.toGregorian(2568, 13, 1), std::nullopt);
    EXPECT_EQ(thai.toGregorian(2568, 1, 0), std::nullopt);
}

TEST(LocalBirthCalendar, SolarHijriToGregorianRefusesWhatIsNotADate)
{
    // Unlike SolarHijri::toGregorian, which throws for a year outside its table, this method
    // answers every refused date with an empty optional.
    const LocalBirthCalendar persian = calendarOf("fa");
    EXPECT_EQ(persian.toGregorian(1383, 1, 1), QDate(2004, 3, 20));
    EXPECT_EQ(persian.toGregorian(1404, 12, 30), std::nullopt);
    EXPECT_EQ(persian.toGregorian(1404, 0, 1), std::nullopt);
    EXPECT_EQ(persian.toGregorian(1404, 1, -1), std::nullopt);
    // Out of the break table: no date, and no range error from the page's input.
    EXPECT_EQ(persian.toGregorian(5000, 1, 1), std::nullopt);
}

TEST(LocalBirthCalendar, FormatsDayMonthEraAndYearInTheCalendarsDigits)
{
    // Thai puts the era before the year and keeps ASCII digits. The Persian formats have no era,
    // and both the day and the year take Persian digits.
    EXPECT_EQ(calendarOf("th").format(QDate(2025, 1, 15)), QStringLiteral("15 มกราคม พ.ศ. 2568"));
    EXPECT_EQ(calendarOf("fa-IR").format(QDate(2025, 3, 21)), QStringLiteral("۱ فروردین ۱۴۰۴"));
    EXPECT_EQ(calendarOf("fa-AF").format(QDate(2025, 3, 20)), QStringLiteral("۳۰ حوت ۱۴۰۳"));
    EXPECT_EQ(calendarOf("fa").digits(1382), QStringLiteral("۱۳۸۲"));
    EXPECT_EQ(calendarOf("th").digits(1382), QStringLiteral("1382"));
}

TEST(LocalNumbers, ParsesDigitsOfFourScriptsAndNothingElse)
{
    // Blanks around a number are dropped but one inside it is refused, as are signs and
    // separators. Scripts may be mixed within one number. Six digits are still accepted, 999999
    // being the largest value, while seven are refused.
    const struct {
        QString text;
        std::optional<int> value;
    } cases[] = {
        {QStringLiteral("۱۳۸۲"), 1382},
        {QStringLiteral("١٣٨٢"), 1382},
        {QStringLiteral("๒๕๖๘"), 2568},
        {QStringLiteral(" 42 "), 42},
        {QStringLiteral("1۳٨๒"), 1382},
        {QStringLiteral("999999"), 999999},
        {QStringLiteral("007"), 7},
        {QStringLiteral("1 2"), std::nullopt},
        {QStringLiteral("-5"), std::nullopt},
        {QStringLiteral("+5"), std::nullopt},
        {QStringLiteral("1,382"), std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QStringLiteral("1234567"), std::nullopt},
        // Devanagari digits are not among the four scripts.
        {QStringLiteral("१२"), std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parseLocalNumber(c.text), c.value) << c.text.toStdString();
    }
    EXPECT_EQ(toPersianDigits(QStringLiteral("1403")), QStringLiteral("۱۴۰۳"));
    // Characters that are not digits pass through unchanged.
    EXPECT_EQ(toPersianDigits(QStringLiteral("a9/0")), QStringLiteral("a۹/۰"));
}

} // namespace
} // namespace wendloper

// Number and date formatting, with the data added for Malagasy and Shahmukhi Punjabi.
#include "controller/locale_resolution.h"
#include "l10n/locale_format.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

// The shared date is a Wednesday with values that cannot be confused: 31 cannot be a month, and 14
// hours tells a 24-hour pattern from a 12-hour one.
class LocaleFormatTest : public ::testing::Test {
protected:
    // Runs before every test, so each can be run alone; the call therefore has to bear being
    // repeated within one process.
    void SetUp() override { ensureFallbackFormatting(); }
    const QDateTime date{QDate(2024, 1, 31), QTime(14, 5, 9), QTimeZone::utc()};
};

TEST_F(LocaleFormatTest, AddedLocalesFormatWithTheirOwnPatternsAndSymbols)
{
    // The skeleton letter j takes the hour cycle from the locale, hence 2 PM for pa_Arab. The
    // narrow space before PM is written as an escape because it looks like an ordinary blank.
    const struct {
        const char *skeleton;
        const char *locale;
        QString expected;
    } cases[] = {
        {"yMd", "mg", QStringLiteral("2024-01-31")},
        {"yMMMMd", "mg", QStringLiteral("31 Janoary 2024")},
        {"yMMMEd", "mg", QStringLiteral("Alar 31 Jan 2024")},
        {"MMMMEEEEd", "mg", QStringLiteral("Alarobia 31 Janoary")},
        {"Hm", "mg", QStringLiteral("14:05")},
        {"yQQQQ", "mg", QStringLiteral("Telovolana voalohany 2024")},
        {"yMd", "pa_Arab", QStringLiteral("31/1/2024")},
        {"yMMMMEEEEd", "pa_Arab", QStringLiteral("بدھ، 31 جنوری، 2024")},
        {"jm", "pa_Arab", QStringLiteral("2:05 PM")},
        {"j", "pa_Arab", QStringLiteral("2\u202FPM")},
        {"LLLL", "pa_Arab", QStringLiteral("جنوری")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.skeleton);
        EXPECT_EQ(LocaleFormat::formatDate(QString::fromLatin1(c.skeleton), QString::fromLatin1(c.locale), date),
                  c.expected);
    }
    // Zero is a real answer, so a caller has to compare with -1, the result for fr, and not test
    // for zero.
    EXPECT_EQ(LocaleFormat::firstDayOfWeek(QStringLiteral("mg")), 0);
    EXPECT_EQ(LocaleFormat::firstDayOfWeek(QStringLiteral("pa_Arab")), 6);
    EXPECT_EQ(LocaleFormat::firstDayOfWeek(QStringLiteral("fr")), -1);
}

TEST_F(LocaleFormatTest, NumbersUseTheDigitsAndGroupingOfEachLocale)
{
    // The fraction .5 is exact in binary, so one decimal place involves no rounding. Hindi and
    // Bengali group three digits and then pairs: 12,34,567.
    const struct {
        const char *locale;
        QString expected;
    } cases[] = {
        {"en", QStringLiteral("1,234,567.5")},
        {"ar", QStringLiteral("1,234,567.5")},
        {"mg", QStringLiteral("1,234,567.5")},
        {"pa_Arab", QStringLiteral("1,234,567.5")},
        {"de", QStringLiteral("1.234.567,5")},
        {"hi", QStringLiteral("12,34,567.5")},
        {"bn", QStringLiteral("১২,৩৪,৫৬৭.৫")},
        {"fa", QStringLiteral("۱٬۲۳۴٬۵۶۷٫۵")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(LocaleFormat::formatDecimal(1234567.5, QString::fromLatin1(c.locale), 1), c.expected);
    }
}

TEST_F(LocaleFormatTest, OtherLocalesUseTheFormattersOwnPatterns)
{
    EXPECT_EQ(LocaleFormat::formatDate(QStringLiteral("yMd"), QStringLiteral("en"), date), u"1/31/2024");
    EXPECT_EQ(LocaleFormat::formatDate(QStringLiteral("yMd"), QStringLiteral("de"), date), u"31.1.2024");
    // Arabic dates keep ASCII digits like its numbers.
    EXPECT_TRUE(LocaleFormat::formatDate(QStringLiteral("yMd"), QStringLiteral("ar"), date).contains(u"2024"));
}

TEST_F(LocaleFormatTest, EachTimeIsFormattedInItsOwnZoneWhateverZoneCameBefore)
{
    // One instant seen in three zones: Tokyo is nine hours ahead, giving 21:00, and New York in
    // January five behind, giving 07:00. The named zones must exist in the system's time zone
    // data.
    const QDateTime noon(QDate(2024, 1, 31), QTime(12, 0), QTimeZone::utc());
    const QDateTime tokyo = noon.toTimeZone(QTimeZone("Asia/Tokyo"));
    const QDateTime newYork = noon.toTimeZone(QTimeZone("America/New_York"));
    // The same format, its zone changing back and forth.
    for (int round = 0; round < 2; ++round) {
        // The repeated Tokyo call covers an unchanged zone, and the next two a changed one. A zone
        // left over from the call before would show 21:00 for New York. The second round adds the
        // step from UTC back to Tokyo.
        EXPECT_EQ(LocaleFormat::formatDate(QStringLiteral("Hm"), QStringLiteral("de"), tokyo), u"21:00");
        EXPECT_EQ(LocaleFormat::formatDate(QStringLiteral("Hm"), QStringLiteral("de"), tokyo), u"21:00");
        EXPECT_EQ(LocaleFormat::formatDate(QStringLiteral("Hm"), QStringLiteral("de"), newYork), u"07:00");
        EXPECT_EQ(LocaleFormat::formatDate(QStringLiteral("Hm"), QStringLiteral("de"), noon), u"12:00");
    }
}

} // namespace
} // namespace wendloper

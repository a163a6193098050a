// The typed-date parser of the birth-date picker over ICU's compact dates in several locales.
#include "l10n/birth_date_calendar_delegate.h"

#include "controller/locale_resolution.h"
#include "controller/toolkit_translations.h"
#include "l10n/generated/app_localizations.h"

#include "support/printers.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

std::optional<QDate> parse(const char *locale, const QString &text)
{
    // Each call builds its own delegate and toolkit texts, so no case depends on the one before
    // it. A refused text comes back as nullopt.
    return BirthDateCalendarDelegate().parseCompactDate(text, IcuToolkitDateTexts(QString::fromLatin1(locale)));
}

// A toolkit whose compact dates name the month in words: no field order can be read from them.
class WordyDateTexts : public ToolkitDateTexts {
public:
    QString formatCompactDate(const QDate &date) const override
    {
        // Gives "3 Feb 2001" for 3 February 2001. The month has no digits, whatever the date, and
        // so the delegate finds no place for it among the fields.
        return QStringLiteral("%1 Feb %2").arg(date.day()).arg(date.year());
    }
    // Succeeds for any text, yet examples() must still answer nullopt: it is the written form that
    // lacks an order.
    std::optional<QDate> parseCompactDate(const QString &) const override { return QDate(2001, 2, 3); }
    QString formatDecimal(int number) const override { return QString::number(number); }
};

class BirthDateCalendarDelegateTest : public ::testing::Test {
protected:
    // Runs before each test body, ahead of the first toolkit texts that the body builds.
    void SetUp() override { ensureFallbackFormatting(); }
};

// Day 3, month 2 and year 2001 all differ, so the digits show the order: 02032001 is month first,
// 03022001 day first, 20010203 year first. Fields are padded to eight digits without separators.
TEST_F(BirthDateCalendarDelegateTest, TheExampleIsTheSampleDateInTheLocalesOrderAndDigits)
{
    const struct {
        const char *locale;
        QString example;
    } cases[] = {
        {"en", QStringLiteral("02032001")},
        {"de", QStringLiteral("03022001")},
        {"ja", QStringLiteral("20010203")},
        {"ko", QStringLiteral("20010203")},
        {"fa", QStringLiteral("۲۰۰۱۰۲۰۳")},
        {"ne", QStringLiteral("२००१०२०३")},
        {"ar", QStringLiteral("03022001")},
        {"th", QStringLiteral("03022001")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(BirthDateCalendarDelegate().examples(IcuToolkitDateTexts(QString::fromLatin1(c.locale))), c.example)
            << c.locale;
    }
    EXPECT_EQ(BirthDateCalendarDelegate().examples(WordyDateTexts()), std::nullopt);
}

TEST_F(BirthDateCalendarDelegateTest, MonthDayYearLocaleReadsEightDigitsAndRefusesShortYears)
{
    // Year-first ISO dates are read beside the locale's own order. 02292000 is a date but 02291900
    // is not, as 1900 was no leap year; 13/02/2001 is refused and not reread day first; 0203201
    // has seven digits, which fit no split into fields.
    const struct {
        QString text;
        std::optional<QDate> date;
    } cases[] = {
        {QStringLiteral("02032001"), QDate(2001, 2, 3)},
        {QStringLiteral("2/3/2001"), QDate(2001, 2, 3)},
        {QStringLiteral(" 02/03/2001 "), QDate(2001, 2, 3)},
        {QStringLiteral("2.3.2001"), QDate(2001, 2, 3)},
        {QStringLiteral("2 3 2001"), QDate(2001, 2, 3)},
        {QStringLiteral("2001-02-03"), QDate(2001, 2, 3)},
        {QStringLiteral("2001-2-3"), QDate(2001, 2, 3)},
        {QStringLiteral("02292000"), QDate(2000, 2, 29)},
        {QStringLiteral("2/3/01"), std::nullopt},
        {QStringLiteral("2/3/2001/4"), std::nullopt},
        {QStringLiteral("02291900"), std::nullopt},
        {QStringLiteral("13/02/2001"), std::nullopt},
        {QStringLiteral("2/3/0000"), std::nullopt},
        {QStringLiteral("0203201"), std::nullopt},
        {QStringLiteral("Feb 3 2001"), std::nullopt},
        {QStringLiteral("2/+3/2001"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse("en", c.text), c.date) << c.text.toStdString();
    }
    // No text at all is refused in the same way as an empty one.
    EXPECT_EQ(BirthDateCalendarDelegate().parseCompactDate(std::nullopt, IcuToolkitDateTexts(QStringLiteral("en"))),
              std::nullopt);
}

TEST_F(BirthDateCalendarDelegateTest, LocalDigitsAndDirectionalMarksAreRead)
{
    EXPECT_EQ(parse("fa", QStringLiteral("۲۰۰۱/۲/۳")), QDate(2001, 2, 3));
    // These are the Arabic-Indic digits (U+0660 on), not the Persian ones (U+06F0 on); the Persian
    // locale reads both.
    EXPECT_EQ(parse("fa", QStringLiteral("٢٠٠١/٠٢/٠٣")), QDate(2001, 2, 3));
    EXPECT_EQ(parse("fa", QStringLiteral("۲۰۰۱۰۲۰۳")), QDate(2001, 2, 3));
    EXPECT_EQ(parse("ne", QStringLiteral("२००१-०२-०३")), QDate(2001, 2, 3));
    EXPECT_EQ(parse("my", QStringLiteral("၃/၂/၂၀၀၁")), QDate(2001, 2, 3));
    // A right-to-left mark stands before each separator and must not count as part of a field.
    EXPECT_EQ(parse("ar", QStringLiteral("3\u200F/2\u200F/2001")), QDate(2001, 2, 3));
    EXPECT_EQ(parse("th", QStringLiteral("๓/๒/๒๐๐๑")), QDate(2001, 2, 3));
    // The Thai and Persian pickers are Gregorian: no Buddhist or Solar Hijri year is read.
    EXPECT_EQ(parse("th", QStringLiteral("3/2/2544")), QDate(2544, 2, 3));
    // The toolkit's own form leaves day and month unpadded, unlike the eight digits of the
    // example.
    EXPECT_EQ(IcuToolkitDateTexts(QStringLiteral("fa")).formatCompactDate(QDate(2001, 2, 3)), QStringLiteral("۲۰۰۱/۲/۳"));
}

TEST_F(BirthDateCalendarDelegateTest, EveryLocaleWithAnOrderReadsIsoDatesItsOwnAndRefusesImpossibleOnes)
{
    int ordered = 0;
    for (const AppLocale &locale : AppLocalizations::supportedLocales()) {
        const QString name = ToolkitTranslations::toolkitLocale(locale).name();
        SCOPED_TRACE(name.toStdString());
        const IcuToolkitDateTexts texts(name);
        const BirthDateCalendarDelegate delegate;
        const std::optional<QString> example = delegate.examples(texts);
        if (!example) {
            // Without an order even an ISO date is refused, although its own order is plain.
            EXPECT_EQ(delegate.parseCompactDate(QStringLiteral("2001-02-03"), texts), std::nullopt);
            continue;
        }
        ++ordered;
        EXPECT_EQ(delegate.parseCompactDate(*example, texts), QDate(2001, 2, 3));
        EXPECT_EQ(delegate.parseCompactDate(QStringLiteral("2001-02-03"), texts), QDate(2001, 2, 3));
        // 24 cannot be a month, so a swap of day and month cannot pass as some other date.
        EXPECT_EQ(delegate.parseCompactDate(texts.formatCompactDate(QDate(1987, 12, 24)), texts), QDate(1987, 12, 24));
        // Impossible in either order: there is no month 31, and February has no day 31.
        EXPECT_EQ(delegate.parseCompactDate(QStringLiteral("31/02/2001"), texts), std::nullopt);
        EXPECT_EQ(delegate.parseCompactDate(QStringLiteral("2001-02-31"), texts), std::nullopt);
    }
    // Locales without an order leave the loop early, so this floor keeps the test from passing
    // with hardly any date parsed.
    EXPECT_GE(ordered, 40);
}

} // namespace
} // namespace wendloper

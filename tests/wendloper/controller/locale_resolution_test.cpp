// Which of the 45 locales a user gets, the toolkit fallbacks and the catalogue for texts built
// outside a screen.
#include "controller/locale_controller.h"
#include "controller/locale_resolution.h"
#include "controller/toolkit_translations.h"
#include "l10n/generated/app_localizations.h"

#include "core/errors.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

// The result keeps the order of `tags`, which the resolution reads as the user's order of
// preference. Each parse result is dereferenced unchecked, so pass only tags that parse; "" and
// "1-US" do not.
QList<AppLocale> locales(std::initializer_list<const char *> tags)
{
    QList<AppLocale> list;
    for (const char *tag : tags) {
        list.append(*AppLocale::parse(QString::fromLatin1(tag)));
    }
    return list;
}

// Resolves against the app's full supported list and returns the name, in which subtags are joined
// by underscores. A wish is written "pa-PK", but the answer to compare with is "pa_Arab".
QString resolve(std::initializer_list<const char *> tags)
{
    return resolveAppLocale(locales(tags), AppLocalizations::supportedLocales()).name();
}

TEST(LocaleResolution, PreferredListsResolveToTheExpectedSupportedLocale)
{
    // The rows run from an exact match through a language match and a country match down to
    // English. For example, "xx-BR" has no known language, so its country finds "pt_BR", while
    // "xx-ZZ" matches nothing and gives "en". With "de-AT" second, a later "fr" still wins because
    // it matches exactly, but "fr-CA" does not, being only a language match like "de-AT".
    const struct {
        std::initializer_list<const char *> preferred;
        const char *expected;
    } cases[] = {
        {{"pa-PK"}, "pa_Arab"},
        {{"pa-IN"}, "pa"},
        {{"pa"}, "pa"},
        {{"pa-Arab"}, "pa_Arab"},
        {{"tl-PH"}, "fil"},
        {{"no"}, "nb"},
        {{"nn-NO"}, "nb"},
        {{"iw-IL"}, "he"},
        {{"in"}, "id"},
        {{"mo"}, "ro"},
        {{"pt-PT"}, "pt"},
        {{"pt-BR"}, "pt_BR"},
        {{"zh-Hant-TW"}, "zh_TW"},
        {{"zh-HK"}, "zh_CN"},
        {{"zh"}, "zh"},
        {{"xx-BR"}, "pt_BR"},
        {{"xx-ZZ"}, "en"},
        {{"xx"}, "en"},
        {{"fr-CA", "de-DE"}, "fr"},
        // The second locale has the same language: it may still match more closely.
        {{"pt-PT", "pt-BR"}, "pt_BR"},
        // A language-only match of an earlier locale wins over a later locale's country match.
        {{"xx-BR", "de-AT", "fr-CA"}, "de"},
        {{"xx-BR", "de-AT", "fr"}, "fr"},
        {{"en-GB"}, "en"},
        {{"de_DE.UTF-8"}, "de"},
        {{"mg-MG"}, "mg"},
    };
    for (const auto &c : cases) {
        QStringList shown;
        for (const char *tag : c.preferred) {
            shown.append(QString::fromLatin1(tag));
        }
        // A failing row would otherwise show only the two names compared; the trace adds the
        // preferred list it came from.
        SCOPED_TRACE(shown.join(u',').toStdString());
        EXPECT_EQ(resolve(c.preferred), QString::fromLatin1(c.expected));
    }
    // No list at all and an empty list are separate inputs, and both must end at English.
    EXPECT_EQ(resolveAppLocale(std::nullopt, AppLocalizations::supportedLocales()).name(), u"en");
    EXPECT_EQ(resolve({}), u"en");
}

TEST(LocaleResolution, AliasesApplyOnlyWhenTheirTargetIsSupportedAndTheirSourceIsNot)
{
    // With "tl" itself supported, Tagalog stays Tagalog.
    const QList<AppLocale> supported = locales({"en", "fil", "tl"});
    // The alias from "tl" to "fil" would also have a supported target here, so only the check on
    // the source keeps it from applying.
    EXPECT_EQ(resolveAppLocale(locales({"tl-PH"}), supported).name(), u"tl");
    // Without a Shahmukhi candidate, pa-PK is plain Punjabi.
    EXPECT_EQ(resolveAppLocale(locales({"pa-PK"}), locales({"en", "pa"})).name(), u"pa");
    // English is always the first candidate, wherever the list puts it.
    EXPECT_EQ(resolveAppLocale(locales({"xx"}), locales({"de", "en"})).name(), u"en");
}

TEST(LocaleResolution, CodesAreComparedInCanonicalForm)
{
    // One input covers three rules: an underscore separates like a hyphen, letter case is ignored,
    // and the deprecated codes iw and ZR become he and CD.
    const AppLocale deprecated = *AppLocale::parse(u"IW_zr");
    EXPECT_EQ(deprecated.languageCode, u"he");
    EXPECT_EQ(deprecated.countryCode, u"CD");
    EXPECT_EQ(AppLocale::parse(u"zh-hant-tw")->name(), u"zh_Hant_TW");
    // A region may also be three digits. 419 must land in the country code rather than be dropped
    // or refused.
    EXPECT_EQ(AppLocale::parse(u"es-419")->countryCode, u"419");
    // Input without a valid language gives no value instead of an exception, so a caller with
    // unchecked text has to test the result before using it.
    EXPECT_FALSE(AppLocale::parse(u"").has_value());
    EXPECT_FALSE(AppLocale::parse(u"1-US").has_value());
}

TEST(LocaleResolution, SupportedLocalesAreTheFortyFiveInTheirDeclaredOrder)
{
    const QList<AppLocale> &supported = AppLocalizations::supportedLocales();
    // An assertion that stops the test, because the fixed indexes 27 and 30 below would reach past
    // the end of a shorter list.
    ASSERT_EQ(supported.size(), 45);
    EXPECT_EQ(supported.first().name(), u"ar");
    EXPECT_EQ(supported[27].name(), u"pa_Arab");
    EXPECT_EQ(supported[30].name(), u"pt_BR");
    EXPECT_EQ(supported.last().name(), u"zh");
    for (const AppLocale &locale : supported) {
        SCOPED_TRACE(locale.name().toStdString());
        // Each supported locale must resolve to exactly itself, script and country included. An
        // entry that an earlier one or an alias shadowed could never be chosen by a user.
        EXPECT_EQ(resolveAppLocale(QList<AppLocale>{locale}, supported), locale);
        // A locale added to the list without a catalogue would resolve well and then throw when
        // its texts are looked up.
        EXPECT_NO_THROW(lookupAppLocalizations(locale));
    }
}

TEST(LocaleResolution, CataloguesFollowScriptAndCountryVariants)
{
    // The lookup drops what it has no variant for: "pa-Arab-PK" loses its country and keeps the
    // script, "pt-PT" falls to "pt", and "ar-EG" to "ar".
    const struct {
        const char *locale;
        const char *catalogue;
    } cases[] = {
        {"pa-Arab-PK", "pa_Arab"}, {"pa", "pa"},     {"pt-BR", "pt_BR"}, {"pt-PT", "pt"},
        {"zh-CN", "zh_CN"},        {"zh-TW", "zh_TW"}, {"zh", "zh"},     {"ar-EG", "ar"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(lookupAppLocalizations(*AppLocale::parse(QString::fromLatin1(c.locale)))->localeName(),
                  QString::fromLatin1(c.catalogue));
    }
    // Written out instead of using a throw macro because the message is checked too. Only its
    // beginning is compared, up to the quoted locale name, which must show language and country as
    // "xx_YY".
    try {
        lookupAppLocalizations(AppLocale(u"xx", {}, u"YY"));
        ADD_FAILURE() << "an unsupported language must be refused";
    } catch (const wendl::ArgumentError &error) {
        EXPECT_TRUE(error.message().startsWith(
            QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"xx_YY\". This is likely")));
    }
}

TEST(LocaleResolution, SystemLocalizationsFollowTheGivenLocaleOrThePlatformList)
{
    // The catalogue for a given QLocale is found from its language, script and country, so Arabic
    // for Egypt reaches "ar", while Punjabi needs its Arabic script to reach "pa_Arab".
    EXPECT_EQ(systemLocalizations(std::optional<QLocale>(QLocale(QLocale::Arabic, QLocale::Egypt)))->localeName(), u"ar");
    EXPECT_EQ(systemLocalizations(std::optional<QLocale>(QLocale(QLocale::Punjabi, QLocale::ArabicScript, QLocale::Pakistan)))
                  ->localeName(),
              u"pa_Arab");
    EXPECT_EQ(systemLocalizations(std::optional<QLocale>(QLocale(QLocale::Chinese, QLocale::Taiwan)))->localeName(),
              u"zh_TW");
    // The UI not yet mounted: AppUi::locale() is none, and the platform's list decides.
    const QString expected = resolveAppLocale(platformPreferredLocales(), AppLocalizations::supportedLocales()).name();
    // The expected name is worked out from the same platform list, so the test holds whatever
    // language the machine running it uses.
    EXPECT_EQ(systemLocalizations(std::optional<QLocale>())->localeName(),
              lookupAppLocalizations(*AppLocale::parse(expected))->localeName());
    // Compares a real text, since a catalogue could carry the right locale name and still hold
    // another language's strings.
    EXPECT_EQ(systemLocalizations(std::optional<QLocale>(QLocale(QLocale::Arabic)))->appearanceTitle(), u"المظهر");
}

TEST(ToolkitFallbacks, MalagasyAndShahmukhiBorrowTheToolkitTextsOfFrenchAndUrdu)
{
    EXPECT_EQ(systemFallbackLocale(AppLocale(u"mg"))->name(), u"fr");
    EXPECT_EQ(systemFallbackLocale(AppLocale(u"pa", u"Arab"))->name(), u"ur");
    // The country makes no difference to the fallback; language and script decide it.
    EXPECT_EQ(systemFallbackLocale(AppLocale(u"pa", u"Arab", u"PK"))->name(), u"ur");
    for (const AppLocale &locale : AppLocalizations::supportedLocales()) {
        if (locale.languageCode != u"mg" && locale.scriptCode != u"Arab") {
            EXPECT_FALSE(systemFallbackLocale(locale).has_value()) << locale.name().toStdString();
        }
    }

    ToolkitTranslations toolkit;
    // After a successful load the toolkit's own strings translate application-wide, which the next
    // line reads through QCoreApplication. The test stops here if the translation package is not
    // installed, as the French text could not appear.
    ASSERT_TRUE(toolkit.load(AppLocale(u"mg"))) << "Qt's French translations are missing (qt6-translations-l10n)";
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), u"Annuler");
    // Qt ships no Urdu texts: the toolkit's own English ones show.
    EXPECT_FALSE(toolkit.load(AppLocale(u"pa", u"Arab")));
    // The French loaded above must be gone even though the second load returned false. Without a
    // translation, translate() returns its source text, here "Cancel".
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), u"Cancel");
}

TEST(ToolkitFallbacks, ReadingDirectionFollowsTheToolkitLocale)
{
    LocaleController controller;
    const struct {
        const char *locale;
        bool rightToLeft;
    } cases[] = {{"ar", true}, {"pa-Arab", true}, {"pa", false}, {"ur", true}, {"he", true},
                 {"fa", true}, {"mg", false},     {"en", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        // One controller goes through all the rows, so the direction has to be worked out again on
        // each change, in both directions: "pa-Arab" to "pa" turns it off and "ur" turns it on
        // again.
        controller.setLocale(*AppLocale::parse(QString::fromLatin1(c.locale)));
        EXPECT_EQ(controller.rightToLeft(), c.rightToLeft);
    }
    controller.setLocale(AppLocale(u"en"));
}

} // namespace
} // namespace wendloper

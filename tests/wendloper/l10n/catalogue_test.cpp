// The generated catalogue: lookup and delegate, plural selection, numbers, the English texts,
// the regional variants, the peerAge callable and the QML surface.
#include "l10n/generated/app_localizations.h"
#include "l10n/generated/app_localizations_keys.h"
#include "l10n/generated/app_localizations_locales.h"
#include "l10n/plural_engine.h"

#include "controller/locale_controller.h"

#include "support/expect_error.h"
#include "support/printers.h"

#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

using namespace wendloper;
using l10n::PluralForm;

namespace {

// Checks what the generated catalogues answer, from the choice of a class to the words QML reads.
// The helper turns Latin-1 codes into QStrings and calls lookupAppLocalizations, so tests using it
// also pass through code mapping and the fallback from variant to base language. Other tests reach
// the same texts by full name through l10n::createCatalogue, through the shared delegate, through
// a LocaleController and through the Localization object in QML. Where a controller is used, the
// locale is set before a callable is taken, because the callable stays with the catalogue it came
// from.
std::shared_ptr<const AppLocalizations> catalogue(const char *language, const char *script = "",
                                                  const char *country = "")
{
    return lookupAppLocalizations(QString::fromLatin1(language), QString::fromLatin1(script),
                                  QString::fromLatin1(country));
}

// The two constants enclose the locale name in the error message, so their wording and both
// quotation marks are compared exactly. For xx_YY the message has to begin with prefix, "xx_YY"
// and middle; what follows is checked by shape only.
const QString unsupportedPrefix =
    QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"");
const QString unsupportedMiddle =
    QStringLiteral("\". This is likely an issue with the localizations generation tool.");

// Old codes are mapped before a class is chosen: in gives id, iw gives he, mo gives ro. A variant
// then needs its deciding code. Script Arab selects pa_Arab whatever the country, while PK alone
// stays at pa. For Chinese the country decides: CN and TW have classes, but HK, or Hant without a
// country, falls back to zh. A country without a variant, as in de with CH, is dropped.
TEST(LookupAppLocalizations, ChoosesTheClassByCurrentCodesVariantsFirst)
{
    struct Case {
        const char *language;
        const char *script;
        const char *country;
        const char *localeName;
    };
    const Case cases[] = {
        {"in", "", "", "id"},           {"iw", "", "", "he"},          {"mo", "", "", "ro"},
        {"pa", "Arab", "IN", "pa_Arab"}, {"pa", "Guru", "", "pa"},      {"pa", "", "PK", "pa"},
        {"pt", "", "PT", "pt"},         {"pt", "", "BR", "pt_BR"},     {"zh", "", "HK", "zh"},
        {"zh", "Hant", "", "zh"},       {"zh", "", "CN", "zh_CN"},     {"zh", "", "TW", "zh_TW"},
        {"zh", "Hant", "TW", "zh_TW"},  {"de", "", "CH", "de"},        {"fil", "", "PH", "fil"},
        {"ar", "", "EG", "ar"},         {"en", "", "", "en"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.language) + "_" + c.script + "_" + c.country);
        EXPECT_EQ(catalogue(c.language, c.script, c.country)->localeName(), QString::fromLatin1(c.localeName));
    }
    // localeName() is only a string, so the casts check that the matching class was really built.
    // The temporary shared_ptr lives until the comparison has finished, which keeps the pointer
    // from get() valid.
    EXPECT_NE(dynamic_cast<const l10n::AppLocalizationsPaArab *>(catalogue("pa", "Arab", "IN").get()), nullptr);
    EXPECT_NE(dynamic_cast<const l10n::AppLocalizationsZhCn *>(catalogue("zh", "", "CN").get()), nullptr);
    EXPECT_NE(dynamic_cast<const l10n::AppLocalizationsRo *>(catalogue("mo").get()), nullptr);
    // Both temporaries are alive during the comparison, so the second instance can't reuse the
    // address of the first and the inequality is meaningful.
    EXPECT_NE(catalogue("en").get(), catalogue("en").get()) << "a new instance per call";
}

// Codes are matched as given: "EN" fails on its case, and "pt_BR" fails because a whole locale
// name is not a language code. "tl" is refused although "fil" has a catalogue, so not every old
// code is mapped. Lookup and isSupported have to agree on each of these codes.
TEST(LookupAppLocalizations, RefusesLanguagesWithoutACatalogue)
{
    for (const char *language : {"ji", "tl", "EN", "xx", "pt_BR"}) {
        SCOPED_TRACE(language);
        EXPECT_THROW(catalogue(language), wendl::ArgumentError);
        EXPECT_FALSE(AppLocalizations::delegate().isSupported(QString::fromLatin1(language)));
    }
    // EXPECT_THROW would discard the message, so the exception is caught by hand. ADD_FAILURE is
    // needed because a call that returned normally would otherwise let the test pass.
    try {
        lookupAppLocalizations(AppLocale(u"xx", {}, u"YY"));
        ADD_FAILURE() << "xx_YY was accepted";
    } catch (const wendl::ArgumentError &error) {
        const QString message = error.message();
        EXPECT_TRUE(message.startsWith(unsupportedPrefix + QStringLiteral("xx_YY") + unsupportedMiddle)) << message.toStdString();
        // The 5 is the length of "xx_YY". The middle part already ends in a full stop, so the
        // single one counted in the rest belongs to the closing sentence, and the leading space
        // separates the two.
        const QString rest = message.mid(unsupportedPrefix.size() + 5 + unsupportedMiddle.size());
        EXPECT_TRUE(rest.startsWith(u' ') && rest.endsWith(u'.') && rest.count(u'.') == 1)
            << "one more sentence: " << rest.toStdString();
    }
}

TEST(AppLocalizationsDelegate, SupportsTheFortyOneLanguagesAndNeverReloads)
{
    const AppLocalizationsDelegate &delegate = AppLocalizations::delegate();
    // Comparing addresses shows that each call hands out the same delegate object, not an equal
    // copy.
    EXPECT_EQ(&delegate, &AppLocalizations::delegate());
    int supported = 0;
    for (const AppLocale &locale : AppLocalizations::supportedLocales()) {
        supported += delegate.isSupported(locale) ? 1 : 0;
        // Loading must return the variant itself: pa_Arab has to answer "pa_Arab", where a
        // fallback to the base language would answer "pa".
        EXPECT_EQ(delegate.load(locale)->localeName(), locale.name());
    }
    // The 41 languages plus the four variants pa_Arab, pt_BR, zh_CN and zh_TW give 45. Adding a
    // locale changes this number.
    EXPECT_EQ(supported, 45);
    for (const char *code : {"in", "iw", "mo", "fil", "zh"}) {
        EXPECT_TRUE(delegate.isSupported(QString::fromLatin1(code))) << code;
    }
    // AppLocale folds case before asking; the raw code is compared as given.
    EXPECT_TRUE(delegate.isSupported(*AppLocale::parse(u"EN")));
    EXPECT_FALSE(delegate.isSupported(u"EN"));
    EXPECT_FALSE(delegate.shouldReload(delegate));
}

TEST(PluralSelection, FollowsExactCountsThenTheLocalesCategories)
{
    // Supplying all six forms lets the category of the locale come through unchanged. The smaller
    // sets below show which form stands in when the wanted one is absent.
    const l10n::PluralForms six{PluralForm::zero, PluralForm::one, PluralForm::two,
                                PluralForm::few,  PluralForm::many, PluralForm::other};
    const l10n::PluralForms oneOther{PluralForm::one, PluralForm::other};
    const l10n::PluralForms otherOnly{PluralForm::other};
    struct Case {
        const char *label;
        const char *locale;
        qint64 count;
        // The forms the message has a text for. The result is taken from these: ru 25 is in the
        // category many, but becomes other when many is not supplied.
        l10n::PluralForms supplied;
        // The supplied forms whose text doesn't show the number. Such a form may answer its exact
        // count only, since "one device" would be wrong for 21.
        l10n::PluralForms countless;
        PluralForm expected;
    };
    // An exact count comes first: Japanese has no category one, yet ja 1 takes a supplied one,
    // while ja 21 takes other. The category follows: ru 21 is one, but pl 21 is many. A missing
    // form is then replaced: ar 2 without two takes few, and without few takes other. With a
    // countless one, fr 0 and ru 21 move to other although their category is one, and ru 1 keeps
    // it.
    const Case cases[] = {
        {"ar 0", "ar", 0, six, {}, PluralForm::zero},
        {"ar 1", "ar", 1, six, {}, PluralForm::one},
        {"ar 2", "ar", 2, six, {}, PluralForm::two},
        {"ar 3", "ar", 3, six, {}, PluralForm::few},
        {"ar 11", "ar", 11, six, {}, PluralForm::many},
        {"ar 100", "ar", 100, six, {}, PluralForm::other},
        {"ar 102", "ar", 102, six, {}, PluralForm::other},
        {"ar 103", "ar", 103, six, {}, PluralForm::few},
        {"ar 111", "ar", 111, six, {}, PluralForm::many},
        {"fil 4", "fil", 4, oneOther, {}, PluralForm::other},
        {"fil 6", "fil", 6, oneOther, {}, PluralForm::other},
        {"fil 9", "fil", 9, oneOther, {}, PluralForm::other},
        {"fil 14", "fil", 14, oneOther, {}, PluralForm::other},
        {"fil 0", "fil", 0, oneOther, {}, PluralForm::one},
        {"fil 10", "fil", 10, oneOther, {}, PluralForm::one},
        {"ja 1 supplied", "ja", 1, oneOther, {}, PluralForm::one},
        {"ja 1 not supplied", "ja", 1, otherOnly, {}, PluralForm::other},
        {"ja 21", "ja", 21, oneOther, {}, PluralForm::other},
        {"ru 21", "ru", 21, six, {}, PluralForm::one},
        {"ru 22", "ru", 22, six, {}, PluralForm::few},
        {"ru 11", "ru", 11, six, {}, PluralForm::many},
        {"ru 25", "ru", 25, six, {}, PluralForm::many},
        {"ru 111", "ru", 111, six, {}, PluralForm::many},
        {"ru 25 without many", "ru", 25, {PluralForm::one, PluralForm::few, PluralForm::other}, {}, PluralForm::other},
        {"ro 0", "ro", 0, {PluralForm::one, PluralForm::few, PluralForm::other}, {}, PluralForm::few},
        {"ro 101", "ro", 101, {PluralForm::one, PluralForm::few, PluralForm::other}, {}, PluralForm::few},
        {"ro 20", "ro", 20, {PluralForm::one, PluralForm::few, PluralForm::other}, {}, PluralForm::other},
        {"pl 21", "pl", 21, six, {}, PluralForm::many},
        {"pa_Arab 0", "pa_Arab", 0, oneOther, {}, PluralForm::one},
        {"pt 1000000", "pt", 1000000, six, {}, PluralForm::many},
        {"pt_BR 1000000 without many", "pt_BR", 1000000, oneOther, {}, PluralForm::other},
        {"ar 2 without two takes few", "ar", 2, {PluralForm::few, PluralForm::other}, {}, PluralForm::few},
        {"ar 2 without two or few", "ar", 2, otherOnly, {}, PluralForm::other},
        {"countless one, fr 0", "fr", 0, oneOther, {PluralForm::one}, PluralForm::other},
        {"countless one, pt 0", "pt", 0, oneOther, {PluralForm::one}, PluralForm::other},
        {"countless one, ru 21", "ru", 21, oneOther, {PluralForm::one}, PluralForm::other},
        {"countless one, ru 1", "ru", 1, oneOther, {PluralForm::one}, PluralForm::one},
        {"counted one, fr 0", "fr", 0, oneOther, {}, PluralForm::one},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(l10n::selectPluralForm(QString::fromLatin1(c.locale), c.count, c.supplied, c.countless),
                  c.expected);
    }
}

TEST(CatalogueNumbers, OnlyArrivalGroupReceivedFormatsInTheLocale)
{
    // The scope registers the number symbols of locales the formatter lacks (Urdu's for pa_Arab).
    const LocaleController scope;
    // Spanish and Georgian leave four digits ungrouped, hence "1500". French groups with the
    // narrow no-break space U+202F, and Arabic is expected with Western digits, unlike Persian,
    // Bengali, Burmese and Nepali.
    const std::pair<const char *, const char *> cases[] = {
        {"en", "1,500"}, {"bn", "১,৫০০"}, {"fa", "۱٬۵۰۰"}, {"fr", "1\u202F500"}, {"ar", "1,500"},
        {"pa_Arab", "1,500"}, {"my", "၁,၅၀၀"}, {"ne", "१,५००"}, {"es", "1500"}, {"ka", "1500"},
    };
    for (const auto &[name, digits] : cases) {
        SCOPED_TRACE(name);
        // The full name goes to createCatalogue because pa_Arab is a single name here; the helper
        // above would need it split into language and script.
        const QString text = l10n::createCatalogue(QString::fromLatin1(name))->arrivalGroupReceived(1500, 2000);
        EXPECT_TRUE(text.contains(QString::fromUtf8(digits))) << text.toStdString();
    }
    EXPECT_EQ(catalogue("en")->arrivalGroupReceived(1500, 2000), u"Received by 1,500 of 2,000");
    // Five digits show that the missing separator in "1500" comes from the grouping rule of the
    // locale: 12000 becomes "12.000" in Spanish and takes a no-break space in Georgian.
    EXPECT_TRUE(catalogue("es")->arrivalGroupReceived(1500, 12000).contains(u"12.000"));
    EXPECT_TRUE(catalogue("ka")->arrivalGroupReceived(1500, 12000).contains(u"12\u00A0000"));

    for (const AppLocale &locale : AppLocalizations::supportedLocales()) {
        SCOPED_TRACE(locale.name().toStdString());
        const auto texts = lookupAppLocalizations(locale);
        // These three messages write the plain number in each locale: 12000 without a separator,
        // and Western digits even for Bengali or Persian. The minus of -5 is the ASCII hyphen, and
        // a negative count is passed through unchanged.
        EXPECT_TRUE(texts->groupUnreadCount(12000).contains(u"12000")) << texts->groupUnreadCount(12000).toStdString();
        EXPECT_TRUE(texts->arrivalMinutes(-5).contains(u"-5"));
        EXPECT_TRUE(texts->sosCountdown(1500).contains(u"1500"));
    }
}

TEST(EnglishCatalogue, HoldsEveryKeyWithTheEnglishTexts)
{
    // The sizes belong to the generated tables, so adding or removing a key means changing these
    // numbers and the sums below.
    EXPECT_EQ(l10n::getterTable().size(), 803u);
    EXPECT_EQ(l10n::methodTable().size(), 64u);
    int snakeCase = 0;
    // A set drops repeated names, so reaching 803 + 64 = 867 proves that no name occurs twice,
    // either within one table or across both.
    QSet<QString> names;
    for (const auto &entry : l10n::getterTable()) {
        snakeCase += entry.name.contains(u'_') ? 1 : 0;
        names.insert(entry.name.toString());
    }
    for (const auto &entry : l10n::methodTable()) {
        snakeCase += entry.name.contains(u'_') ? 1 : 0;
        names.insert(entry.name.toString());
    }
    EXPECT_EQ(names.size(), 867);
    EXPECT_EQ(snakeCase, 77);

    const auto en = catalogue("en");
    // "Opening", a space, "Wendloper" and one ellipsis character make 7 + 1 + 9 + 1 = 18. Three
    // separate dots would make 20.
    EXPECT_EQ(en->startupOpening().size(), 18);
    EXPECT_EQ(en->startupOpening(), u"Opening Wendloper\u2026");
    EXPECT_EQ(en->onboardingStep(2, 4), u"Step 2 of 4");
    EXPECT_EQ(en->onboardingStep(2, 7), u"Step 2 of 4") << "the total is fixed in the text";
    // An empty argument is inserted as it is, which leaves the trailing space in place.
    EXPECT_EQ(en->birthDateInputExample(QString()), u"e.g. ");
    // The singular says "one" in words, so it may serve the count 1 only; 0 takes the plural with
    // its digit.
    EXPECT_EQ(en->areaRelayCount(1), u"Taken over by one nearby device");
    EXPECT_EQ(en->areaRelayCount(0), u"Taken over by 0 nearby devices");
    EXPECT_EQ(en->groupMembersCount(1), u"1 member");
    // The noun follows the total, not the number received: 2 of 1 still reads "contact", and 1 of
    // 5 reads "contacts".
    EXPECT_EQ(en->sosReceivedProgress(2, 1), u"Received by 2 of 1 contact");
    EXPECT_EQ(en->sosReceivedProgress(1, 5), u"Received by 1 of 5 contacts");
    EXPECT_EQ(en->safetyStored(2), u"Status saved for 2 groups. Delivery is not yet confirmed.");
    EXPECT_EQ(en->sosTitle(), u"SOS");
    EXPECT_EQ(en->moreOptionsFor(QStringLiteral("Alice")), u"More options for Alice");
    EXPECT_EQ(en->learnMore(), u"Learn more");
    EXPECT_EQ(en->recipientListSeparator(), u", ");
    EXPECT_EQ(en->full_date(QStringLiteral("2026-01-02"), QStringLiteral("10:30")), u"2026-01-02, 10:30");
    EXPECT_EQ(en->weekday(QStringLiteral("Friday"), QStringLiteral("10:30")), u"Friday, 10:30");
    EXPECT_EQ(en->bleContinue(), u"Continue");
    EXPECT_EQ(en->character_not_allowed(), u"The character \"|\" is not allowed.");
    EXPECT_EQ(en->peerAge(QVariant(30)), u"30 years old");
    EXPECT_EQ(en->text(u"delete"), u"Delete");
    // The argument doesn't reach the text: two different years give equal policies.
    EXPECT_EQ(en->privacy_policy_content(QStringLiteral("1999")), en->privacy_policy_content(QStringLiteral("2026")));
    EXPECT_EQ(en->privacy_policy_content(QStringLiteral("2026")).count(u'\n'), 14);
    // Both returned strings are alive here, so equal data pointers mean that neither call
    // allocated its own copy.
    EXPECT_EQ(en->welcome_title().constData(), en->welcome_title().constData()) << "getters share static data";
}

TEST(RegionalVariants, AnswerTheBaseTextsUnderTheirOwnLocaleName)
{
    const auto zh = catalogue("zh");
    const auto zhCn = catalogue("zh", "", "CN");
    EXPECT_EQ(zhCn->localeName(), u"zh_CN");
    // texts() compares the getters in one step. A message that takes an argument is compared
    // separately below.
    EXPECT_EQ(zhCn->texts(), zh->texts());
    EXPECT_EQ(zhCn->groupUnreadCount(3), zh->groupUnreadCount(3));

    // Brazilian Portuguese has no member count of its own: Portugal's runs, under "pt_BR".
    const auto pt = catalogue("pt");
    const auto ptBr = catalogue("pt", "", "BR");
    EXPECT_EQ(ptBr->localeName(), u"pt_BR");
    // The counts cover more than one category: 0 and 1 are one in pt_BR, 2 is other, and 1000000
    // reaches many where that form is supplied.
    for (const qint64 count : {0, 1, 2, 1000000}) {
        EXPECT_EQ(ptBr->groupMembersCount(count), pt->groupMembersCount(count));
    }
    EXPECT_EQ(ptBr->groupMembersCount(0), u"0 membro") << "0 is in the category one of pt_BR";
    // A text that does differ shows that the variant is more than the base catalogue under another
    // name.
    EXPECT_NE(ptBr->setupBabyphoneAdvice(QStringLiteral("X")), pt->setupBabyphoneAdvice(QStringLiteral("X")));
}

// Two separate keys carry the same word, so a translation changed under one of them has to be
// changed under the other as well.
TEST(ContinueLabel, ReadsAsTheBluetoothContinueInEveryLocale)
{
    const AppLocalizationsDelegate &delegate = AppLocalizations::delegate();
    for (const AppLocale &locale : AppLocalizations::supportedLocales()) {
        const auto texts = delegate.load(locale);
        EXPECT_EQ(texts->continueLabel(), texts->bleContinue()) << locale.name().toStdString();
    }
}

TEST(PeerAgeCallable, KeepsItsCatalogueAfterTheScopeMovesOn)
{
    LocaleController scope;
    scope.setLocale(AppLocale(u"en"));
    // The callable is taken while English is current; the later switch to German must not redirect
    // it.
    const std::function<QString(const QVariant &)> label = scope.catalogue()->peerAge();
    // A weak pointer adds no ownership. If it has not expired after the switch, something other
    // than the scope's current catalogue still holds the English one.
    std::weak_ptr<const AppLocalizations> english = scope.catalogue();
    scope.setLocale(AppLocale(u"de"));
    EXPECT_FALSE(english.expired()) << "the callable holds the catalogue";
    EXPECT_EQ(label(30), u"30 years old");
}

TEST(LocalizationQml, ReadsTextsAndMessagesAndFindsTheScope)
{
    QQmlEngine engine;
    // The controller comes from the engine itself, so the locale set here is the one the QML below
    // reads. It is set before create(), when the bindings are first evaluated.
    LocaleController *scope = LocaleController::of(engine);
    ASSERT_NE(scope, nullptr);
    scope->setLocale(AppLocale(u"en"));
    QQmlComponent component(&engine);
    // The last three properties try calls that message() doesn't answer: an unknown key, one
    // argument where two are needed, and a getter's name. Each must end as an empty string, not as
    // an error that stops the object from being created.
    component.setData(R"(
        import QtQml
        import Wendloper
        QtObject {
            property string title: Localization.texts.welcome_title
            property string step: Localization.message("onboardingStep", [2, 4])
            property string unknown: Localization.message("noSuchKey", [])
            property string arity: Localization.message("onboardingStep", [2])
            property string getter: Localization.message("welcome_title", [])
        })",
                      QUrl());
    std::unique_ptr<QObject> object(component.create());
    // create() returns null when the QML fails to load, so the test has to stop before object is
    // dereferenced.
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    EXPECT_EQ(object->property("title").toString(), u"Welcome to Wendloper!");
    EXPECT_EQ(object->property("step").toString(), u"Step 2 of 4");
    EXPECT_EQ(object->property("unknown").toString(), QString());
    EXPECT_EQ(object->property("arity").toString(), QString());
    EXPECT_EQ(object->property("getter").toString(), QString());
    EXPECT_EQ(scope->texts().size(), 803);

    // The null check comes first because the comparison below would also pass if both sides were
    // null.
    ASSERT_NE(AppLocalizations::of(object.get()), nullptr);
    EXPECT_EQ(AppLocalizations::of(object.get()), scope->catalogue());
    // An object created outside QML belongs to no engine, so no scope can be found for it; the
    // answer is null, as it is for a null object.
    QObject outside;
    EXPECT_EQ(AppLocalizations::of(&outside), nullptr);
    EXPECT_EQ(AppLocalizations::of(nullptr), nullptr);
}

} // namespace

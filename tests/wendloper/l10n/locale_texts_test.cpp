// Texts of the locale classes whose bytes matter: invisible characters, the deployment addresses,
// message patterns and the Arabic texts of the landed screens.
#include "l10n/generated/app_localizations.h"
#include "l10n/generated/app_localizations_keys.h"
#include "l10n/generated/app_localizations_locales.h"

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

std::shared_ptr<const AppLocalizations> catalogue(const char *name)
{
    return l10n::createCatalogue(QString::fromLatin1(name));
}

} // namespace

TEST(LocaleTexts, KeepTheInvisibleCharactersTheTextsHold)
{
    const QString hebrew = catalogue("he")->locationInvalid();
    EXPECT_EQ(hebrew.count(QStringLiteral("\u200E\u2212")), 2);
    EXPECT_EQ(hebrew.count(u'\u2212'), 2);

    const auto fr = catalogue("fr");
    EXPECT_TRUE(fr->welcome_title().endsWith(QStringLiteral("\u00A0!")));
    const QString confirm = fr->arrivalStepConfirm(QStringLiteral("J'arrive"));
    EXPECT_TRUE(confirm.contains(QStringLiteral("\u00AB\u00A0J'arrive\u00A0\u00BB"))) << confirm.toStdString();
    EXPECT_TRUE(fr->sosRecipientsList(QStringLiteral("A")).startsWith(QStringLiteral("Destinataires\u202F:")));

    // Persian writes the zero-width non-joiner inside these words.
    const auto fa = catalogue("fa");
    const QString persian = fa->nickname_too_long(40) + fa->softwareLicenses() + fa->legalWebsite()
                            + fa->fieldTestDelivery(QStringLiteral("3"), QStringLiteral("5")) + fa->bitchatNameHint();
    for (const QString &word : {QStringLiteral("نمی\u200Cتوان"), QStringLiteral("نرم\u200Cافزار"),
                               QStringLiteral("وب\u200Cسایت"), QStringLiteral("میلی\u200Cثانیه"),
                               QStringLiteral("می\u200Cشود")}) {
        EXPECT_TRUE(persian.contains(word)) << word.toStdString();
    }
    EXPECT_TRUE(persian.contains(QStringLiteral("میانهٔ"))) << "no joiner inside";
}

TEST(LocaleTexts, NameTheConfiguredAddressesOnceInEveryClass)
{
    const QString email = QStringLiteral(WENDL_CONTACT_EMAIL);
    const QString website = QStringLiteral(WENDL_PROJECT_WEBSITE);
    for (const AppLocale &locale : AppLocalizations::supportedLocales()) {
        SCOPED_TRACE(locale.name().toStdString());
        const auto texts = l10n::createCatalogue(locale.name());
        EXPECT_EQ(texts->communityRules().count(email), 1);
        EXPECT_EQ(texts->privacy_policy_content(QStringLiteral("2026")).count(email), 1);
        EXPECT_EQ(texts->appShareBrowserHint().count(website), 1);
    }
}

TEST(LocaleTexts, MessagesFollowTheirLocalesPatterns)
{
    EXPECT_EQ(catalogue("ja")->birthDateInputExample(QStringLiteral("02032001")), u"例：02032001");
    EXPECT_EQ(catalogue("fr")->fileSizeMegabytes(QStringLiteral("4,8")), u"4,8 Mio");
    EXPECT_EQ(catalogue("ar")->fileSizeBytes(QStringLiteral("512")), u"512 بايت");
    EXPECT_EQ(catalogue("ar")->fileSizeKilobytes(QStringLiteral("1.5")), u"1.5 KiB");
    EXPECT_EQ(catalogue("pt_BR")->setupBabyphoneAdvice(QStringLiteral("X")),
              u"X: use dois dispositivos com um contato verificado.");
    const auto paArab = catalogue("pa_Arab");
    EXPECT_EQ(paArab->areaRelayCount(1), u"نیڑے دے اک آلے نے سانبھیا");
    EXPECT_EQ(paArab->areaRelayCount(0), u"نیڑے دے 0 آلیاں نے سانبھیا");
    EXPECT_EQ(paArab->onboardingStep(2, 9), u"4 وچوں قدم 2");
    EXPECT_EQ(catalogue("zh_TW")->fileLabel(), u"檔案");
    EXPECT_EQ(catalogue("pt_BR")->fileLabel(), u"Arquivo");
    EXPECT_EQ(catalogue("pt")->fileLabel(), u"Ficheiro");

    const auto zh = catalogue("zh");
    const auto zhCn = catalogue("zh_CN");
    for (const auto &entry : l10n::getterTable()) {
        ASSERT_EQ(((*zhCn).*entry.getter)(), ((*zh).*entry.getter)()) << entry.name.toString().toStdString();
    }
}

TEST(LocaleTexts, ArabicShowsNoEnglishOnTheLandedScreens)
{
    const auto ar = catalogue("ar");
    const auto en = catalogue("en");
    using Getter = QString (AppLocalizations::*)() const;
    const Getter landed[] = {
        &AppLocalizations::welcome_title, &AppLocalizations::app_intro, &AppLocalizations::startAction,
        &AppLocalizations::protectedModeTitle, &AppLocalizations::protectedModeDescription,
        &AppLocalizations::startupOpening, &AppLocalizations::startupErrorTitle,
        &AppLocalizations::startupErrorBody, &AppLocalizations::appearanceTitle,
        &AppLocalizations::appearanceAutomatic, &AppLocalizations::appearanceLight, &AppLocalizations::appearanceDark,
        &AppLocalizations::appearanceHighContrast, &AppLocalizations::appearanceSaveFailed,
        &AppLocalizations::retryAction, &AppLocalizations::error, &AppLocalizations::error_generic,
        &AppLocalizations::error_connection, &AppLocalizations::error_database, &AppLocalizations::error_bluetooth,
        &AppLocalizations::error_encryption, &AppLocalizations::error_permission,
        &AppLocalizations::error_updating_profile,
    };
    for (Getter getter : landed) {
        const QString text = ((*ar).*getter)();
        EXPECT_NE(text, ((*en).*getter)()) << text.toStdString();
        EXPECT_FALSE(text.isEmpty());
    }
    EXPECT_EQ(ar->welcome_title(), u"مرحباً بك في Wendloper!");
    EXPECT_TRUE(ar->startupOpening().contains(u"Wendloper"));
}

namespace {

const QStringList firstHalf = QStringLiteral("ar bn cs de el es fa fi fil fr he hi hu id it ja ka ko mg mr ms").split(u' ');
const QString name = QStringLiteral("\u2068Ana\u2069");

} // namespace

TEST(LocaleTexts, SizeLimitAndTitleShapesFollowTheLocale)
{
    const QSet<QString> sizeFirst = {QStringLiteral("fil"), QStringLiteral("mg")};
    const QSet<QString> nameFirst = {QStringLiteral("bn"), QStringLiteral("hi"), QStringLiteral("ja"),
                                     QStringLiteral("ko"), QStringLiteral("mr")};
    const QSet<QString> labelColonName = {QStringLiteral("hu"), QStringLiteral("ka")};
    for (const QString &locale : firstHalf) {
        SCOPED_TRACE(locale.toStdString());
        const auto texts = l10n::createCatalogue(locale);
        EXPECT_EQ(texts->fileSizeKilobytes(QStringLiteral("1,5")),
                  locale == u"fr" ? QStringLiteral("1,5 Kio") : QStringLiteral("1,5 KiB"));
        EXPECT_EQ(texts->fileLimitForDevice(QStringLiteral("1,9 GiB")).startsWith(QStringLiteral("1,9 GiB")),
                  sizeFirst.contains(locale));
        const QString title = texts->notificationChatTitle(name);
        EXPECT_EQ(title.startsWith(name), nameFirst.contains(locale)) << title.toStdString();
        EXPECT_EQ(title.endsWith(QStringLiteral(": ") + name), labelColonName.contains(locale)) << title.toStdString();
        // Date first, then the time, each once.
        for (const QString &joined : {texts->full_date(QStringLiteral("D"), QStringLiteral("T")),
                                      texts->weekday(QStringLiteral("D"), QStringLiteral("T"))}) {
            EXPECT_EQ(joined.count(u'D'), 1);
            EXPECT_EQ(joined.count(u'T'), 1);
            EXPECT_LT(joined.indexOf(u'D'), joined.indexOf(u'T'));
        }
    }
}

TEST(LocaleTexts, MarksNumbersAndNamesOfTheChatAndConnectionTexts)
{
    const QHash<QString, QString> nativeTwentyFour = {
        {QStringLiteral("bn"), QStringLiteral("২৪")}, {QStringLiteral("fa"), QStringLiteral("۲۴")},
        {QStringLiteral("mr"), QStringLiteral("२४")}};
    const auto english = l10n::createCatalogue(u"en");
    for (const QString &locale : firstHalf) {
        SCOPED_TRACE(locale.toStdString());
        const auto texts = l10n::createCatalogue(locale);
        EXPECT_TRUE(texts->character_not_allowed().contains(locale == u"fa" ? QStringLiteral("«|»")
                                                                             : QStringLiteral("\"|\"")));
        for (const QString &label : {texts->fromLabel(), texts->toLabel(), texts->dateLabel(), texts->filter_status_title()}) {
            EXPECT_FALSE(label.endsWith(u':') || label.endsWith(u'：')) << label.toStdString();
        }
        EXPECT_TRUE(texts->untrustConfirmation().contains(nativeTwentyFour.value(locale, QStringLiteral("24"))));
        for (const QString &text : {texts->nearbyStartHint(), texts->inPersonUnavailable(),
                                    texts->notificationActionUnavailable(), texts->notificationPrivatePreview()}) {
            EXPECT_TRUE(text.contains(QStringLiteral("Wendloper"))) << text.toStdString();
        }
        const QString video = texts->videoPreparationFailed();
        for (const char *format : {"MP4", "MOV", "3GP"}) {
            EXPECT_TRUE(video.contains(QLatin1String(format))) << format;
        }
        EXPECT_EQ(texts->continueLabel(), texts->bleContinue());
        EXPECT_NE(texts->continueLabel(), english->continueLabel());
    }
    // Particles and endings join the name directly or after a hyphen.
    EXPECT_TRUE(catalogue("ja")->nearbyStartHint().contains(QStringLiteral("Wendloperを")));
    EXPECT_TRUE(catalogue("ka")->inPersonUnavailable().contains(QStringLiteral("Wendloper-ის")));
    EXPECT_TRUE(catalogue("he")->notificationActionUnavailable().contains(QStringLiteral("את Wendloper")));
}

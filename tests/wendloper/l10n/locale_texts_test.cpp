// Texts of the locale classes whose bytes matter: invisible characters, the deployment addresses,
// message patterns and the Arabic texts of the landed screens.
#include "l10n/generated/app_localizations.h"
#include "l10n/generated/app_localizations_keys.h"
#include "l10n/generated/app_localizations_locales.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <algorithm>

using namespace wendloper;

namespace {

// The name may be a language alone or carry a region or script after an underscore, as in pt_BR
// and pa_Arab. Tests that read several texts keep the returned pointer, while single checks use it
// within one expression.
std::shared_ptr<const AppLocalizations> catalogue(const char *name)
{
    return l10n::createCatalogue(QString::fromLatin1(name));
}

} // namespace

TEST(LocaleTexts, KeepTheInvisibleCharactersTheTextsHold)
{
    const QString hebrew = catalogue("he")->locationInvalid();
    // Two minus signs follow a left-to-right mark and two exist in all, so none stands without its
    // mark.
    EXPECT_EQ(hebrew.count(QStringLiteral("\u200E\u2212")), 2);
    EXPECT_EQ(hebrew.count(u'\u2212'), 2);

    const auto fr = catalogue("fr");
    // French uses different blanks here: a no-break space before the exclamation mark and inside
    // the guillemets, and a narrow no-break space before the colon. They are written as escapes
    // because an editor shows them alike.
    EXPECT_TRUE(fr->welcome_title().endsWith(QStringLiteral("\u00A0!")));
    const QString confirm = fr->arrivalStepConfirm(QStringLiteral("J'arrive"));
    EXPECT_TRUE(confirm.contains(QStringLiteral("\u00AB\u00A0J'arrive\u00A0\u00BB"))) << confirm.toStdString();
    EXPECT_TRUE(fr->sosRecipientsList(QStringLiteral("A")).startsWith(QStringLiteral("Destinataires\u202F:")));

    // Persian writes the zero-width non-joiner inside these words.
    const auto fa = catalogue("fa");
    // The texts are joined so that one search covers them all. A failure names the missing word
    // but not the text it was expected in.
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
    // Both addresses come from macros, so the test follows whatever the build configures.
    const QString email = QStringLiteral(WENDL_CONTACT_EMAIL);
    const QString website = QStringLiteral(WENDL_PROJECT_WEBSITE);
    for (const AppLocale &locale : AppLocalizations::supportedLocales()) {
        SCOPED_TRACE(locale.name().toStdString());
        const auto texts = l10n::createCatalogue(locale.name());
        // An exact count catches a translation that lost the address as well as one that repeats
        // it.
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
    // The number arrives already formatted and is inserted as it stands. Arabic translates the
    // word for bytes above but keeps the Latin KiB.
    EXPECT_EQ(catalogue("ar")->fileSizeKilobytes(QStringLiteral("1.5")), u"1.5 KiB");
    EXPECT_EQ(catalogue("pt_BR")->setupBabyphoneAdvice(QStringLiteral("X")),
              u"X: use dois dispositivos com um contato verificado.");
    const auto paArab = catalogue("pa_Arab");
    // For one relay the text uses the word for one and no digit. Zero takes the plural wording
    // with its digit.
    EXPECT_EQ(paArab->areaRelayCount(1), u"نیڑے دے اک آلے نے سانبھیا");
    EXPECT_EQ(paArab->areaRelayCount(0), u"نیڑے دے 0 آلیاں نے سانبھیا");
    // The second argument does not reach the text: 9 is passed and the text still says 4.
    EXPECT_EQ(paArab->onboardingStep(2, 9), u"4 وچوں قدم 2");
    EXPECT_EQ(catalogue("zh_TW")->fileLabel(), u"檔案");
    EXPECT_EQ(catalogue("pt_BR")->fileLabel(), u"Arquivo");
    EXPECT_EQ(catalogue("pt")->fileLabel(), u"Ficheiro");

    const auto zh = catalogue("zh");
    const auto zhCn = catalogue("zh_CN");
    // The table holds getters without parameters, so messages that take arguments are not compared
    // here. The loop stops at the first text in which zh_CN departs from zh.
    for (const auto &entry : l10n::getterTable()) {
        ASSERT_EQ(((*zhCn).*entry.getter)(), ((*zh).*entry.getter)()) << entry.name.toString().toStdString();
    }
}

TEST(LocaleTexts, ArabicShowsNoEnglishOnTheLandedScreens)
{
    const auto ar = catalogue("ar");
    const auto en = catalogue("en");
    using Getter = QString (AppLocalizations::*)() const;
    // The list is kept by hand, so the Arabic of a further getter is not checked until it is added
    // here. Whole texts are compared with the English ones, since some rightly contain the Latin
    // product name.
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
        // An empty text would also differ from the English one, so it needs its own check.
        EXPECT_FALSE(text.isEmpty());
    }
    EXPECT_EQ(ar->welcome_title(), u"مرحباً بك في Wendloper!");
    EXPECT_TRUE(ar->startupOpening().contains(u"Wendloper"));
}

namespace {

// The locales that the loops below walk through. English is not among them, which lets those tests
// demand a text that differs from the English one. A locale added here must also be sorted into
// the sets of each test that loops over the list.
const QStringList firstHalf = QStringLiteral("ar bn cs de el es fa fi fil fr he hi hu id it ja ka ko mg mr ms").split(u' ');
// The name is wrapped in a first-strong isolate and its closing mark, which keep its writing
// direction from affecting the text around it. The title checks compare with the marks included,
// so a title that dropped them would not match.
const QString name = QStringLiteral("\u2068Ana\u2069");

} // namespace

TEST(LocaleTexts, SizeLimitAndTitleShapesFollowTheLocale)
{
    // The sets work in both directions: a member must have the shape and every other locale in the
    // list must not, because the result of the text check is compared with the membership.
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
        // Together the two title checks sort the locales into three shapes: name first, name last
        // after a colon, and neither of these.
        EXPECT_EQ(title.startsWith(name), nameFirst.contains(locale)) << title.toStdString();
        EXPECT_EQ(title.endsWith(QStringLiteral(": ") + name), labelColonName.contains(locale)) << title.toStdString();
        // Date first, then the time, each once.
        for (const QString &joined : {texts->full_date(QStringLiteral("D"), QStringLiteral("T")),
                                      texts->weekday(QStringLiteral("D"), QStringLiteral("T"))}) {
            // The placeholders are single capitals, so a count of one also requires that the
            // locale's own wording holds no capital D or T.
            EXPECT_EQ(joined.count(u'D'), 1);
            EXPECT_EQ(joined.count(u'T'), 1);
            EXPECT_LT(joined.indexOf(u'D'), joined.indexOf(u'T'));
        }
    }
}

TEST(LocaleTexts, MarksNumbersAndNamesOfTheChatAndConnectionTexts)
{
    // Locales missing from this table are expected to write 24 in ASCII digits, through the
    // default given to value() below.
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
            // The full-width colon is checked as well, since Japanese uses it in place of the
            // ASCII one.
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
        // Two separate getters have to hold the same wording in a locale, and that wording must
        // not be the English one.
        EXPECT_EQ(texts->continueLabel(), texts->bleContinue());
        EXPECT_NE(texts->continueLabel(), english->continueLabel());
    }
    // Particles and endings join the name directly or after a hyphen.
    EXPECT_TRUE(catalogue("ja")->nearbyStartHint().contains(QStringLiteral("Wendloperを")));
    EXPECT_TRUE(catalogue("ka")->inPersonUnavailable().contains(QStringLiteral("Wendloper-ის")));
    EXPECT_TRUE(catalogue("he")->notificationActionUnavailable().contains(QStringLiteral("את Wendloper")));
}

TEST(LocaleTexts, OnboardingStepsAndFieldTestBytesFollowTheLocalesOrder)
{
    // The three sets describe different orders of the step and the total. Locales in none of them
    // put the 2 before the 4 and do not show a step word followed by the fraction.
    const QSet<QString> stepWordThenFraction = {QStringLiteral("fi"), QStringLiteral("ka")};
    const QSet<QString> totalFirst = {QStringLiteral("ja"), QStringLiteral("ko"), QStringLiteral("mr")};
    const QSet<QString> stepCommaTotal = {QStringLiteral("bn"), QStringLiteral("hi")};
    for (const QString &locale : firstHalf) {
        SCOPED_TRACE(locale.toStdString());
        const auto texts = l10n::createCatalogue(locale);
        const QString step = texts->onboardingStep(2, 4);
        // Passing 4 and then 9 as the total must give the same text.
        EXPECT_EQ(step, texts->onboardingStep(2, 9)) << "the total is fixed in the text";
        // The second condition sets Hungarian apart: it also writes 2/4, but puts the fraction
        // before the word for step.
        EXPECT_EQ(step.contains(QStringLiteral("2/4")) && !step.startsWith(u'2'), stepWordThenFraction.contains(locale))
            << step.toStdString();
        EXPECT_EQ(step.indexOf(u'4') < step.indexOf(u'2'), totalFirst.contains(locale)) << step.toStdString();
        // In Bengali and Hindi a comma stands between the step and the total, so the order is 2,
        // comma, 4.
        if (stepCommaTotal.contains(locale)) {
            EXPECT_LT(step.indexOf(u'2'), step.indexOf(u','));
            EXPECT_LT(step.indexOf(u','), step.indexOf(u'4'));
        }
        const QString bytes = texts->fieldTestBytes(QStringLiteral("10"), QStringLiteral("20"));
        EXPECT_LT(bytes.indexOf(QStringLiteral("10")), bytes.indexOf(QStringLiteral("20"))) << bytes.toStdString();
    }
    EXPECT_TRUE(catalogue("hu")->onboardingStep(2, 4).endsWith(QStringLiteral("2/4. lépés")));
    // French abbreviates the byte as o, for octet, so both amounts are checked with that unit.
    const QString french = catalogue("fr")->fieldTestBytes(QStringLiteral("10"), QStringLiteral("20"));
    EXPECT_TRUE(french.startsWith(QStringLiteral("BLE (ATT) : "))) << french.toStdString();
    EXPECT_TRUE(french.contains(QStringLiteral("10 o")) && french.contains(QStringLiteral("20 o"))) << french.toStdString();
    EXPECT_TRUE(catalogue("ja")->fieldTestBytes(QStringLiteral("10"), QStringLiteral("20")).contains(u'：'));
    const QString arabic = catalogue("ar")->fieldTestBytes(QStringLiteral("10"), QStringLiteral("20"));
    EXPECT_TRUE(arabic.contains(QStringLiteral("بايت")));
    // The blank in the search keeps a BLE that opens the text from being taken for the Latin unit.
    EXPECT_FALSE(arabic.contains(QStringLiteral(" B")));
}

TEST(LocaleTexts, SettingsAppSharingAndSelfTestTextsKeepTheirNumbersAndTerms)
{
    // The quoted settings texts, in the locale's own digits or words.
    EXPECT_EQ(catalogue("fa")->keep_last_100_messages(), u"نگه داشتن ۱۰۰ پیام آخر");
    EXPECT_TRUE(catalogue("fa")->fifteen_minutes().contains(QStringLiteral("۱۵ دقیقه")));
    EXPECT_EQ(catalogue("he")->one_hour(), u"שעה");
    EXPECT_EQ(catalogue("he")->one_minute(), u"דקה");
    const auto ar = catalogue("ar");
    EXPECT_EQ(ar->one_hour(), u"ساعة واحدة");
    EXPECT_EQ(ar->one_minute(), u"دقيقة واحدة");
    // Arabic spells both durations out. isDigit() is true for the decimal digits of any script, so
    // Arabic-Indic ones would be caught here as well as ASCII ones.
    for (const QString &text : {ar->one_hour(), ar->one_minute()}) {
        EXPECT_FALSE(std::any_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); })) << text.toStdString();
    }

    using Getter = QString (AppLocalizations::*)() const;
    // Technical names that have to stay in Latin letters in every locale of the list, whatever its
    // script.
    const std::pair<Getter, const char *> latinTerms[] = {
        {&AppLocalizations::appShareChecksum, "SHA-256"},  {&AppLocalizations::appShareCertificate, "SHA-256"},
        {&AppLocalizations::appShareWifiQrDescription, "QR"}, {&AppLocalizations::fieldTestExport, "CSV"},
        {&AppLocalizations::encryption_enabled, "ChaCha20-Poly1305"}, {&AppLocalizations::local_database, "SQLite"},
        {&AppLocalizations::backgroundDiscoveryHint, "Android"},
    };
    // Each of these texts has to contain the product name in Latin letters. The search is for a
    // substring, so endings joined to the name do no harm.
    const Getter namingTheProduct[] = {
        &AppLocalizations::selfTestLanNone,     &AppLocalizations::selfTestLanVisible,
        &AppLocalizations::selfTestNoReply,     &AppLocalizations::selfTestRelayHint,
        &AppLocalizations::selfTestRelayNoReply, &AppLocalizations::selfTestTitle,
        &AppLocalizations::selfTestNotificationsHint, &AppLocalizations::startupOpening,
    };
    const auto english = l10n::createCatalogue(u"en");
    const QString website = QStringLiteral(WENDL_PROJECT_WEBSITE);
    for (const QString &locale : firstHalf) {
        SCOPED_TRACE(locale.toStdString());
        const auto texts = l10n::createCatalogue(locale);
        for (const auto &[getter, term] : latinTerms) {
            EXPECT_TRUE(((*texts).*getter)().contains(QLatin1String(term))) << ((*texts).*getter)().toStdString();
        }
        for (Getter getter : namingTheProduct) {
            EXPECT_TRUE(((*texts).*getter)().contains(QStringLiteral("Wendloper"))) << ((*texts).*getter)().toStdString();
        }
        const QString opening = texts->startupOpening();
        // The ending is the single ellipsis character, not three full stops, and it occurs once.
        EXPECT_TRUE(opening.endsWith(u'…') && opening.count(u'…') == 1) << opening.toStdString();
        const QString browser = texts->appShareBrowserHint();
        EXPECT_EQ(browser.count(website), 1);
        // The store has to be named before the address.
        EXPECT_LT(browser.indexOf(QStringLiteral("Google Play")), browser.indexOf(website)) << browser.toStdString();
        // The age gate shows these when the store fails.
        EXPECT_NE(texts->storageUnavailableTitle(), english->storageUnavailableTitle());
        EXPECT_NE(texts->storageUnavailableBody(), english->storageUnavailableBody());
    }
    // Endings and particles join the name as the language does.
    EXPECT_TRUE(catalogue("fi")->selfTestLanNone().contains(QStringLiteral("Wendloperia")));
    EXPECT_TRUE(catalogue("hu")->selfTestNoReply().contains(QStringLiteral("Wendlopert")));
    EXPECT_TRUE(catalogue("ka")->selfTestLanNone().contains(QStringLiteral("Wendloper-ის")));
    EXPECT_TRUE(catalogue("ja")->selfTestNoReply().contains(QStringLiteral("Wendloperを")));
    EXPECT_TRUE(catalogue("ko")->selfTestNoReply().contains(QStringLiteral("Wendloper을")));
}

TEST(LocaleTexts, ConnectionRowsWriteBluetoothAndWifiAsTheLocaleDoes)
{
    // Bluetooth and Wi-Fi need separate pairs of sets because Korean writes the first in its own
    // script and the second in Latin letters. Locales in neither set of a pair, such as de, are
    // not checked for that word.
    const QSet<QString> localBluetooth = {QStringLiteral("ar"), QStringLiteral("bn"), QStringLiteral("fa"),
                                          QStringLiteral("hi"), QStringLiteral("ko"), QStringLiteral("mr")};
    const QSet<QString> latinBluetooth = {QStringLiteral("el"), QStringLiteral("he"), QStringLiteral("ja"), QStringLiteral("ka")};
    const QSet<QString> localWifi = {QStringLiteral("ar"), QStringLiteral("bn"), QStringLiteral("fa"), QStringLiteral("hi"),
                                     QStringLiteral("mr")};
    const QSet<QString> latinWifi = {QStringLiteral("el"), QStringLiteral("he"), QStringLiteral("ja"), QStringLiteral("ka"),
                                     QStringLiteral("ko")};
    for (const QString &locale : firstHalf) {
        SCOPED_TRACE(locale.toStdString());
        const auto texts = l10n::createCatalogue(locale);
        if (localBluetooth.contains(locale) || latinBluetooth.contains(locale)) {
            // The guard leaves members of one set or the other, so comparing with the Latin set
            // alone decides both cases: a Latin member must show the word in all six texts, a
            // local one in none.
            for (const QString &text : {texts->bluetoothLabel(), texts->bleRetry(), texts->bleOff(), texts->bleDenied(),
                                        texts->bleUnavailable(), texts->bleStarting()}) {
                EXPECT_EQ(text.contains(QStringLiteral("Bluetooth")), latinBluetooth.contains(locale)) << text.toStdString();
            }
        }
        if (localWifi.contains(locale) || latinWifi.contains(locale)) {
            // bleDenied is in this loop and in the one above because it names both technologies.
            for (const QString &text : {texts->localWifiLabel(), texts->bleDenied()}) {
                EXPECT_EQ(text.contains(QStringLiteral("Wi-Fi")), latinWifi.contains(locale)) << text.toStdString();
            }
        }
        // The guard is the same as above but the expectation is not: Arabic, for example, uses its
        // own letters in localWifiLabel and the Latin spelling in this message.
        if (localWifi.contains(locale) || latinWifi.contains(locale)) {
            // Only Persian writes it in its own letters here.
            EXPECT_EQ(texts->hotspotPublicNetworkMessage().contains(QStringLiteral("Wi-Fi")), locale != u"fa");
        }
    }
    const QString persian = catalogue("fa")->fieldTestPrivacy();
    EXPECT_TRUE(persian.contains(QStringLiteral("۲٬۰۰۰"))) << persian.toStdString();
    // The range covers ASCII digits alone. isDigit() would also match the Persian digits that the
    // text is meant to have.
    EXPECT_FALSE(std::any_of(persian.begin(), persian.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }));
}

namespace {

// The text with the locale's own digits written as ASCII ones.
QString asciiDigits(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        // isDigit() holds for decimal digits, for which digitValue() lies between 0 and 9, so the
        // sum stays within the ASCII digits: ۱۵ becomes 15. Other characters are copied unchanged.
        out += c.isDigit() ? QChar(u'0' + c.digitValue()) : c;
    }
    return out;
}

} // namespace

TEST(LocaleTexts, CheckInSosAndLocationShapesFollowTheLocale)
{
    // In these languages the sentence opens with the inserted number or name. The one set serves
    // both the countdown and the incoming SOS text.
    const QSet<QString> numberOrNameFirst = {QStringLiteral("bn"), QStringLiteral("hi"), QStringLiteral("ja"),
                                             QStringLiteral("ko"), QStringLiteral("mr")};
    const QString x = QStringLiteral("X");
    for (const QString &locale : firstHalf) {
        SCOPED_TRACE(locale.toStdString());
        const auto texts = l10n::createCatalogue(locale);
        const bool first = numberOrNameFirst.contains(locale);

        const QString countdown = texts->sosCountdown(1234);
        // Four digits show that the count is inserted without a grouping separator.
        EXPECT_TRUE(countdown.contains(QStringLiteral("1234"))) << countdown.toStdString();
        EXPECT_EQ(countdown.startsWith(QStringLiteral("1234")), first) << countdown.toStdString();
        // The text for 5 with its digit changed to 1 must equal the text for 1, which a separate
        // singular form would break. replace() alters the string in place, so it is not const.
        QString five = texts->sosCountdown(5);
        EXPECT_EQ(five.replace(u'5', u'1'), texts->sosCountdown(1)) << "the same words for every count";

        const QString minutes = texts->arrivalMinutes(15);
        const bool unitJoined = locale == u"ja" || locale == u"ko";
        EXPECT_TRUE(minutes.startsWith(unitJoined ? QStringLiteral("15") : QStringLiteral("15 "))) << minutes.toStdString();
        // The prefix 15 also matches when a blank follows, so this check is needed to rule the
        // blank out for Japanese and Korean.
        EXPECT_FALSE(minutes.startsWith(QStringLiteral("15 ")) && unitJoined) << minutes.toStdString();

        const QString remaining = texts->arrivalTimeRemaining(x);
        // Japanese uses the full-width colon with no blank after it. Georgian has no colon and
        // just parts the value with a blank.
        const QString colon = locale == u"ja" ? QStringLiteral("：X")
                              : locale == u"ka" ? QStringLiteral(" X")
                                                : QStringLiteral(": X");
        EXPECT_TRUE(remaining.endsWith(colon)) << remaining.toStdString();
        if (locale == u"fr") {
            // The text ends with a colon, a blank and X, three characters, so the fourth from the
            // end is the one before the colon. isSpace() accepts a no-break space as well as an
            // ordinary one.
            EXPECT_TRUE(remaining.at(remaining.size() - 4).isSpace()) << "a blank before the colon";
        }
        if (locale == u"ka") {
            EXPECT_FALSE(remaining.contains(u':'));
        }

        const QString incoming = texts->sosIncoming(QStringLiteral("N"));
        EXPECT_TRUE(incoming.contains(QStringLiteral("SOS"))) << incoming.toStdString();
        EXPECT_EQ(incoming.startsWith(u'N'), first) << incoming.toStdString();
        // Hungarian and Georgian put the name last, after a colon.
        if (locale == u"hu" || locale == u"ka") {
            EXPECT_TRUE(incoming.endsWith(QStringLiteral(": N"))) << incoming.toStdString();
        }

        // The location line names its recipients with the words of the SOS one.
        EXPECT_EQ(texts->locationRecipients(x), texts->sosRecipientsList(x));
        // The Arabic comma is followed by a blank, the Japanese one is not.
        const QString separator = locale == u"ar" || locale == u"fa" ? QStringLiteral("، ")
                                  : locale == u"ja"                  ? QStringLiteral("、")
                                                                     : QStringLiteral(", ");
        EXPECT_EQ(texts->recipientListSeparator(), separator);

        for (const QString &text : {texts->sosSend(), texts->sosView(), texts->sosTitle()}) {
            EXPECT_TRUE(text.contains(QStringLiteral("SOS"))) << text.toStdString();
        }
        for (const QString &text : {texts->outdoorSafetySummary(), texts->sosNoRescue(), texts->arrivalNoRescue()}) {
            EXPECT_TRUE(text.contains(QStringLiteral("Wendloper"))) << text.toStdString();
        }
        const QString details = texts->outdoorSafetyDetails();
        // The details are two paragraphs parted by one blank line. Their figure of 100 is searched
        // after conversion, so a locale may write it in its own digits.
        EXPECT_EQ(details.count(QStringLiteral("\n\n")), 1) << details.toStdString();
        EXPECT_TRUE(asciiDigits(details).contains(QStringLiteral("100"))) << details.toStdString();

        const QString grace = texts->arrivalGrace();
        // One middle dot with a blank on either side parts the two halves of this text.
        EXPECT_EQ(grace.count(QStringLiteral(" \u00B7 ")), 1) << grace.toStdString();
        EXPECT_TRUE(asciiDigits(grace).contains(QStringLiteral("15"))) << grace.toStdString();
        for (const QString &label : {texts->locationLatitude(), texts->locationLongitude()}) {
            // At most three words keep the labels short. SkipEmptyParts stops a doubled blank from
            // counting as a word, and a label without blanks counts as one.
            EXPECT_LE(label.split(u' ', Qt::SkipEmptyParts).size(), 3) << label.toStdString();
        }
    }
    // Persian writes the numbers of these texts in its own digits.
    const auto fa = catalogue("fa");
    for (const QString &text : {fa->arrivalGrace(), fa->arrivalConsentWarning(), fa->arrivalDurationLimit(),
                                fa->arrivalRules(), fa->outdoorSafetyDetails()}) {
        EXPECT_FALSE(std::any_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
            << text.toStdString();
    }
}

TEST(LocaleTexts, BurmeseTamilTeluguThaiAndVietnameseShapes)
{
    // The received and total counts of the SOS progress, the total first in Burmese; the same
    // words whatever the count, these languages having one plural form.
    struct Progress {
        // The expected texts are plain bytes that the loop decodes as UTF-8, so this file has to
        // be saved and compiled as UTF-8.
        const char *locale;
        qint64 received;
        qint64 total;
        const char *text;
    };
    // The arguments are passed as received and then total in every row, though Burmese prints them
    // the other way round: 1 of 3 shows the 3 first. The rows with 0, 1 and 21 would reveal a
    // wording that changes with the count.
    const Progress progress[] = {
        {"my", 1, 3, "အဆက်အသွယ် 3 ဦးအနက် 1 ဦး လက်ခံရရှိပြီး"},
        {"my", 0, 21, "အဆက်အသွယ် 21 ဦးအနက် 0 ဦး လက်ခံရရှိပြီး"},
        {"th", 2, 5, "ได้รับแล้ว 2 จาก ผู้ติดต่อ 5 คน"},
        {"th", 1, 1, "ได้รับแล้ว 1 จาก ผู้ติดต่อ 1 คน"},
        {"vi", 2, 5, "Đã nhận bởi 2 trong 5 liên hệ"},
        {"vi", 0, 21, "Đã nhận bởi 0 trong 21 liên hệ"},
    };
    for (const Progress &p : progress) {
        EXPECT_EQ(catalogue(p.locale)->sosReceivedProgress(p.received, p.total), QString::fromUtf8(p.text)) << p.locale;
    }

    EXPECT_EQ(catalogue("vi")->message_not_sent(), QStringLiteral("Chưa gửi được tin nhắn. Hiện không có kết nối."));
    EXPECT_EQ(catalogue("th")->message_not_sent(), QStringLiteral("ยังส่งข้อความไม่ได้ ขณะนี้ไม่มีการเชื่อมต่อ"));
    // Tamil and Telugu break this message into two lines, unlike the Vietnamese and Thai texts
    // above.
    for (const char *locale : {"ta", "te"}) {
        EXPECT_EQ(catalogue(locale)->message_not_sent().count(u'\n'), 1) << locale;
    }

    // Burmese writes the hours its constants name in Myanmar digits, inserted counts in ASCII.
    const auto my = catalogue("my");
    // The Myanmar digits ၂၄ are 24 and ၃ is 3. Both are part of the wording, while the 12 passed
    // to groupMembersCount stays in ASCII.
    EXPECT_TRUE(my->groupWaiting().contains(QStringLiteral("၂၄")));
    EXPECT_TRUE(my->talkiePublicHint().contains(QStringLiteral("၃")));
    EXPECT_EQ(my->groupMembersCount(12), QStringLiteral("အဖွဲ့ဝင် 12 ဦး"));
    EXPECT_TRUE(my->arrivalGroupReceived(2, 3).contains(QStringLiteral("၂"))) << my->arrivalGroupReceived(2, 3).toStdString();

    // Tamil endings after a hyphen but in the two texts that join or part them; Telugu's
    // non-joiner after the virama of the code before its ending.
    const auto ta = catalogue("ta");
    EXPECT_TRUE(ta->notificationActionUnavailable().contains(QStringLiteral("Wendloperஐத்")));
    EXPECT_TRUE(ta->sosPartialFailure().contains(QStringLiteral("SOS இன்")));
    EXPECT_TRUE(ta->welcome_title().contains(QStringLiteral("Wendloper-க்கு")));
    const auto te = catalogue("te");
    for (const QString &text : {te->appInviteHint(), te->inPersonCompareHint(), te->verifyPersonHint(QStringLiteral("A"))}) {
        // One correct place is enough for this check. The pattern below catches the others: the
        // word followed directly by a character from the Telugu block, with no joiner between.
        EXPECT_TRUE(text.contains(QStringLiteral("కోడ్\u200C"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("కోడ్[\\x{0C00}-\\x{0C7F}]")))) << text.toStdString();
    }
    for (const char *locale : {"ta", "te"}) {
        const QString denied = catalogue(locale)->bleDenied();
        // Neither Latin name may appear, as both languages write the two words in their own
        // script.
        EXPECT_FALSE(denied.contains(QStringLiteral("Bluetooth")) || denied.contains(QStringLiteral("Wi-Fi"))) << locale;
    }
    EXPECT_EQ(catalogue("th")->areaTitle(), QStringLiteral("รอบตัวฉัน"));
    EXPECT_EQ(catalogue("vi")->areaTitle(), QStringLiteral("Quanh tôi"));
    EXPECT_EQ(ta->sociableModeTitle(), QStringLiteral("நட்புறவு முறை"));
    EXPECT_EQ(te->socialProfileEveryone(), QStringLiteral("అందరూ"));
}

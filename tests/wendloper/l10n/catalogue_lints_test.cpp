// The lint suite: each lint finds its one-fault fixture and nothing in the real catalogue.
#include "catalogue_lints.h"

#include "controller/locale_resolution.h"
#include "l10n/generated/app_localizations_locales.h"

#include "support/printers.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <functional>
#include <iostream>

using namespace wendloper;
using namespace wendloper::l10n::lint;

namespace {

// Builds a sample for a fixture: it is not pending and carries no sentinels. When `english` is
// left out, the text doubles as its own English, so the sample counts as identical to the English
// one. The untranslated fixture "Cancel" relies on that; a fixture for a lint that compares with
// the English needs its own English text.
Sample written(const char *locale, const char *key, const QString &text, const QString &english = {})
{
    // The members are filled by position (locale, key, text, english, arguments, unread, pending),
    // so reordering Sample's fields means changing this line too. An English text passed as empty
    // cannot be told from one left out.
    return {QString::fromLatin1(locale), QString::fromLatin1(key), text, english.isEmpty() ? text : english, {}, {},
            false};
}

// Every class's samples, built once.
const std::vector<Sample> &catalogueSamples()
{
    // The lambda runs on the first call only; later calls return the same vector. The fallback
    // formatting has to be set up before any samples are taken, because the formatted numbers
    // become part of the sample texts.
    static const std::vector<Sample> all = [] {
        // Numbers as the app formats them: pa_Arab borrows Urdu's ASCII digits.
        ensureFallbackFormatting();
        std::vector<Sample> out;
        // Read once for all locales. A locale without an entry yields an empty set from value()
        // below.
        const auto pendingByLocale = pendingKeys();
        for (const AppLocale &locale : AppLocalizations::supportedLocales()) {
            const auto catalogue = l10n::createCatalogue(locale.name());
            // A variant answers the keys its base still lacks with the English texts too.
            const QString base = locale.name() == u"pa_Arab" ? QStringLiteral("pa") : locale.name().section(u'_', 0, 0);
            // A key is pending when either the locale or its base lists it: pt_BR takes its own
            // keys plus those of pt. Without the base's keys, an English fallback in a variant
            // would pass for a written text and the text rules would report it. For a plain locale
            // such as de both lookups give the same set, and the union leaves it unchanged.
            const auto some = samples(*catalogue, pendingByLocale.value(locale.name()) + pendingByLocale.value(base));
            out.insert(out.end(), some.begin(), some.end());
        }
        return out;
    }();
    return all;
}

// One row of the table below: a lint, a sample it must object to, and the one finding it must
// return.
struct LintCase {
    // Shown in the failure trace, and also read by the loop: the rows named "sentinels" and
    // "empty" are excused from the pending check.
    const char *name;
    std::function<QStringList(const std::vector<Sample> &)> lint;
    Sample fault;
    // The whole finding in UTF-8, "locale key: what", compared character by character.
    const char *expected;
};

} // namespace

// Each row is checked from both sides. The fixture proves that the lint can find its fault, and
// the run over the real catalogue proves that it raises no false alarm there. A lint that returned
// nothing would pass the second check but fail the first.
TEST(CatalogueLints, EachFindsItsFixtureAndNothingInTheCatalogue)
{
    // The text "SOS" holds no sentinel at all, so the argument added next is counted 0 times. The
    // sentinel is wrapped in the isolate marks U+2068 and U+2069, the form in which samples()
    // passes text arguments.
    Sample missingArgument = written("de", "sosIncoming", QStringLiteral("SOS"));
    missingArgument.arguments = {QStringLiteral("\u2068Sentinel0\u2069")};
    // A row runs only its own lint, so its text may break other rules. Where a text repeats a
    // fault, one finding is expected: ٢٤ in Persian reports just ٢, and "cancel" in Arabic just c.
    // Locale and key matter as much as the text: message_not_sent needs one line break in ta, ur
    // and zh_TW but none in pa_Arab. In the numbers rows the English equals the text, so the
    // missing 24 and the second 32 are demanded by the key, not by a comparison with the English.
    const LintCase cases[] = {
        {"empty", emptyTexts, written("nl", "cancel", QStringLiteral(" ")), "nl cancel: empty"},
        {"sentinels", sentinelArguments, missingArgument, "de sosIncoming: argument \u2068Sentinel0\u2069 stands 0 times"},
        {"names", keptNames,
         written("ru", "startupOpening", QStringLiteral("Открываем Вендлопер…"), QStringLiteral("Opening Wendloper…")),
         "ru startupOpening: lacks Wendloper"},
        {"ellipsis", ellipsis, written("it", "bleStarting", QStringLiteral("Avvio del Bluetooth...")),
         "it bleStarting: three full stops for an ellipsis"},
        {"ellipsis after a space", ellipsis, written("it", "bleStarting", QStringLiteral("Avvio del Bluetooth …")),
         "it bleStarting: a space before the ellipsis"},
        {"line breaks", lineBreaks, written("sv", "outdoorSafetyDetails", QStringLiteral("Ett stycke.")),
         "sv outdoorSafetyDetails: 1 paragraphs, not 2"},
        {"one line where Tamil breaks it", lineBreaks,
         written("ta", "message_not_sent", QStringLiteral("செய்தி அனுப்பப்படவில்லை. தற்போது ஆன்லைனில் இல்லை.")),
         "ta message_not_sent: 0 line breaks, not 1"},
        {"message_not_sent on one line in ur", lineBreaks,
         written("ur", "message_not_sent", QStringLiteral("پیغام نہیں بھیجا گیا۔ اس وقت آف لائن ہے۔"),
                 QStringLiteral("The message is not sent. Offline at the moment.")),
         "ur message_not_sent: 0 line breaks, not 1"},
        {"message_not_sent broken in pa_Arab", lineBreaks,
         written("pa_Arab", "message_not_sent", QStringLiteral("سنیہا نہیں گیا۔\nایس ویلے آف لائن۔"),
                 QStringLiteral("The message is not sent. Offline at the moment.")),
         "pa_Arab message_not_sent: 1 line breaks, not 0"},
        {"a joiner in pa_Arab", directionalMarks, written("pa_Arab", "cancel", QStringLiteral("رد\u200Dکرو")),
         "pa_Arab cancel: directional mark U+200D"},
        {"Latin Bluetooth in ur", punctuation, written("ur", "bleOff", QStringLiteral("Bluetooth آن کریں۔")),
         "ur bleOff: Bluetooth in Latin letters"},
        {"an ASCII full stop in ur", punctuation, written("ur", "error_generic", QStringLiteral("کچھ غلط ہو گیا. دوبارہ کوشش کریں۔")),
         "ur error_generic: an ASCII full stop ending a sentence"},
        {"marks", directionalMarks, written("ar", "error", QStringLiteral("\u200Fخطأ")),
         "ar error: directional mark U+200F"},
        {"punctuation", punctuation, written("fr", "setupUseTitle", QStringLiteral("Comment utiliser Wendloper?")),
         "fr setupUseTitle: no space before ? ! or ;"},
        {"Thai touching a Latin term", punctuation,
         written("th", "bleOff", QStringLiteral("เปิดBluetooth เพื่อค้นหาคนใกล้เคียง"), QStringLiteral("Turn on Bluetooth.")),
         "th bleOff: no blank between Thai and ดB"},
        {"a Thai full stop", punctuation,
         written("th", "error_generic", QStringLiteral("เกิดข้อผิดพลาด."), QStringLiteral("Something went wrong.")),
         "th error_generic: a full stop"},
        {"Latin Bluetooth in Tamil", scripts,
         written("ta", "bleOff", QStringLiteral("Bluetooth-ஐ இயக்கவும்."), QStringLiteral("Turn on Bluetooth.")),
         "ta bleOff: Bluetooth in Latin letters"},
        {"Gurmukhi in pa_Arab", scripts, written("pa_Arab", "cancel", QStringLiteral("ਰੱਦ کرو")),
         "pa_Arab cancel: Gurmukhi letters"},
        {"Simplified in zh_TW", scripts, written("zh_TW", "connect", QStringLiteral("连接")),
         "zh_TW connect: Simplified character 连"},
        {"a cedilla in Romanian", scripts, written("ro", "close", QStringLiteral("\u0218terge \u015Fi ie\u015Fi")),
         "ro close: s or t with a cedilla"},
        {"an ASCII apostrophe in Ukrainian", scripts, written("uk", "close", QStringLiteral("Зв'язок")),
         "uk close: an ASCII apostrophe"},
        {"Portugal in pt_BR", scripts, written("pt_BR", "fileLabel", QStringLiteral("Ficheiro")),
         "pt_BR fileLabel: the European word ficheiro"},
        {"Traditional in zh", scripts, written("zh", "connect", QStringLiteral("連接")),
         "zh connect: Traditional character 連"},
        {"Latin Bluetooth in zh", scripts, written("zh_CN", "bluetoothLabel", QStringLiteral("Bluetooth")),
         "zh_CN bluetoothLabel: the Latin term Bluetooth"},
        {"message not sent on one line", lineBreaks,
         written("zh_TW", "message_not_sent", QStringLiteral("訊息未送出。目前離線。"),
                 QStringLiteral("The message is not sent. Offline at the moment.")),
         "zh_TW message_not_sent: 0 line breaks, not 1"},
        {"minus sign", numbers,
         written("de", "locationInvalid", QStringLiteral("Breite von -90 bis 90, Länge von \u2212180 bis 180.")),
         "de locationInvalid: a hyphen for the minus sign U+2212"},
        {"carried numbers", numbers, written("pl", "groupWaiting", QStringLiteral("Czekają do doby.")),
         "pl groupWaiting: lacks the number 24"},
        {"a number stated twice", numbers,
         written("de", "largeFileUnsupported", QStringLiteral("Dateien über 32 MiB brauchen eine aktuelle App.")),
         "de largeFileUnsupported: lacks the number 32 2 times"},
        {"untranslated", untranslated, written("de", "cancel", QStringLiteral("Cancel")), "de cancel: the English text"},
        {"English left in", englishLeftIn,
         written("de", "fileIntegrityFailed", QStringLiteral("Datei could not be verified."),
                 QStringLiteral("The file could not be verified. A new transfer is needed.")),
         "de fileIntegrityFailed: English words \"could not be\""},
        {"Latin in Arabic", letterScripts,
         written("ar", "cancel", QStringLiteral("إلغاء cancel"), QStringLiteral("Cancel")),
         "ar cancel: the letter c of script Latn"},
        {"Arabic-Indic digits in Persian", digits,
         written("fa", "untrustConfirmation", QStringLiteral("قاعدهٔ ٢٤ ساعت"), QStringLiteral("24-hour rule")),
         "fa untrustConfirmation: the digit ٢ (U+0662)"},
        {"Thai digits in Thai", digits,
         written("th", "one_hour", QStringLiteral("๑ ชั่วโมง"), QStringLiteral("1 hour")),
         "th one_hour: the digit ๑ (U+0E51)"},
        {"Gurmukhi digits in pa", digits,
         written("pa", "untrustConfirmation", QStringLiteral("੨੪ ਘੰਟਿਆਂ ਦਾ ਨਿਯਮ"), QStringLiteral("24-hour rule")),
         "pa untrustConfirmation: the digit ੨ (U+0A68)"},
        {"Urdu digits in pa_Arab", digits,
         written("pa_Arab", "untrustConfirmation", QStringLiteral("۲۴ گھنٹیاں والا اصول"), QStringLiteral("24-hour rule")),
         "pa_Arab untrustConfirmation: the digit ۲ (U+06F2)"},
        {"English quotation marks in German", quotationMarks,
         written("de", "arrivalStepConfirm", QStringLiteral("Tippe auf “Angekommen”."), QStringLiteral("Tap “Arrived”.")),
         "de arrivalStepConfirm: the quotation mark ”"},
        {"curly quotation marks in zh_TW", quotationMarks,
         written("zh_TW", "communityPublicSummary", QStringLiteral("“我周圍”是公共空間"), QStringLiteral("“Around me”")),
         "zh_TW communityPublicSummary: the quotation mark “"},
        {"a Hebrew prefix without maqaf", nameJoining,
         written("he", "nearbyStartHint", QStringLiteral("טלפון שפתוח בWendloper"), QStringLiteral("Wendloper open")),
         "he nearbyStartHint: a prefix joined without maqaf or hyphen"},
        {"a Persian prefix without its non-joiner", nameJoining,
         written("fa", "fileTooLarge", QStringLiteral("پشتیبانی میشود."), QStringLiteral("supported.")),
         "fa fileTooLarge: no U+200C after می in میشود"},
        {"a Georgian ending without a hyphen", nameJoining,
         written("ka", "nearbyStartHint", QStringLiteral("Wendloperის ვერსია"), QStringLiteral("Wendloper version")),
         "ka nearbyStartHint: an ending joined without a hyphen"},
        {"Wi-Fi in Dutch", wifiWriting, written("nl", "localWifiLabel", QStringLiteral("Lokale Wi-Fi")),
         "nl localWifiLabel: Wi-Fi for the locale's wifi"},
        {"Wi-Fi in Swedish outside app sharing", wifiWriting,
         written("sv", "enableWifiAction", QStringLiteral("Slå på Wi-Fi"), QStringLiteral("Turn on Wi-Fi")),
         "sv enableWifiAction: Wi-Fi for the locale's wifi"},
        {"an ASCII apostrophe in Turkish", punctuation,
         written("tr", "bleRetry", QStringLiteral("Bluetooth'u yeniden dene"), QStringLiteral("Try Bluetooth again")),
         "tr bleRetry: an ASCII apostrophe before a suffix"},
        {"the cooldown in words", numbers,
         written("sv", "areaAlertNotice", QStringLiteral("Larmet syns i 6 timmar, ett larm per 2 minuter.")),
         "sv areaAlertNotice: lacks the words varannan minut"},
        {"Norwegian blank before the ellipsis", ellipsis,
         written("nb", "babyMonitorStopping", QStringLiteral("Stopper …")),
         "nb babyMonitorStopping: a space before the ellipsis"},
        {"a Tamil ending without a hyphen", nameJoining,
         written("ta", "welcome_title", QStringLiteral("Wendloperக்கு வரவேற்கிறோம்!"), QStringLiteral("Welcome to Wendloper!")),
         "ta welcome_title: an ending joined without a hyphen"},
        {"a Nepali postposition joined to a Latin term", nameJoining,
         written("ne", "bleOff", QStringLiteral("Bluetoothलाई खोल्नुहोस्।"), QStringLiteral("Turn on Bluetooth.")),
         "ne bleOff: a postposition joined to a Latin term without a blank"},
        {"mojibake", hygiene, written("fr", "close", QStringLiteral("FermÃ©"), QStringLiteral("Close")),
         "fr close: mojibake"},
        {"a doubled blank", hygiene, written("it", "close", QStringLiteral("Chiudi  ora"), QStringLiteral("Close now")),
         "it close: a doubled blank"},
    };
    for (const LintCase &c : cases) {
        // All rows share the expectations below, so without this trace a failure would not tell
        // which row it belongs to.
        SCOPED_TRACE(c.name);
        // The full lists are compared, so a second finding for the same fixture fails as well. The
        // expected text must be decoded as UTF-8, since it quotes characters such as ดB and 连.
        EXPECT_EQ(c.lint({c.fault}), QStringList{QString::fromUtf8(c.expected)});
        // Only the flag differs from the fixture that was just reported, so an empty result can
        // only come from the flag.
        Sample pendingFault = c.fault;
        pendingFault.pending = true;
        // For the two lints excused here by row name, the test says nothing about pending entries.
        // Renaming either row would bring it under this check.
        if (c.lint != nullptr && QString::fromLatin1(c.name) != u"sentinels" && QString::fromLatin1(c.name) != u"empty") {
            EXPECT_TRUE(c.lint({pendingFault}).isEmpty()) << "text rules skip pending entries";
        }
        // The real samples include pending ones with their flag set. This scan is repeated for
        // each row, even where rows share a lint, which is why the samples are built once and
        // shared. Comparing with an empty list makes a failure print the findings.
        EXPECT_EQ(c.lint(catalogueSamples()), QStringList{});
    }
}

// The counterpart to the fixtures above: texts that come close to a fault but must give no
// finding.
TEST(CatalogueLints, TheReviewedWordsStayOutOfTheUntranslatedLint)
{
    // Words the language shares with English, and texts of kept terms alone.
    EXPECT_EQ(untranslated({written("fil", "error", QStringLiteral("Error")),
                            written("de", "pauseMediaAction", QStringLiteral("Pause")),
                            written("fr", "fileSizeKilobytes", QStringLiteral("Wi-Fi · Bluetooth"))}),
              QStringList{});
    // Text and English agree here down to the sentinel. The Latin letters of "Sentinel0" stand for
    // an argument and must not make the text count as untranslated.
    Sample kilobytes = written("de", "fileSizeKilobytes", QStringLiteral("\u2068Sentinel0\u2069 KiB"));
    kilobytes.arguments = {QStringLiteral("\u2068Sentinel0\u2069")};
    EXPECT_EQ(untranslated({kilobytes}), QStringList{});
    // Digits of the locale's own system are allowed, Latin letters inside kept terms.
    EXPECT_EQ(digits({written("fa", "untrustConfirmation", QStringLiteral("\u06F2\u06F4 ساعت"), QStringLiteral("x"))}),
              QStringList{});
    // One Japanese text mixes Han, Hiragana and Katakana, so the locale must accept all three
    // scripts, besides the Latin letters of the kept name.
    EXPECT_EQ(letterScripts({written("ja", "nearbyStartHint", QStringLiteral("Wendloperを開いているスマートフォン"),
                                     QStringLiteral("x"))}),
              QStringList{});
    // میان begins with the letters of the prefix می but is a word of its own, so it needs no
    // non-joiner, unlike میشود in the fixture above. The Hebrew text joins one prefix with a maqaf
    // and the other with a hyphen, and both must pass.
    EXPECT_EQ(nameJoining({written("fa", "x", QStringLiteral("میان دو دستگاه"), QStringLiteral("x")),
                           written("he", "x", QStringLiteral("ב־Wendloper ומ-Bitchat"), QStringLiteral("x"))}),
              QStringList{});
}

// Small fixtures first show what counts as a missing number; then the same rule runs over the
// plural methods of all supported locales.
TEST(CatalogueLints, PluralTextsShowTheirCountAndSupplyTheLocalesForms)
{
    // A count of 5 has no word form that excuses it, so the text must show the digit.
    EXPECT_EQ(pluralCounts({{QStringLiteral("de"), QStringLiteral("groupMembersCount"), 5, QStringLiteral("Mitglieder")}}),
              QStringList{QStringLiteral("de groupMembersCount: no 5 in the text for 5")});
    // The word forms of exactly one, and in Arabic of zero and two.
    EXPECT_EQ(pluralCounts({{QStringLiteral("de"), QStringLiteral("groupMembersCount"), 1, QStringLiteral("Ein Mitglied")},
                            {QStringLiteral("ar"), QStringLiteral("groupMembersCount"), 2, QStringLiteral("عضوان")},
                            {QStringLiteral("ar"), QStringLiteral("groupMembersCount"), 0, QStringLiteral("لا أعضاء")}}),
              QStringList{});
    std::vector<PluralText> all;
    for (const AppLocale &locale : AppLocalizations::supportedLocales()) {
        // The catalogue is a temporary that lasts to the end of this statement, long enough for
        // pluralTexts to call its methods. Only the collected texts are kept.
        const auto texts = pluralTexts(*l10n::createCatalogue(locale.name()));
        all.insert(all.end(), texts.begin(), texts.end());
    }
    // Keeps the next expectation from passing on an empty or short list. One plural method in one
    // locale gives 1,002 texts: the counts 0 to 1,000 are 1,001, and 10^6 is one more. The total
    // must exceed 45 such blocks, or 45,090 texts.
    EXPECT_GT(all.size(), size_t(45 * 1002));
    EXPECT_EQ(pluralCounts(all), QStringList{});
    EXPECT_EQ(pluralFormsSupplied(), QStringList{});
}

TEST(CatalogueLints, AllMarksEveryKeyOfALocaleComplete)
{
    // A small manifest showing both ways to mark a locale: the string "all" for fr and an array of
    // key names for de. The "keys" array is what "all" is resolved against.
    const QJsonObject manifest{
        {QStringLiteral("complete"), QJsonObject{{QStringLiteral("fr"), QStringLiteral("all")},
                                                 {QStringLiteral("de"), QJsonArray{QStringLiteral("close")}}}},
        {QStringLiteral("keys"), QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("close")}},
                                            QJsonObject{{QStringLiteral("name"), QStringLiteral("cancel")}}}}};
    const auto complete = completeSets(manifest);
    // "all" comes back as the plain key names close and cancel, so pending() can look keys up
    // without a special case. The parentheses around the set are needed because the preprocessor
    // would otherwise split the macro's arguments at the comma inside the braces.
    EXPECT_EQ(complete.value(QStringLiteral("fr")), (QSet<QString>{QStringLiteral("close"), QStringLiteral("cancel")}));
    // The array form is taken as it stands: cancel is in the manifest but not in the set for de.
    EXPECT_EQ(complete.value(QStringLiteral("de")), QSet<QString>{QStringLiteral("close")});
    // The key cancel is named nowhere under fr; it is reported only because "all" covers it. No
    // report is asked for, so the default null pointer applies.
    EXPECT_EQ(pending({{QStringLiteral("fr"), {QStringLiteral("cancel")}}}, complete),
              QStringList{QStringLiteral("fr cancel: pending in a set marked complete")});
}

TEST(CatalogueLints, PluralFormsAreTheLocalesCategories)
{
    // Japanese has the single category "other", so "few" could never be chosen. As "other" is
    // supplied, the stray form is the only finding.
    EXPECT_EQ(pluralForms(QStringLiteral("ja"), QStringLiteral("groupMembersCount"),
                          {QStringLiteral("few"), QStringLiteral("other")}),
              QStringList{QStringLiteral("ja groupMembersCount: the form \"few\" is no category of the locale")});
    // Russian also has "few" and "many", yet only the missing "other" is reported: this lint does
    // not ask for the remaining categories.
    EXPECT_EQ(pluralForms(QStringLiteral("ru"), QStringLiteral("groupMembersCount"), {QStringLiteral("one")}),
              QStringList{QStringLiteral("ru groupMembersCount: no \"other\" form")});
    // Exact forms are always allowed; "many" of French and Portuguese serves whole numbers.
    EXPECT_EQ(pluralForms(QStringLiteral("ja"), QStringLiteral("k"), {QStringLiteral("one"), QStringLiteral("other")}),
              QStringList{});
    // The locale is passed with its region, so the categories must be found for pt_BR as well as
    // for plain language names.
    EXPECT_EQ(pluralForms(QStringLiteral("pt_BR"), QStringLiteral("k"), {QStringLiteral("many"), QStringLiteral("other")}),
              QStringList{});
    EXPECT_EQ(pluralFormsOfData(), QStringList{});
}

// Covers both kinds of sentinel: those in `arguments` must appear in the text, and those in
// `unread` must not.
TEST(CatalogueLints, SentinelArgumentsStandOnceInEveryClass)
{
    const QStringList findings = sentinelArguments(catalogueSamples());
    EXPECT_EQ(findings, QStringList{});
    // With a grouping point, "987.654" no longer contains the unbroken run 987654 that the lint
    // looks for. Two findings are expected for this one text; only their number is checked, not
    // their wording.
    Sample grouped = written("de", "areaAudience", QStringLiteral("≈ 987.654 Personen"));
    grouped.arguments = {QStringLiteral("987654")};
    EXPECT_EQ(sentinelArguments({grouped}).size(), 2);
    // `arguments` stays empty here, so the only possible objection is that the text shows a value
    // listed as unread.
    Sample unread = written("nb", "nickname_too_long", QStringLiteral("Høyst 987654 tegn."));
    unread.unread = {QStringLiteral("987654")};
    EXPECT_EQ(sentinelArguments({unread}),
              QStringList{QStringLiteral("nb nickname_too_long: reads the unread argument 987654")});
}

// The real data comes first: no key of a set marked complete may be pending. The fixtures after it
// prove that such a key would be reported, which the real data cannot show while it yields no
// findings.
TEST(CatalogueLints, PendingReportsEachLocaleAndFailsForACompleteSet)
{
    QStringList report;
    EXPECT_EQ(pending(pendingKeys(), completeSets(), &report), QStringList{});
    // One line for each locale that still has a pending key.
    EXPECT_EQ(report.filter(QRegularExpression(QStringLiteral("^\\w+: [1-9]\\d* pending$"))), report);
    // Together with the pattern above, this ties the number of lines to the number of locales in
    // the pending data. On a mismatch the whole report is printed.
    EXPECT_EQ(report.size(), pendingKeys().size()) << report.join(u'\n').toStdString();
    // Written to standard output on a passing run too, so the state of the translations can be
    // read from the test log.
    for (const QString &line : report) {
        std::cout << line.toStdString() << '\n';
    }

    // The set for ar holds two keys but only retryAction is pending, so exactly one finding is
    // expected and error stays unmentioned.
    const QHash<QString, QSet<QString>> pendingFixture = {{QStringLiteral("ar"), {QStringLiteral("retryAction")}}};
    const QHash<QString, QSet<QString>> complete = {{QStringLiteral("ar"), {QStringLiteral("retryAction"), QStringLiteral("error")}}};
    EXPECT_EQ(pending(pendingFixture, complete),
              QStringList{QStringLiteral("ar retryAction: pending in a set marked complete")});
    // A locale marked "all" fails for any key that falls back to English again.
    const QJsonObject manifest{{QStringLiteral("complete"), QJsonObject{{QStringLiteral("ar"), QStringLiteral("all")}}},
                               {QStringLiteral("keys"), QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("retryAction")}}}}};
    // The same pending key, with the set now expanded from "all" instead of listed by hand; the
    // finding must be the same.
    EXPECT_EQ(pending(pendingFixture, completeSets(manifest)),
              QStringList{QStringLiteral("ar retryAction: pending in a set marked complete")});
}

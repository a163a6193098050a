/*
 * Checks the fixed texts behind express messages, aid cards, safety statuses and SOS calls, in
 * English and in other locales. Phrases and category labels are looked up through typed helpers
 * and again through string keys, and the two must agree. Tests share one English catalogue from
 * english() and build the others with l10n::createCatalogue. A code without a phrase must give
 * back the text that came with the message. The last test pins literal strings per locale, so a
 * reworded translation fails there.
 */
#include "l10n/generated/app_localizations.h"
#include "l10n/generated/app_localizations_locales.h"
#include "l10n/express_messages.h"
#include "l10n/mutual_aid_texts.h"

#include "support/printers.h"

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::AidCategory;
using wendl::AidType;
using wendl::ExpressMessage;

namespace {

// A catalogue whose water phrase differs from the English one, standing in for a translation.
class FrenchWater final : public l10n::AppLocalizationsEn {
public:
    // The base gets fr as its locale name, but its phrases stay English except the one overridden
    // below.
    FrenchWater() : AppLocalizationsEn(QStringLiteral("fr")) {}
    QString expressWater() const override { return QStringLiteral("J'ai besoin d'eau"); }
};

// Built on the first call and shared for the rest of the run, so the returned reference stays
// valid after the call.
const AppLocalizations &english()
{
    static const l10n::AppLocalizationsEn catalogue;
    return catalogue;
}

} // namespace

TEST(ExpressTexts, EveryCodeHasItsEnglishPhraseUnderItsKey)
{
    const std::pair<ExpressMessage, const char *> phrases[] = {
        {ExpressMessage::safe, "I'm safe"},
        {ExpressMessage::help, "I need help"},
        {ExpressMessage::water, "I need water"},
        {ExpressMessage::medical, "I need medical care"},
        {ExpressMessage::where, "Where are you?"},
        {ExpressMessage::stay, "Stay where you are"},
        {ExpressMessage::coming, "I'm on my way"},
        {ExpressMessage::exit, "I'm looking for an exit"},
        {ExpressMessage::meeting, "Meet at the agreed place"},
        {ExpressMessage::battery, "My battery is low"},
        {ExpressMessage::yes, "Yes"},
        {ExpressMessage::no, "No"},
    };
    for (const auto &[value, phrase] : phrases) {
        SCOPED_TRACE(phrase);
        EXPECT_EQ(LocalizedExpressMessage::text(value, english()), QString::fromUtf8(phrase));
        // The catalogue key is express followed by the code's name with its first letter raised:
        // water becomes Water, then expressWater. Renaming a code therefore breaks the string
        // lookup, and an empty name would make key[0] invalid.
        QString key = wendl::name(value);
        key[0] = key[0].toUpper();
        EXPECT_EQ(english().text(QStringLiteral("express") + key), QString::fromUtf8(phrase));
    }
}

TEST(ExpressTexts, ExpressTextFollowsTheReadersCatalogueAndFallsBackToTheReceivedText)
{
    const FrenchWater french;
    const QString received = QStringLiteral("Necesito agua");
    // Code 3 is water, so the reader's catalogue decides the phrase and the Spanish text received
    // is ignored. 42, 0 and a missing code have no phrase, so the received text is shown
    // unchanged.
    EXPECT_EQ(expressText(french, 3, received), QStringLiteral("J'ai besoin d'eau"));
    EXPECT_EQ(expressText(english(), 3, received), QStringLiteral("I need water"));
    EXPECT_EQ(expressText(english(), 42, received), received);
    EXPECT_EQ(expressText(english(), 0, received), received);
    EXPECT_EQ(expressText(english(), std::nullopt, received), received);
}

TEST(AidTexts, TitlesLabelsAndEndedLabelsComeFromTheCatalogue)
{
    EXPECT_EQ(aidCardTitle(english(), {AidType::need, AidCategory::water}), QStringLiteral("Need \u00B7 Water"));
    EXPECT_EQ(aidCardTitle(english(), {AidType::offer, AidCategory::care}),
              QStringLiteral("Offer \u00B7 Care and medicines"));
    EXPECT_EQ(aidEndedLabel(english(), {AidType::need, AidCategory::food}), QStringLiteral("Need met"));
    EXPECT_EQ(aidEndedLabel(english(), {AidType::offer, AidCategory::food}), QStringLiteral("No longer available"));

    const std::pair<AidCategory, const char *> labels[] = {
        {AidCategory::water, "Water"},         {AidCategory::food, "Food"},
        {AidCategory::charging, "Charging"},   {AidCategory::care, "Care and medicines"},
        {AidCategory::shelter, "Shelter"},     {AidCategory::transport, "Transport or carpool"},
        {AidCategory::lostItem, "Lost item"},  {AidCategory::foundItem, "Found item"},
        {AidCategory::other, "Other"},
    };
    // Runs parallel to labels: keys[i] is the string key for labels[i]. The loop takes its bound
    // from labels, so a row added there needs a key at the same position, or keys is read past its
    // end.
    const char *keys[] = {"aidWater", "aidFood", "aidCharging", "aidCare", "aidShelter",
                          "aidTransport", "aidLostItem", "aidFoundItem", "aidOther"};
    for (std::size_t i = 0; i < std::size(labels); ++i) {
        SCOPED_TRACE(keys[i]);
        EXPECT_EQ(aidCategoryLabel(english(), labels[i].first), QString::fromUtf8(labels[i].second));
        EXPECT_EQ(english().text(QString::fromLatin1(keys[i])), QString::fromUtf8(labels[i].second));
    }
}

namespace {

// English is left out, since the test below requires phrases that differ from the English ones.
const QStringList firstHalf = QStringLiteral("ar bn cs de el es fa fi fil fr he hi hu id it ja ka ko mg mr ms").split(u' ');

} // namespace

TEST(ExpressTexts, EveryLocaleWritesItsOwnPhraseForEachCodeAndCategory)
{
    // Acts as a marker: a phrase equal to it means the lookup fell back instead of finding a
    // translation.
    const QString carried = QStringLiteral("carried text");
    for (const QString &locale : firstHalf) {
        SCOPED_TRACE(locale.toStdString());
        const auto texts = l10n::createCatalogue(locale);
        for (std::int64_t code = 1; code <= 12; ++code) {
            const QString phrase = expressText(*texts, code, carried);
            EXPECT_FALSE(phrase.trimmed().isEmpty()) << code;
            EXPECT_NE(phrase, carried) << code;
            // Spanish and Italian write "No" as English does.
            const bool sameWord = code == 12 && (locale == u"es" || locale == u"it");
            // Comparing two booleans checks both directions: for code 12 in es or it the phrase
            // must equal the English one, and otherwise it must differ. A phrase left in English
            // fails, and so does an exception that no longer holds.
            EXPECT_EQ(phrase == expressText(english(), code, carried), sameWord) << code;
        }
        // 0 and 13 lie just outside the codes 1 to 12, so both ends of the range are checked.
        EXPECT_EQ(expressText(*texts, 0, carried), carried);
        EXPECT_EQ(expressText(*texts, 13, carried), carried);
        for (const AidCategory category : wendl::aidCategories) {
            const QString label = aidCategoryLabel(*texts, category);
            EXPECT_FALSE(label.trimmed().isEmpty()) << wendl::code(category);
            EXPECT_NE(label, aidCategoryLabel(english(), category)) << wendl::code(category);
        }
    }
}

// A receiving group bubble hides a safety status whose body equals its own locale's text, and an
// SOS without a message carries the default one: these texts travel, so an edit changes what
// devices of other versions show.
TEST(SafetyTexts, TheTextsOtherDevicesReadStayAsSent)
{
    const struct {
        const char *locale;
        const char *safety;
        const char *sos;
    } sent[] = {
        {"ar", "أنا بخير.", "أحتاج إلى المساعدة."},
        {"bn", "আমি ভালো আছি।", "আমার সাহায্য দরকার।"},
        {"cs", "Jsem v bezpečí.", "Potřebuji pomoc."},
        {"de", "Mir geht es gut.", "Ich brauche Hilfe."},
        {"el", "Είμαι ασφαλής.", "Χρειάζομαι βοήθεια."},
        {"es", "Estoy bien.", "Necesito ayuda."},
        {"fa", "من در امانم.", "به کمک نیاز دارم."},
        {"fi", "Olen turvassa.", "Tarvitsen apua."},
        {"fil", "Ligtas ako.", "Kailangan ko ng tulong."},
        {"fr", "Je vais bien.", "J’ai besoin d’aide."},
        {"he", "אני במקום בטוח.", "נדרשת לי עזרה."},
        {"hi", "मैं ठीक हूँ।", "मुझे मदद चाहिए।"},
        {"hu", "Biztonságban vagyok.", "Segítségre van szükségem."},
        {"id", "Saya baik-baik saja.", "Saya membutuhkan bantuan."},
        {"it", "Sto bene.", "Ho bisogno di aiuto."},
        {"ja", "私は無事です。", "助けが必要です。"},
        {"ka", "უსაფრთხოდ ვარ.", "დახმარება მჭირდება."},
        {"ko", "저는 무사해요.", "도움이 필요합니다."},
        {"mg", "Voaro aho.", "Mila fanampiana aho."},
        {"mr", "मी ठीक आहे.", "मला मदत हवी आहे."},
        {"ms", "Saya selamat.", "Saya perlukan bantuan."},
        {"en", "I’m safe.", "I need help."},
    };
    for (const auto &row : sent) {
        SCOPED_TRACE(row.locale);
        const auto texts = l10n::createCatalogue(QString::fromLatin1(row.locale));
        EXPECT_EQ(texts->safetyMessage(), QString::fromUtf8(row.safety));
        // With no space at either end, a body that gets trimmed still equals the catalogue text.
        EXPECT_EQ(texts->safetyMessage(), texts->safetyMessage().trimmed());
        EXPECT_EQ(texts->sosDefaultMessage(), QString::fromUtf8(row.sos));
    }
}

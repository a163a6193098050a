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
    FrenchWater() : AppLocalizationsEn(QStringLiteral("fr")) {}
    QString expressWater() const override { return QStringLiteral("J'ai besoin d'eau"); }
};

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
        QString key = wendl::name(value);
        key[0] = key[0].toUpper();
        EXPECT_EQ(english().text(QStringLiteral("express") + key), QString::fromUtf8(phrase));
    }
}

TEST(ExpressTexts, ExpressTextFollowsTheReadersCatalogueAndFallsBackToTheReceivedText)
{
    const FrenchWater french;
    const QString received = QStringLiteral("Necesito agua");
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
    const char *keys[] = {"aidWater", "aidFood", "aidCharging", "aidCare", "aidShelter",
                          "aidTransport", "aidLostItem", "aidFoundItem", "aidOther"};
    for (std::size_t i = 0; i < std::size(labels); ++i) {
        SCOPED_TRACE(keys[i]);
        EXPECT_EQ(aidCategoryLabel(english(), labels[i].first), QString::fromUtf8(labels[i].second));
        EXPECT_EQ(english().text(QString::fromLatin1(keys[i])), QString::fromUtf8(labels[i].second));
    }
}

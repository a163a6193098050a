/*
 * Turns the category and type of a mutual-aid entry into catalogue texts for its card; the title
 * builds on the category label, and nothing is stored between calls.
 */
#include "l10n/mutual_aid_texts.h"

#include "l10n/generated/app_localizations.h"

namespace wendloper {

QString aidCategoryLabel(const AppLocalizations &catalogue, wendl::AidCategory category)
{
    using wendl::AidCategory;
    // There is no default case, so a compiler that checks enum switches can point out a category
    // added without a label.
    switch (category) {
    case AidCategory::water:
        return catalogue.aidWater();
    case AidCategory::food:
        return catalogue.aidFood();
    case AidCategory::charging:
        return catalogue.aidCharging();
    case AidCategory::care:
        return catalogue.aidCare();
    case AidCategory::shelter:
        return catalogue.aidShelter();
    case AidCategory::transport:
        return catalogue.aidTransport();
    case AidCategory::lostItem:
        return catalogue.aidLostItem();
    case AidCategory::foundItem:
        return catalogue.aidFoundItem();
    case AidCategory::other:
        return catalogue.aidOther();
    }
    // Reaching this point is undefined behaviour, so a category converted from a raw number must
    // be checked before the call.
    Q_UNREACHABLE();
}

QString aidCardTitle(const AppLocalizations &catalogue, const wendl::MutualAid &aid)
{
    // Any type other than need takes the offer title.
    const QString title = aid.type == wendl::AidType::need ? catalogue.aidNeedTitle() : catalogue.aidOfferTitle();
    return title + QStringLiteral(" \u00B7 ") + aidCategoryLabel(catalogue, aid.category);
}

QString aidEndedLabel(const AppLocalizations &catalogue, const wendl::MutualAid &aid)
{
    return aid.type == wendl::AidType::need ? catalogue.aidSatisfied() : catalogue.aidUnavailable();
}

} // namespace wendloper

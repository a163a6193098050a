#pragma once

#include "safety/mutual_aid.h"

#include <QString>

namespace wendloper {

class AppLocalizations;

// The label of an aid category ("Water", "Care and medicines", ...).
QString aidCategoryLabel(const AppLocalizations &catalogue, wendl::AidCategory category);
// The type's title, " · " and the category's label ("Need · Water").
QString aidCardTitle(const AppLocalizations &catalogue, const wendl::MutualAid &aid);
// What a card shows once its author has ended it: "Need met" or "No longer available".
QString aidEndedLabel(const AppLocalizations &catalogue, const wendl::MutualAid &aid);

} // namespace wendloper

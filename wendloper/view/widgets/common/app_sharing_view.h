#pragma once

// The localized texts about a shared application package.

#include "platform/app_invitation_web_content.h"

namespace wendloper {

class AppLocalizations;
class AppSharingPackage;

// The package's texts in the catalogue's language, its size written as attachments show sizes.
AppSharingPackageCopy appSharingPackageCopy(const AppLocalizations &texts, const AppSharingPackage &package);

} // namespace wendloper

#pragma once

// The localized texts about a shared application package.

#include "platform/app_invitation_web_content.h"

namespace wendloper {

class AppLocalizations;
class AppSharingPackage;

// The package's texts in the catalogue's language, its size written as attachments show sizes.
AppSharingPackageCopy appSharingPackageCopy(const AppLocalizations &texts, const AppSharingPackage &package);

} // namespace wendloper

namespace wendloper {

// The web pages' texts in the screen's language, without package texts.
AppInvitationWebCopy appInvitationWebCopy(const AppLocalizations &texts, QString languageTag, bool rightToLeft);

} // namespace wendloper

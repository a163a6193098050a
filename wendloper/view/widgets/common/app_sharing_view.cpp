#include "view/widgets/common/app_sharing_view.h"

#include "l10n/generated/app_localizations.h"
#include "platform/app_sharing_package.h"
#include "service/attachments/attachment_names.h"

namespace wendloper {

AppSharingPackageCopy appSharingPackageCopy(const AppLocalizations &texts, const AppSharingPackage &package)
{
    return AppSharingPackageCopy{
        .downloadLabel = texts.appShareDownloadAndroid(),
        .downloadHint = texts.appShareInsecureDownloadHint(),
        .detailsTitle = texts.appShareDetails(),
        .versionLabel = texts.version(),
        .sizeLabel = texts.appShareSize(),
        .size = attachmentSizeLabel(package.length(), texts),
        .checksumLabel = texts.appShareChecksum(),
        .certificateLabel = texts.appShareCertificate(),
        .trustHint = texts.appShareTrustHint(),
    };
}

} // namespace wendloper

namespace wendloper {

AppInvitationWebCopy appInvitationWebCopy(const AppLocalizations &texts, QString languageTag, bool rightToLeft)
{
    return AppInvitationWebCopy{
        .languageTag = std::move(languageTag),
        .appName = QStringLiteral("Wendloper"),
        .openLabel = texts.appInviteOpenBrowser(),
        .browserHint = texts.appShareBrowserHint() + QStringLiteral("\n\n") + texts.inPersonCompareHint(),
        .rightToLeft = rightToLeft,
        .packageCopy = std::nullopt,
    };
}

} // namespace wendloper

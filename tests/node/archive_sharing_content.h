#pragma once

// The app-sharing content of the test programs: real `AppSharingContent` over a client archive
// read from one file (no installed package, as on the desktop), with the catalogue's copy in one
// language.

#include "l10n/generated/app_localizations.h"
#include "platform/app_sharing_content.h"
#include "platform/asset_bundle.h"
#include "platform/installed_app_package.h"
#include "platform/offline_web_native.h"
#include "view/widgets/common/app_sharing_view.h"

#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QLocale>

#include <memory>

namespace wendloper::test {

// The client archive read from one file, under its asset path.
class ArchiveFileAssets final : public AssetBundle {
public:
    explicit ArchiveFileAssets(QString path) : path_(std::move(path)) {}
    QCoro::Task<QByteArray> load(QString path) override
    {
        QFile file(path_);
        if (path != QLatin1String(OfflineWebClient::assetPath) || !file.open(QIODevice::ReadOnly)) {
            throw wendl::StateError(QStringLiteral("Asset not found: ") + path);
        }
        co_return file.readAll();
    }
    bool exists(const QString &path) const override
    {
        return path == QLatin1String(OfflineWebClient::assetPath) && QFile::exists(path_);
    }

private:
    QString path_;
};

// The content of one invitation over `client`, in `language`'s copy.
inline QCoro::Task<std::shared_ptr<AppSharingContent>> archiveSharingContent(std::shared_ptr<OfflineWebClient> client,
                                                                             QString language)
{
    const QLocale locale(language);
    std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(language);
    QCoro::Task<bool> asking = client->hasOfflineWebClient();
    const bool present = co_await asking;
    co_return AppSharingContent::create(
        appInvitationWebCopy(*texts, language, locale.textDirection() == Qt::RightToLeft),
        [texts](const AppSharingPackage &package) { return appSharingPackageCopy(*texts, package); },
        client->loader(), present, [](std::function<bool()> liveness) {
            return InstalledAppPackage::create(nullptr, InstalledAppPackage::platformSupported, std::move(liveness));
        });
}

} // namespace wendloper::test

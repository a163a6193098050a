#pragma once

// What an invited person's browser receives while app sharing is ready: the landing page, the
// offline client's start page and files, and the application package's download.

#include "lan/lan_content.h"
#include "platform/app_sharing_package.h"
#include "platform/offline_web_native.h"

#include <QUrl>

namespace wendl {
class AppInvitation;
}

namespace wendloper {

// The localized texts about a shared package.
struct AppSharingPackageCopy {
    QString downloadLabel;
    QString downloadHint;
    QString detailsTitle;
    QString versionLabel;
    QString sizeLabel;
    QString size;
    QString checksumLabel;
    QString certificateLabel;
    QString trustHint;
};

// The texts of the web pages, in the language of the sharing device's screen.
struct AppInvitationWebCopy {
    QString languageTag;
    QString appName;
    QString openLabel;
    QString browserHint;
    bool rightToLeft = false;
    std::optional<AppSharingPackageCopy> packageCopy;
};

class AppInvitationWebContent : public std::enable_shared_from_this<AppInvitationWebContent> {
public:
    // The one inline script of the landing page: it hands the page's fragment to the client link.
    static constexpr char landingScript[] = "document.getElementById('client').hash = window.location.hash;";

    // ArgumentError "Localized package details required" for a package without package texts.
    static std::shared_ptr<AppInvitationWebContent> create(std::shared_ptr<AppSharingPackage> package,
                                                           bool clientPresent, AppInvitationWebCopy copy,
                                                           std::function<bool()> liveness,
                                                           std::shared_ptr<wendl::AppInvitation> invitation,
                                                           OfflineWebLoader clientLoader);

    QCoro::Task<std::optional<wendl::LanContent>> load(QUrl uri);
    QCoro::Task<std::optional<wendl::LanStreamContent>> loadStream(QUrl uri);
    bool current() { return liveness_.current(); }
    void retire() { liveness_.retire(); }

    // No query, no fragment, a path from "/" without "%", "\" or a "." or ".." segment.
    static bool validUri(const QUrl &uri);
    // The landing page's policy, with the hash of its script.
    static QString contentSecurityPolicy();

    QString landingPath() const;
    QString clientPath() const;
    QString packagePath() const;

private:
    AppInvitationWebContent(std::shared_ptr<AppSharingPackage> package, bool clientPresent, AppInvitationWebCopy copy,
                            std::function<bool()> liveness, QString token, OfflineWebLoader clientLoader);

    std::optional<wendl::LanContent> landing();

    std::shared_ptr<AppSharingPackage> package_;
    bool clientPresent_;
    AppInvitationWebCopy copy_;
    SharingLiveness liveness_;
    QString token_;
    OfflineWebLoader clientLoader_;
};

} // namespace wendloper

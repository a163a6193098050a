#pragma once

// The one owner of app sharing for one invitation: prepares the package, serves the invitation's
// web content while ready and ends with the invitation.

#include "core/async.h"
#include "lan/lan_host.h"
#include "platform/app_invitation_web_content.h"
#include "platform/installed_app_package.h"

namespace wendloper {

class AppSharingContent : public std::enable_shared_from_this<AppSharingContent> {
public:
    using PackageCopyBuilder = std::function<AppSharingPackageCopy(const AppSharingPackage &package)>;
    using ReaderFactory = std::function<std::shared_ptr<InstalledAppPackage>(std::function<bool()> liveness)>;

    // `copy` is without package texts; `clientPresent` is the answer of hasOfflineWebClient.
    static std::shared_ptr<AppSharingContent> create(AppInvitationWebCopy copy, PackageCopyBuilder packageCopy,
                                                     OfflineWebLoader clientLoader, bool clientPresent,
                                                     ReaderFactory readers);

    // Takes ownership of app sharing for the invitation. StateError "Application sharing already
    // owned" on a second call or after retirement, "Application sharing ended" once no longer current.
    wendl::Future<void> prepare(std::shared_ptr<wendl::AppInvitation> invitation, std::function<bool()> liveness);
    bool current();
    bool ready() const { return web_ != nullptr; }
    bool clientPresent() const { return clientPresent_; }
    // The prepared package while current and ready.
    std::shared_ptr<AppSharingPackage> package();

    QCoro::Task<std::optional<wendl::LanContent>> load(QUrl uri);
    QCoro::Task<std::optional<wendl::LanStreamContent>> loadStream(QUrl uri);
    // load and loadStream for the invitation host, bound to this content without holding it.
    wendl::LanHost::Content contentFunction();
    wendl::LanHost::StreamContent streamContentFunction();

    void retire();
    wendl::Future<void> close();

private:
    AppSharingContent(AppInvitationWebCopy copy, PackageCopyBuilder packageCopy, OfflineWebLoader clientLoader,
                      bool clientPresent, ReaderFactory readers);

    QCoro::Task<> prepareSteps(std::shared_ptr<AppSharingContent> self,
                               std::shared_ptr<wendl::AppInvitation> invitation);
    QCoro::Task<> closeSteps(std::shared_ptr<AppSharingContent> self);
    void checkCurrent();

    AppInvitationWebCopy copy_;
    PackageCopyBuilder packageCopy_;
    OfflineWebLoader clientLoader_;
    bool clientPresent_;
    ReaderFactory readers_;
    std::function<bool()> check_;
    SharingLiveness liveness_;
    std::shared_ptr<InstalledAppPackage> reader_;
    std::shared_ptr<AppSharingPackage> package_;
    std::shared_ptr<AppInvitationWebContent> web_;
    std::optional<wendl::Future<void>> prepared_;
    std::optional<wendl::Future<void>> closed_;
};

} // namespace wendloper

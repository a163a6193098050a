/*
 * Gives the settings and legal pages the shipped assets and one table of callbacks that lead to
 * the pages above them. The table is filled once, when the graph registers its services, and each
 * entry looks up what it needs only when a page calls it. The licence page is put together here;
 * the others are built by their own modules from the registry or the calling object.
 */
#include "app/graph/settings_wiring.h"
#include "app/graph/finding_availability.h"
#include "app/graph/finding_entries.h"

#include "app/shell/app_log.h"
#include "app/shell/software_notices.h"
#include "controller/app_service_context.h"
#include "platform/asset_bundle.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "view/pages/app_invitation/app_invitation_page_model.h"
#include "view/pages/app_invitation/app_invitation_route.h"
#include "view/pages/finding/finding_access_page.h"
#include "view/pages/profile/social_profile_screens.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/pages/settings/settings_page_model.h"

#include "core/async.h"

#include <QPointer>

namespace wendloper {

namespace {

// The bundled notices' collector keeps its bundle for the life of the process.
AssetBundle &processAssets()
{
    static ResourceAssetBundle assets;
    return assets;
}

// The builder given to `ui` may run after this call has returned, so it holds its own copies of
// both strings and no reference to `ui`.
void openLicencePage(AppUi &ui, QString name, QString version)
{
    registerBundledSoftwareNotices(processAssets());
    ui.open([name, version](QObject *parent) -> QObject * {
        auto *notices = new SoftwareNoticesModel();
        const PageBuilder build = qmlPageBuilder(
            QStringLiteral("qrc:/Wendloper/qml/pages/settings/LicensePage.qml"), QStringLiteral("The licence page"),
            {{QStringLiteral("applicationName"), name},
             {QStringLiteral("applicationVersion"), version},
             {QStringLiteral("notices"), QVariant::fromValue<QObject *>(notices)}});
        QObject *page = build(parent);
        // Without a page the model has no parent yet and would leak, so it is deleted by hand.
        // From setParent() on, the page owns it and takes it down with itself.
        if (!page) {
            delete notices;
            return nullptr;
        }
        notices->setParent(page);
        // The coroutine lambda captures nothing, because a capture would die with the temporary
        // closure while a parameter is kept in the coroutine's frame.
        wendl::runDetached([](QPointer<SoftwareNoticesModel> notices) -> QCoro::Task<> {
            if (notices) {
                co_await notices->load();
            }
        }(QPointer<SoftwareNoticesModel>(notices)), QStringLiteral("list the software licences"));
        return page;
    });
}

} // namespace

void addSettingsServices(AppServices &services)
{
    services.add<AssetBundle>(std::make_shared<ResourceAssetBundle>());
    auto routes = std::make_shared<SettingsRoutes>();
    routes->openLicences = [](AppUi &ui, QObject *, QString name, QString version) {
        openLicencePage(ui, std::move(name), std::move(version));
    };
    routes->openSocialProfile = [registry = &services](QObject *) { openSocialProfilePage(*registry); };
    routes->openAppInvitation = [registry = &services](QObject *) {
        // Asked at each call, so a graph without AppUi makes this route do nothing instead of
        // failing.
        if (registry->contains<AppUi>()) {
            const wendl::Future<QVariant> shown =
                openAppInvitationPage(registry->read<AppUi>(), AppInvitationIntent::share);
            Q_UNUSED(shown);
        }
    };
    routes->findingAccessEntry = [](QObject *context) -> QObject * {
        return new FindingFeatureBuilder(context, [](QObject *at) {
            return findingAccessEntryAvailable(AppServiceContext::services(at));
        });
    };
    routes->openFindingAccess = [](QObject *context) {
        const wendl::Future<void> shown = showFindingAccess(context, [](const FindingPageParts &parts) {
            // Parts without services give a null page.
            return parts.services ? createFindingAccessPage(*parts.services, parts.prepareNotifications, parts.parent)
                                  : nullptr;
        });
        Q_UNUSED(shown);
    };
    services.add(routes);
}

} // namespace wendloper

// The settings page's routes as the application installs them: the licence page with the
// application's name, no version when the platform gave none, and the bundled notices listed.
#include "app/graph/settings_wiring.h"

#include "controller/app_service_context.h"
#include "platform/application_state.h"
#include "platform/asset_bundle.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "view/pages/settings/settings_page_model.h"
#include "wendloper/view/stack_window_fixture.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::run;

namespace {

TEST(SettingsWiring, TheLicencePageNamesTheApplicationAndListsTheBundledNotices)
{
    ApplicationState state;
    state.setResumed(true);
    auto ui = std::make_shared<AppUi>(state);
    AppServices services;
    services.add(ui);
    addSettingsServices(services);
    EXPECT_TRUE(services.contains<AssetBundle>());
    const SettingsRoutes &routes = services.read<SettingsRoutes>();
    ASSERT_TRUE(routes.openLicences);
    // The settings entry opens the app invitation page; the profile page opens over the social
    // profile feature (none in this registry, so opening it does nothing).
    EXPECT_TRUE(routes.openAppInvitation);
    ASSERT_TRUE(routes.openSocialProfile);
    routes.openSocialProfile(nullptr);
    {
        AppServiceContext scope(services);
        wendloper::test::StackWindow screen;
        screen.mount(scope, QByteArray(), u"en", ui.get());
        routes.openLicences(*ui, nullptr, QStringLiteral("Wendloper"), QString());
        ASSERT_TRUE(wendl::test::waitInEventLoop(
            [&] { return screen.object("licensePage") && !screen.pushing(); }, 10000));
        QQuickItem *list = screen.item("licenseList");
        ASSERT_TRUE(list);
        EXPECT_TRUE(wendl::test::waitInEventLoop([&] { return list->property("count").toInt() > 0; }, 10000));
        EXPECT_EQ(screen.item("licenseName")->property("text").toString(), QStringLiteral("Wendloper"));
        EXPECT_FALSE(screen.item("licenseVersion")->isVisible());
        EXPECT_EQ(screen.item("licenseIcon")->width(), 64);
        screen.grab(QStringLiteral("settings-licences.png"));
    }
    run(services.reset());
}

} // namespace

// The onboarding services inside the real service graph: community policy, then the age gate,
// the contact access and the login controller, as the root reads them.
#include "app/graph/service_graph.h"
#include "controller/settings_controller.h"
#include "service/account/age_gate_service.h"
#include "service/core/app_services.h"
#include "service/account/community_policy_service.h"
#include "service/account/stored_contact_access.h"
#include "service/account/contact_access_service.h"
#include "service/contacts/blacklist_service.h"
#include "service/contacts/trusted_peers_service.h"
#include "service/account/login_controller.h"
#include "platform/settings_preference_store.h"
#include "testing/fake_preference_store.h"
#include "view/pages/root/root_router.h"

#include "wendloper/app/graph/graph_test_support.h"
#include "wendloper/service/storage/database_test_support.h"
#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <memory>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::run;

// Builds the full service graph over a temporary directory and checks what the onboarding services
// make of the stored birth date and terms. The preference store and the application's interface
// are registered first, then initializeAppServices() adds the rest in order. One test follows the
// result to the route the root shows, one stops the build halfway to prove the order, and one uses
// a real settings file. Each test resets the services before its directory and clock go away.
TEST(OnboardingGraph, TheRootFollowsTheStoredBirthDateAndTerms)
{
    // The age is settled before the terms matter. Without a birth date the access is required and
    // the welcome page comes first. A date that does not exist, 30 February, is blocked instead of
    // being treated as missing, even with accepted terms. An adult goes on to the community page
    // until the terms are accepted.
    struct Case {
        const char *name;
        std::optional<QString> birthDate;
        bool termsAccepted;
        RootRoute route;
        AgeAccess access;
        bool communication;
    } cases[] = {
        {"first start", std::nullopt, false, RootRoute::Welcome, AgeAccess::required, false},
        {"adult", QStringLiteral("1990-01-01"), false, RootRoute::Community, AgeAccess::allowed, false},
        {"adult who accepted", QStringLiteral("1990-01-01"), true, RootRoute::ProfileFlow, AgeAccess::allowed, true},
        {"no such day", QStringLiteral("2010-02-30"), true, RootRoute::AgeGate, AgeAccess::blocked, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory, store and registry for each case, so nothing stored by one can change
        // the route of the next.
        wendl::test::TempDir dir;
        wendl::ManualTimeSource time;
        auto preferences = std::make_shared<FakePreferenceStore>();
        if (c.birthDate) {
            preferences->put(QString::fromLatin1(DeviceAgeRecordStore::kKey), *c.birthDate);
        }
        if (c.termsAccepted) {
            preferences->put(QString::fromLatin1(CommunityPolicyService::kTermsVersionKey), qint64(3));
        }
        GraphHost host;
        AppServices services;
        services.add<PreferenceStore>(preferences);
        services.add(std::make_shared<AppUi>(host.application));
        // The graph's base gets the same store that is registered above, so both ways of reaching
        // the preferences see the seeded values.
        ServiceGraphBase base = GraphHost::base(dir.path(), preferences, time);
        run(initializeAppServices(services, base, databaseFactory()));

        auto gate = services.readShared<AgeGateService>();
        auto login = services.readShared<LoginController>();
        // The interface and the concrete type must lead to one object; a second gate would keep a
        // state of its own. The cast gives null if the interface is served by another class.
        EXPECT_EQ(dynamic_cast<AgeGateService *>(services.readShared<AgeAccessGate>().get()), gate.get());
        EXPECT_EQ(dynamic_cast<LoginController *>(services.readShared<ProfileGate>().get()), login.get());
        EXPECT_TRUE(services.read<ContactAccessService>().loaded());
        EXPECT_TRUE(services.contains<SettingsController>());
        EXPECT_EQ(gate->access(), c.access);
        // The login controller loaded after the age gate was ready.
        EXPECT_FALSE(login->loading());
        // An unknown age is an empty text in the controller, not a zero.
        EXPECT_EQ(login->age(), gate->age() ? QString::number(*gate->age()) : QString());
        EXPECT_EQ(login->communicationAllowed(), c.communication);

        // The router is attached only after the graph is complete and takes its route from the
        // services registered there.
        RootRouter router;
        router.attach(services);
        EXPECT_EQ(router.route(), c.route);
        run(services.reset());
    }
}

TEST(OnboardingGraph, TheLoginControllerWaitsForTheContactPolicy)
{
    wendl::test::TempDir dir;
    wendl::ManualTimeSource time;
    auto preferences = std::make_shared<FakePreferenceStore>();
    preferences->put(QString::fromLatin1(DeviceAgeRecordStore::kKey), QStringLiteral("1990-01-01"));
    // A device id of an earlier start, so that the policy's write is the first one.
    preferences->put(QStringLiteral("device_id"), QStringLiteral("a1b2c3d4e5f6"));
    GraphHost host;
    AppServices services;
    services.add<PreferenceStore>(preferences);
    services.add(std::make_shared<AppUi>(host.application));
    ServiceGraphBase base = GraphHost::base(dir.path(), preferences, time);
    // The policy's first write is held, so its load cannot finish.
    preferences->hold();
    // Sharing the build gives a future that can be asked whether it is ready and can still be
    // awaited after the store is released.
    const wendl::Future<void> building = wendl::share(initializeAppServices(services, base, databaseFactory()));
    // The contact access is registered before its load has finished, so its presence marks the
    // point where the build is stuck.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return services.contains<StoredContactAccess>(); }, 60000));
    // Lets pending work run, so that a login controller that did not wait would have appeared by
    // now.
    wendl::test::settle();
    // The age gate needs no write here and is ready, so the held contact policy is what keeps the
    // build waiting.
    EXPECT_TRUE(services.read<AgeGateService>().ready().isReady());
    EXPECT_FALSE(services.read<ContactAccessService>().loaded());
    EXPECT_FALSE(services.contains<LoginController>());
    EXPECT_FALSE(building.isReady());

    preferences->release();
    run(building);
    EXPECT_TRUE(services.read<ContactAccessService>().loaded());
    EXPECT_TRUE(services.contains<LoginController>());
    EXPECT_TRUE(services.contains<TrustedPeersService>());
    EXPECT_TRUE(services.contains<BlacklistService>());
    // Both names must give one object. The cast turns the service's address into that of its
    // BlockList part, as the two can differ.
    EXPECT_EQ(&services.read<BlockList>(), static_cast<BlockList *>(&services.read<BlacklistService>()));
    run(services.reset());
}

TEST(OnboardingGraph, AFourteenYearOldsPolicyIsStoredInTheSettingsFile)
{
    wendl::test::TempDir dir;
    wendl::ManualTimeSource time; // November 2023
    const QString file = dir.file(QStringLiteral("settings.ini"));
    // The real store over a file takes the place of the fake one, so the policy's values go
    // through actual settings storage.
    auto preferences = std::make_shared<SettingsPreferenceStore>(file);
    // Born on 1 January 2009, the user is 14 in November 2023, which is young enough for
    // restricted contacts. The write must succeed, or the graph would start without a birth date.
    ASSERT_TRUE(run(preferences->setString(QString::fromLatin1(DeviceAgeRecordStore::kKey),
                                           QStringLiteral("2009-01-01"))));
    GraphHost host;
    AppServices services;
    services.add<PreferenceStore>(preferences);
    services.add(std::make_shared<AppUi>(host.application));
    ServiceGraphBase base = GraphHost::base(dir.path(), preferences, time);
    run(initializeAppServices(services, base, databaseFactory()));
    EXPECT_EQ(services.read<AgeGateService>().age(), 14);
    EXPECT_TRUE(services.read<ContactAccessService>().restricted());
    run(services.reset());

    // A separate store object over the same path, opened after the reset, so the values cannot
    // come from the first object's own members.
    SettingsPreferenceStore reread(file);
    EXPECT_EQ(reread.getBool(QString::fromLatin1(StoredContactAccess::kInPersonOnlyKey)), true);
    EXPECT_EQ(reread.getBool(QString::fromLatin1(StoredContactAccess::kProtectedSeenKey)), true);
}

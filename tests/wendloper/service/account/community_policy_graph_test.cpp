// The community policy inside the real service graph: loaded before the services after it, and
// the root's community page follows its accepted terms.
#include "app/graph/service_graph.h"
#include "controller/loading_controller.h"
#include "service/core/app_services.h"
#include "service/account/community_policy_service.h"
#include "service/shell/shell_ports.h"
#include "testing/fake_preference_store.h"
#include "view/pages/root/root_router.h"

#include "wendloper/app/graph/graph_test_support.h"
#include "wendloper/service/storage/database_test_support.h"

#include <gtest/gtest.h>

#include <memory>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::run;

namespace {

// An age decision that lets the root go past the age gate.
class AllowedAge final : public AgeAccessGate {
public:
    QBindable<AgeAccess> bindableAccess() override { return &access_; }
    // The access is fixed, so there is nothing to evaluate again and the task ends at once.
    QCoro::Task<> refresh() override { co_return; }

private:
    QProperty<AgeAccess> access_{AgeAccess::allowed};
};

// The destructor resets the services first, while the directory, the clock and the host they were
// built with still exist. Store and AppUi are added up front, before the graph is initialized.
struct GraphFixture {
    wendl::test::TempDir dir;
    wendl::ManualTimeSource time;
    std::shared_ptr<FakePreferenceStore> preferences = std::make_shared<FakePreferenceStore>();
    GraphHost host;
    AppServices services;

    GraphFixture()
    {
        services.add<PreferenceStore>(preferences);
        services.add(std::make_shared<AppUi>(host.application));
    }
    ~GraphFixture() { run(services.reset()); }

    // Kept apart from the constructor because the graph loads the policy while it is built: stored
    // values have to be in place before this call.
    void build()
    {
        ServiceGraphBase base = GraphHost::base(dir.path(), preferences, time);
        run(initializeAppServices(services, base, databaseFactory()));
    }
};

} // namespace

TEST(CommunityPolicyGraph, ServesTheTermsGateLoadedAndTheRootLeavesTheCommunityPageOnAgree)
{
    GraphFixture f;
    f.preferences->put(QString::fromLatin1(CommunityPolicyService::kMutedKey), QStringList{QStringLiteral("a")});
    f.build();

    auto policy = f.services.readShared<CommunityPolicyService>();
    EXPECT_TRUE(policy->loaded());
    EXPECT_EQ(policy->mutedAuthorIds(), QStringList{QStringLiteral("a")});
    // Both lookups have to lead to one object, or an agreement given to the policy would not show
    // at the terms gate.
    EXPECT_EQ(dynamic_cast<CommunityPolicyService *>(f.services.readShared<CommunityTermsGate>().get()),
              policy.get());

    // The graph's own age gate is replaced before the router attaches, so the router meets
    // "allowed" from the start and the terms decide the route.
    run(f.services.remove<AgeAccessGate>());
    f.services.add<AgeAccessGate>(std::make_shared<AllowedAge>());
    RootRouter router;
    router.attach(f.services);
    EXPECT_EQ(router.route(), RootRoute::Community);

    // A refused write has to reach the caller as an error and leave the router where it is;
    // leaving the page would show terms as accepted that were never stored.
    f.preferences->setFailWrites(true);
    EXPECT_THROW(run(policy->agree()), wendl::StateError);
    EXPECT_EQ(router.route(), RootRoute::Community);

    f.preferences->setFailWrites(false);
    run(policy->agree());
    EXPECT_EQ(router.route(), RootRoute::ProfileFlow);
}

// Version 3 is the current one, so the first route after attaching is already past the community
// page, without a call to agree().
TEST(CommunityPolicyGraph, StoredCurrentTermsSkipTheCommunityPage)
{
    GraphFixture f;
    f.preferences->put(QString::fromLatin1(CommunityPolicyService::kTermsVersionKey), qint64(3));
    f.build();
    run(f.services.remove<AgeAccessGate>());
    f.services.add<AgeAccessGate>(std::make_shared<AllowedAge>());
    RootRouter router;
    router.attach(f.services);
    EXPECT_EQ(router.route(), RootRoute::ProfileFlow);
}

// The root's routing as a decision table over fake gates, and the router following their signals.
#include "service/app_services.h"
#include "service/shell_ports.h"
#include "controller/loading_controller.h"
#include "view/pages/root_router.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

// Every gate the root reads, settable by the test.
class FakeGates final : public ProfileGate, public AgeAccessGate, public CommunityTermsGate {
public:
    // The returned QBindable wraps the property's address instead of copying its value, so a
    // router bound through it sees every later assignment the test makes to the field.
    QBindable<bool> bindableProfileLoading() override { return &profileLoading; }
    QBindable<bool> bindableUserInfoComplete() override { return &userInfoComplete; }
    QBindable<QString> bindableLocalDeviceId() override { return &deviceId; }
    bool canCommunicate() const override { return true; }
    QBindable<AgeAccess> bindableAccess() override { return &access; }
    QCoro::Task<> refresh() override { co_return; }
    QBindable<bool> bindableTermsAccepted() override { return &termsAccepted; }

    // These defaults leave the incomplete profile as the one unmet condition, so once loading ends
    // a router attached to an untouched fake goes straight to profileFlow.
    QProperty<bool> profileLoading{false};
    QProperty<bool> userInfoComplete{false};
    QProperty<QString> deviceId{QStringLiteral("device-1")};
    QProperty<AgeAccess> access{AgeAccess::allowed};
    QProperty<bool> termsAccepted{true};
};

struct Case {
    const char *name;
    bool loading;
    bool profileLoading;
    bool complete;
    AgeAccess access;
    bool terms;
    RootRoute route;
    // Not compared for rows that expect the loading route, so the value given there has no effect.
    bool onboarding;
};

TEST(RootDecision, EachStateOfTheGatesShowsItsPage)
{
    // Neighbouring rows isolate one input at a time. With access required, for example,
    // complete=false expects welcome, while complete=true expects ageGate.
    const Case cases[] = {
        {"graph still loading, even with a complete profile", true, false, true, AgeAccess::allowed, true,
         RootRoute::loading, false},
        {"profile still loading", false, true, true, AgeAccess::allowed, true, RootRoute::loading, false},
        {"new user who needs the age gate sees the welcome", false, false, false, AgeAccess::required, true,
         RootRoute::welcome, true},
        {"complete profile whose age is required again skips the welcome", false, false, true,
         AgeAccess::required, true, RootRoute::ageGate, false},
        {"age still checking", false, false, false, AgeAccess::checking, true, RootRoute::ageGate, true},
        {"age blocked", false, false, true, AgeAccess::blocked, true, RootRoute::ageGate, false},
        {"age unavailable", false, false, false, AgeAccess::unavailable, true, RootRoute::ageGate, true},
        {"terms not accepted while onboarding", false, false, false, AgeAccess::allowed, false,
         RootRoute::community, true},
        {"terms not accepted later", false, false, true, AgeAccess::allowed, false, RootRoute::community, false},
        {"incomplete profile starts the first-profile flow", false, false, false, AgeAccess::allowed, true,
         RootRoute::profileFlow, true},
        {"everything settled shows the home page", false, false, true, AgeAccess::allowed, true, RootRoute::home,
         false},
    };
    // Shared by all rows and never changed: the varying values travel in RootInputs. Its
    // userInfoComplete stays false even for rows with complete=true, so the expected routes have
    // to come from the inputs and not from this object.
    FakeGates login;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RootInputs inputs;
        inputs.loading = c.loading;
        inputs.login = &login;
        inputs.profileLoading = c.profileLoading;
        inputs.userInfoComplete = c.complete;
        inputs.localDeviceId = QStringLiteral("device-1");
        inputs.access = c.access;
        inputs.termsAccepted = c.terms;
        // Each row starts from a fresh RootState, so no dismissed welcome or running flow leaks
        // from one row into the next.
        const RootDecision decision = decideRoot(RootState{}, inputs);
        EXPECT_EQ(rootRouteName(decision.route), rootRouteName(c.route));
        if (c.route != RootRoute::loading) {
            EXPECT_EQ(decision.onboarding, c.onboarding);
        }
        // The decision itself starts the flow: the state passed in has none running, and the
        // returned one has it running exactly when the route is profileFlow.
        EXPECT_EQ(decision.state.flowRunning(), c.route == RootRoute::profileFlow);
    }
}

TEST(RootDecision, DismissedWelcomeLeadsToTheAgeGateWhileOnboarding)
{
    FakeGates login;
    // Positional initialisation, in the same order as the assignments in the table test. Terms are
    // unaccepted as well, so this also pins that the age gate comes before the community page.
    RootInputs inputs{false, &login, false, false, QStringLiteral("d"), AgeAccess::required, false};
    RootState state;
    state.welcomeDismissed = true;
    const RootDecision decision = decideRoot(state, inputs);
    EXPECT_EQ(decision.route, RootRoute::ageGate);
    EXPECT_TRUE(decision.onboarding);
}

class RootRouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The container shares ownership of the controller, and the raw pointer is just a handle
        // for the tests, usable until the services are reset.
        loading_ = &services_.add(std::make_shared<LoadingController>(services_));
        gates_ = std::make_shared<FakeGates>();
        // One fake is registered under three interfaces, so whichever gate the router looks up, it
        // reads the same object the test changes.
        services_.add<ProfileGate>(gates_);
        services_.add<AgeAccessGate>(gates_);
        services_.add<CommunityTermsGate>(gates_);
    }
    // A router local to a test body is already destroyed when this runs, so it never outlives the
    // services it was attached to.
    void TearDown() override { wendl::test::run(services_.reset()); }

    AppServices services_;
    LoadingController *loading_ = nullptr;
    std::shared_ptr<FakeGates> gates_;
};

TEST_F(RootRouterTest, FollowsTheSignalsFromTheSpinnerThroughOnboardingToTheHomePage)
{
    // Age and terms both start unmet, so that each page has to appear in turn as its condition is
    // settled below.
    gates_->access = AgeAccess::required;
    gates_->termsAccepted = false;
    RootRouter router;
    router.attach(services_);
    EXPECT_EQ(router.route(), u"loading");

    int changes = 0;
    QObject::connect(&router, &RootRouter::changed, [&] { ++changes; });
    loading_->setLoading(false);
    EXPECT_EQ(router.route(), u"welcome");
    // Checks only that a change was announced; the number of signals per update is left open.
    EXPECT_GT(changes, 0);

    router.dismissWelcome();
    EXPECT_EQ(router.route(), u"ageGate");
    EXPECT_TRUE(router.onboarding());

    // The route is read right after each assignment with no event loop in between, so the router
    // must update synchronously.
    gates_->access = AgeAccess::allowed;
    EXPECT_EQ(router.route(), u"community");
    gates_->termsAccepted = true;
    EXPECT_EQ(router.route(), u"profileFlow");
    const int firstFlow = router.flowKey();

    // Saving the profile keeps the flow on screen (it shows its next step) until it ends.
    router.markProfileSaved();
    // With access allowed and terms accepted, a complete profile would normally give home, as in
    // the last table row. The running flow is what holds the route here.
    gates_->userInfoComplete = true;
    EXPECT_EQ(router.route(), u"profileFlow");
    EXPECT_TRUE(router.profileSaved());
    EXPECT_TRUE(router.onboarding());
    router.returnToProfileForm();
    EXPECT_FALSE(router.profileSaved());
    // An unchanged key shows that going back to the form continues the same flow and does not
    // start a new one.
    EXPECT_EQ(router.flowKey(), firstFlow);

    router.finishProfileFlow();
    EXPECT_EQ(router.route(), u"home");
    EXPECT_FALSE(router.onboarding());
}

TEST_F(RootRouterTest, AChangedDeviceIdRestartsTheFlowFromTheForm)
{
    loading_->setLoading(false);
    // Set before attach, so the flow starts under this id and the later assignment counts as a
    // change during a running flow.
    gates_->deviceId = QString();
    RootRouter router;
    router.attach(services_);
    ASSERT_EQ(router.route(), u"profileFlow");
    const int firstFlow = router.flowKey();
    // Gives the restart something to clear; otherwise the profileSaved check below would pass
    // trivially.
    router.markProfileSaved();

    gates_->deviceId = QStringLiteral("device-2");
    EXPECT_EQ(router.route(), u"profileFlow");
    EXPECT_FALSE(router.profileSaved());
    EXPECT_NE(router.flowKey(), firstFlow);
    EXPECT_EQ(router.state().flowDeviceId, QStringLiteral("device-2"));

    // Once the profile is complete, a change of id ends the flow instead.
    gates_->userInfoComplete = true;
    // Completing the profile alone leaves the flow running, so it is this id change that ends it.
    // Access and terms are already settled by default, hence home.
    gates_->deviceId = QStringLiteral("device-3");
    EXPECT_EQ(router.route(), u"home");
}

TEST_F(RootRouterTest, LoadingWinsOverEverythingAndKeepsTheFlow)
{
    loading_->setLoading(false);
    RootRouter router;
    router.attach(services_);
    ASSERT_EQ(router.route(), u"profileFlow");
    router.markProfileSaved();
    // Loading covers the page without discarding the flow's state, so the saved mark set above is
    // still there when it clears.
    gates_->profileLoading = true;
    EXPECT_EQ(router.route(), u"loading");
    gates_->profileLoading = false;
    EXPECT_EQ(router.route(), u"profileFlow");
    EXPECT_TRUE(router.profileSaved());
}

TEST_F(RootRouterTest, WithoutAGateItsServiceIsMissingAndAttachFails)
{
    AppServices empty;
    // Only the loading controller is registered, so attach fails on the gates it cannot find.
    empty.add(std::make_shared<LoadingController>(empty));
    RootRouter router;
    EXPECT_THROW(router.attach(empty), wendl::StateError);
    // After the failed attach the router still reports its loading route.
    EXPECT_EQ(router.route(), u"loading");
    // This container is local to the test, so the fixture's TearDown does not reset it.
    wendl::test::run(empty.reset());
}

} // namespace
} // namespace wendloper

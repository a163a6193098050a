// The root's routing as a decision table over fake gates, and the router following their signals.
#include "service/core/app_services.h"
#include "service/shell/shell_ports.h"
#include "controller/loading_controller.h"
#include "view/pages/root/root_router.h"

#include "support/async_test_support.h"

#include <QMetaEnum>

#include <gtest/gtest.h>

namespace wendloper {

// Tests the root's routing on two levels. The RootDecision tests call decideRoot with hand-made
// state and inputs, so each result depends on nothing else; the RootRouterTest cases attach a
// RootRouter to services backed by FakeGates and change properties to see it follow. Both watch
// the same rules: loading comes first, then welcome or age, then terms, then the profile flow,
// then home. PrintTo sits in the namespace of RootRoute so that GoogleTest finds it and prints
// route names in failures.
inline void PrintTo(RootRoute route, std::ostream *os)
{
    *os << QMetaEnum::fromType<RootRoute>().valueToKey(static_cast<int>(route));
}

namespace {

// Every gate the root reads, settable by the test.
class FakeGates final : public ProfileGate, public AgeAccessGate, public CommunityTermsGate {
public:
    // The accessors return bindables to the properties below, so a plain assignment in a test
    // notifies whoever is bound to them.
    QBindable<bool> bindableProfileLoading() override { return &profileLoading; }
    QBindable<bool> bindableUserInfoComplete() override { return &userInfoComplete; }
    QBindable<QString> bindableLocalDeviceId() override { return &deviceId; }
    bool canCommunicate() const override { return true; }
    QBindable<AgeAccess> bindableAccess() override { return &access; }
    QCoro::Task<> refresh() override { co_return; }
    QBindable<bool> bindableTermsAccepted() override { return &termsAccepted; }

    // With these defaults only the profile is unfinished, so the route is ProfileFlow once loading
    // ends, and a test sets just the gates it cares about.
    QProperty<bool> profileLoading{false};
    QProperty<bool> userInfoComplete{false};
    QProperty<QString> deviceId{QStringLiteral("device-1")};
    QProperty<AgeAccess> access{AgeAccess::allowed};
    QProperty<bool> termsAccepted{true};
};

// Inputs first, then the expected route and onboarding flag.
struct Case {
    const char *name;
    bool loading;
    bool profileLoading;
    bool complete;
    AgeAccess access;
    bool terms;
    RootRoute route;
    bool onboarding;
};

TEST(RootDecision, EachStateOfTheGatesShowsItsPage)
{
    // The rows pin the order of the checks. Welcome needs both an incomplete profile and access
    // required: the same access with a complete profile gives AgeGate, and so does an incomplete
    // profile with access checking. Apart from the loading rows, onboarding is true exactly where
    // the profile is incomplete.
    const Case cases[] = {
        {"graph still loading, even with a complete profile", true, false, true, AgeAccess::allowed, true,
         RootRoute::Loading, false},
        {"profile still loading", false, true, true, AgeAccess::allowed, true, RootRoute::Loading, false},
        {"new user who needs the age gate sees the welcome", false, false, false, AgeAccess::required, true,
         RootRoute::Welcome, true},
        {"complete profile whose age is required again skips the welcome", false, false, true,
         AgeAccess::required, true, RootRoute::AgeGate, false},
        {"age still checking", false, false, false, AgeAccess::checking, true, RootRoute::AgeGate, true},
        {"age blocked", false, false, true, AgeAccess::blocked, true, RootRoute::AgeGate, false},
        {"age unavailable", false, false, false, AgeAccess::unavailable, true, RootRoute::AgeGate, true},
        {"terms not accepted while onboarding", false, false, false, AgeAccess::allowed, false,
         RootRoute::Community, true},
        {"terms not accepted later", false, false, true, AgeAccess::allowed, false, RootRoute::Community, false},
        {"incomplete profile starts the first-profile flow", false, false, false, AgeAccess::allowed, true,
         RootRoute::ProfileFlow, true},
        {"everything settled shows the home page", false, false, true, AgeAccess::allowed, true, RootRoute::Home,
         false},
    };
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
        // A fresh RootState for each row means no dismissed welcome and no running flow, so no row
        // can inherit anything from the one before.
        const RootDecision decision = decideRoot(RootState{}, inputs);
        EXPECT_EQ(decision.route, c.route);
        // The onboarding value in the Loading rows is only a filler and is not compared.
        if (c.route != RootRoute::Loading) {
            EXPECT_EQ(decision.onboarding, c.onboarding);
        }
        // Starting from an empty state, reaching ProfileFlow means that the flow has just begun,
        // so both flags must agree with the route.
        EXPECT_EQ(decision.state.flowRunning(), c.route == RootRoute::ProfileFlow);
        EXPECT_EQ(decision.flowStarted, c.route == RootRoute::ProfileFlow);
    }
}

TEST(RootDecision, DismissedWelcomeLeadsToTheAgeGateWhileOnboarding)
{
    FakeGates login;
    // The terms are not accepted here either, yet AgeGate is expected, since the age check comes
    // before the terms.
    RootInputs inputs{false, &login, false, false, QStringLiteral("d"), AgeAccess::required, false};
    RootState state;
    state.welcomeDismissed = true;
    const RootDecision decision = decideRoot(state, inputs);
    EXPECT_EQ(decision.route, RootRoute::AgeGate);
    EXPECT_TRUE(decision.onboarding);
}

TEST(RootDecision, AFlowLastsOnlyForItsLoginControllerAndDeviceId)
{
    FakeGates login;
    FakeGates otherLogin;
    // Built by hand as a flow in progress whose form has been saved, tied to one login gate and
    // one device id.
    RootState running;
    running.flowOwner = &login;
    running.flowDeviceId = QStringLiteral("device-1");
    running.profileSaved = true;
    // A flow goes on only if both the owner and the id match, and then even a complete profile
    // does not end it. On a mismatch the profile decides: incomplete starts a new flow with
    // profileSaved cleared, complete goes to Home.
    const struct {
        const char *name;
        const ProfileGate *login;
        const char *deviceId;
        bool complete;
        RootRoute route;
        bool started;
        bool saved;
    } cases[] = {
        {"same controller and id keep the flow where it was", &login, "device-1", true, RootRoute::ProfileFlow, false,
         true},
        {"another controller gets a fresh flow", &otherLogin, "device-1", false, RootRoute::ProfileFlow, true, false},
        {"a new id restarts an unfinished profile", &login, "device-2", false, RootRoute::ProfileFlow, true, false},
        {"a new id ends the flow of a complete profile", &login, "device-2", true, RootRoute::Home, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const RootInputs inputs{false,       c.login, false, c.complete, QString::fromLatin1(c.deviceId),
                                AgeAccess::allowed, true};
        const RootDecision decision = decideRoot(running, inputs);
        EXPECT_EQ(decision.route, c.route);
        EXPECT_EQ(decision.flowStarted, c.started);
        EXPECT_EQ(decision.state.profileSaved, c.saved);
        if (c.route == RootRoute::ProfileFlow) {
            EXPECT_EQ(decision.state.flowOwner, c.login);
            EXPECT_EQ(decision.state.flowDeviceId, QString::fromLatin1(c.deviceId));
            // Holds for the first row too, where the profile is already complete: a running flow
            // counts as onboarding by itself.
            EXPECT_TRUE(decision.onboarding);
        }
    }
}

class RootRouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // add returns a reference to the stored controller, so the raw pointer is valid only until
        // services_ is reset in TearDown.
        loading_ = &services_.add(std::make_shared<LoadingController>(services_));
        gates_ = std::make_shared<FakeGates>();
        // One object is registered under three interfaces, so a test changes every gate through
        // gates_.
        services_.add<ProfileGate>(gates_);
        services_.add<AgeAccessGate>(gates_);
        services_.add<CommunityTermsGate>(gates_);
    }
    void TearDown() override { wendl::test::run(services_.reset()); }

    AppServices services_;
    LoadingController *loading_ = nullptr;
    std::shared_ptr<FakeGates> gates_;
};

TEST_F(RootRouterTest, FollowsTheSignalsFromTheSpinnerThroughOnboardingToTheHomePage)
{
    // Set before attach, so the router has to pick up the current values and not just later
    // changes.
    gates_->access = AgeAccess::required;
    gates_->termsAccepted = false;
    RootRouter router;
    router.attach(services_);
    EXPECT_EQ(router.route(), RootRoute::Loading);

    int changes = 0;
    // Connected after attach, so changes made during attach are not counted. The check below asks
    // only that the signal came, not how often.
    QObject::connect(&router, &RootRouter::changed, [&] { ++changes; });
    loading_->setLoading(false);
    EXPECT_EQ(router.route(), RootRoute::Welcome);
    EXPECT_GT(changes, 0);

    router.dismissWelcome();
    EXPECT_EQ(router.route(), RootRoute::AgeGate);
    EXPECT_TRUE(router.onboarding());

    // Each assignment opens one gate and the route moves on by one page: the age passes to the
    // terms, and the terms pass to the profile flow.
    gates_->access = AgeAccess::allowed;
    EXPECT_EQ(router.route(), RootRoute::Community);
    gates_->termsAccepted = true;
    EXPECT_EQ(router.route(), RootRoute::ProfileFlow);
    const int firstFlow = router.flowKey();

    // Saving the profile keeps the flow on screen (it shows its next step) until it ends.
    router.markProfileSaved();
    // Without a running flow a complete profile would lead to Home at this point; the flow holds
    // the route until it is finished.
    gates_->userInfoComplete = true;
    EXPECT_EQ(router.route(), RootRoute::ProfileFlow);
    EXPECT_TRUE(router.profileSaved());
    EXPECT_TRUE(router.onboarding());
    // Going back clears only the saved flag. The unchanged flowKey shows that it is still the same
    // flow and not a new one.
    router.returnToProfileForm();
    EXPECT_FALSE(router.profileSaved());
    EXPECT_EQ(router.flowKey(), firstFlow);

    // With the flow gone, the complete profile decides, so the route is Home and onboarding ends.
    router.finishProfileFlow();
    EXPECT_EQ(router.route(), RootRoute::Home);
    EXPECT_FALSE(router.onboarding());
}

TEST_F(RootRouterTest, AChangedDeviceIdRestartsTheFlowFromTheForm)
{
    loading_->setLoading(false);
    gates_->deviceId = QString();
    RootRouter router;
    router.attach(services_);
    ASSERT_EQ(router.route(), RootRoute::ProfileFlow);
    const int firstFlow = router.flowKey();
    router.markProfileSaved();

    // The flow was started under the id present at attach, so the new id no longer matches
    // flowDeviceId. The profile is still incomplete, hence a new flow with a new key and the saved
    // flag cleared.
    gates_->deviceId = QStringLiteral("device-2");
    EXPECT_EQ(router.route(), RootRoute::ProfileFlow);
    EXPECT_FALSE(router.profileSaved());
    EXPECT_NE(router.flowKey(), firstFlow);
    EXPECT_EQ(router.state().flowDeviceId, QStringLiteral("device-2"));

    // Once the profile is complete, a change of id ends the flow instead.
    gates_->userInfoComplete = true;
    // Completing the profile one line earlier does not end the flow, because its id still matches;
    // the change to device-3 does.
    gates_->deviceId = QStringLiteral("device-3");
    EXPECT_EQ(router.route(), RootRoute::Home);
}

TEST_F(RootRouterTest, LoadingWinsOverEverythingAndKeepsTheFlow)
{
    loading_->setLoading(false);
    RootRouter router;
    router.attach(services_);
    ASSERT_EQ(router.route(), RootRoute::ProfileFlow);
    router.markProfileSaved();
    // Loading replaces the page but not the state behind it, so the flow and its saved flag are
    // back as soon as loading ends.
    gates_->profileLoading = true;
    EXPECT_EQ(router.route(), RootRoute::Loading);
    gates_->profileLoading = false;
    EXPECT_EQ(router.route(), RootRoute::ProfileFlow);
    EXPECT_TRUE(router.profileSaved());
}

TEST_F(RootRouterTest, WithoutAGateItsServiceIsMissingAndAttachFails)
{
    // Only the loading controller is registered, so attach fails on a gate. The route must still
    // be Loading afterwards.
    AppServices empty;
    empty.add(std::make_shared<LoadingController>(empty));
    RootRouter router;
    EXPECT_THROW(router.attach(empty), wendl::StateError);
    EXPECT_EQ(router.route(), RootRoute::Loading);
    // This container is local to the test, so TearDown does not cover it.
    wendl::test::run(empty.reset());
}

} // namespace
} // namespace wendloper

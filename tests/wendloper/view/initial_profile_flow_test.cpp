// The initial profile flow's model over a real login controller and age gate, with doubles of
// the sociable and public-photo runtimes, and the discovery bridge over fake channels.
#include "view/pages/onboarding/initial_profile_flow.h"

#include "controller/theme_controller.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "testing/fake_foreground_probe.h"
#include "service/relay/android_discovery_service.h"
#include "testing/fake_platform_channels.h"
#include "testing/fake_public_profile_photo.h"
#include "testing/fake_sociable_runtime.h"

#include "profile_fixture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using Use = InitialProfileFlow::Use;
using wendl::test::run;
using wendl::test::settle;

struct FlowFixture : test::ProfileFixture {
    explicit FlowFixture(bool restricted = false, bool withSociable = true) : ProfileFixture(restricted)
    {
        if (withSociable) {
            sociable = std::make_shared<FakeSociableRuntime>(login.get());
            photo = std::make_shared<FakePublicProfilePhotoRuntime>();
        }
        state.setResumed(true);
        InitialProfileFlowEnvironment environment;
        environment.sociable = [this] { return sociable; };
        environment.publicPhoto = [this]() -> std::shared_ptr<PublicProfilePhotoRuntime> { return photo; };
        environment.bridge = [this]() -> std::shared_ptr<AndroidDiscoveryService> { return bridge; };
        environment.foregroundFocus = [this] { return focused; };
        environment.lifecycle = &state;
        flow = std::make_unique<InitialProfileFlow>();
        flow->setProfileSaved(true);
        flow->attach(login, environment);
    }
    ~FlowFixture() { flow.reset(); }

    FakeSociableModeService &mode() { return sociable->fake(); }
    void tick(std::initializer_list<Use> uses)
    {
        for (Use use : uses) {
            flow->toggle(int(use));
        }
    }
    void openSettings(std::initializer_list<Use> uses)
    {
        tick(uses);
        flow->pressContinue();
        ASSERT_TRUE(flow->onSettings());
    }
    void finish()
    {
        run(flow->applyNow(false));
        settle();
    }
    std::set<Use> offered() const { return flow->available(); }

    std::shared_ptr<SociableRuntime> sociableRuntime() const { return sociable; }
    std::shared_ptr<FakeSociableRuntime> sociable;
    std::shared_ptr<FakePublicProfilePhotoRuntime> photo;
    FakePlatformChannels channels;
    std::shared_ptr<AndroidDiscoveryService> bridge;
    bool focused = true;
    ApplicationState state;
    std::unique_ptr<InitialProfileFlow> flow;
};

TEST(InitialProfileFlow, ContinueWithoutAnEffectiveChoiceFinishesWithoutTheSettingsPage)
{
    for (bool unavailable : {false, true}) {
        SCOPED_TRACE(unavailable ? "only unavailable uses ticked" : "nothing ticked");
        FlowFixture f;
        QSignalSpy finished(f.flow.get(), &InitialProfileFlow::finishedRequested);
        if (unavailable) {
            f.tick({Use::around});
            ASSERT_EQ(f.flow->chosen(), std::set<Use>{Use::around});
            f.sociable->setCurrent(false);
        }
        f.flow->pressContinue();
        EXPECT_FALSE(f.flow->onSettings());
        EXPECT_EQ(finished.size(), 1);
        EXPECT_TRUE(f.flow->finished());
        EXPECT_TRUE(f.mode().writes.empty());
    }
}

TEST(InitialProfileFlow, TheOfferedUsesFollowContactsAndTheSociableRuntime)
{
    {
        FlowFixture f;
        EXPECT_EQ(f.offered(), (std::set<Use>{Use::closePeople, Use::around, Use::emergency, Use::quiet}));
        f.mode().eligibilityThrows = true;
        EXPECT_EQ(f.offered(), (std::set<Use>{Use::closePeople, Use::emergency, Use::quiet}));
        f.mode().eligibilityThrows = false;
        // A runtime built for another controller does not count.
        f.sociable = std::make_shared<FakeSociableRuntime>(nullptr);
        EXPECT_EQ(f.offered(), (std::set<Use>{Use::closePeople, Use::emergency, Use::quiet}));
        f.openSettings({Use::closePeople});
        EXPECT_TRUE(f.flow->showCloseAdvice());
        EXPECT_TRUE(f.flow->showBabyMonitorAdvice());
    }
    FlowFixture restricted(true);
    EXPECT_EQ(restricted.offered(), (std::set<Use>{Use::closePeople, Use::emergency}));
    restricted.tick({Use::quiet});
    EXPECT_TRUE(restricted.flow->chosen().empty());
    restricted.openSettings({Use::closePeople, Use::emergency});
    EXPECT_TRUE(restricted.flow->showCloseAdvice());
    EXPECT_FALSE(restricted.flow->showBabyMonitorAdvice());
    EXPECT_TRUE(restricted.flow->showEmergency());
}

TEST(InitialProfileFlow, AroundAppliesSociableModeAndThePhotoUnderActionsOfTheApply)
{
    FlowFixture f;
    QSignalSpy finished(f.flow.get(), &InitialProfileFlow::finishedRequested);
    f.openSettings({Use::around});
    EXPECT_EQ(f.flow->modeProposal(), std::optional<bool>(true));
    EXPECT_TRUE(f.flow->photoProposal());
    EXPECT_TRUE(f.flow->showSociableRow());
    EXPECT_TRUE(f.flow->sociableRowValue());
    EXPECT_TRUE(f.flow->showPhotoChoice());
    ASSERT_NE(f.flow->visibilityTile(), nullptr);
    EXPECT_EQ(f.flow->visibilityTile()->titleKey(), QStringLiteral("areaVisible"));

    f.finish();
    EXPECT_EQ(f.mode().writes, std::vector<bool>{true});
    EXPECT_TRUE(f.mode().enabled());
    EXPECT_EQ(f.photo->fake().approvals, 1);
    EXPECT_TRUE(f.photo->fake().approved());
    EXPECT_EQ(finished.size(), 1);
    EXPECT_EQ(f.flow->pendingActions(), 0u);
}

TEST(InitialProfileFlow, ChoicesThatNeedNothingAppliedFinishWithoutApplying)
{
    {
        SCOPED_TRACE("around and quiet before a choice");
        FlowFixture f;
        f.openSettings({Use::around, Use::quiet});
        EXPECT_TRUE(f.flow->showVisibilityRadio());
        EXPECT_EQ(f.flow->visibilityValue(), -1);
        EXPECT_EQ(f.flow->visibilityTile(), nullptr);
        EXPECT_FALSE(f.flow->showSociableRow());
        f.finish();
        EXPECT_TRUE(f.flow->finished());
        EXPECT_TRUE(f.mode().writes.empty());
    }
    {
        SCOPED_TRACE("quiet");
        FlowFixture f;
        f.openSettings({Use::quiet});
        ASSERT_NE(f.flow->visibilityTile(), nullptr);
        EXPECT_EQ(f.flow->visibilityTile()->titleKey(), QStringLiteral("setupQuiet"));
        EXPECT_FALSE(f.flow->showSociableRow());
        f.mode().set(true, true);
        EXPECT_TRUE(f.flow->showSociableRow());
        EXPECT_TRUE(f.flow->showMismatchAdvice());
        f.finish();
        EXPECT_TRUE(f.flow->finished());
        EXPECT_TRUE(f.mode().writes.empty());
    }
    {
        SCOPED_TRACE("around with a hidden profile");
        FlowFixture f;
        f.login->bindableDiscoverable().setValue(false);
        f.openSettings({Use::around});
        EXPECT_FALSE(f.flow->proposedMode());
        EXPECT_TRUE(f.flow->showMismatchAdvice());
        f.finish();
        EXPECT_TRUE(f.flow->finished());
        EXPECT_TRUE(f.mode().writes.empty());
        EXPECT_EQ(f.photo->fake().approvals, 0);
    }
}

TEST(InitialProfileFlow, AVisibleProfileWithSociableModeOnCannotBeHiddenHere)
{
    FlowFixture f;
    f.mode().set(true, true);
    f.openSettings({Use::around});
    ASSERT_NE(f.flow->visibilityTile(), nullptr);
    EXPECT_FALSE(f.flow->visibilityTile()->usable());
    EXPECT_FALSE(f.flow->visibilityTile()->switchEnabled());
    f.mode().set(true, false);
    EXPECT_TRUE(f.flow->visibilityTile()->switchEnabled());
}

TEST(InitialProfileFlow, ANewAgeDecisionVoidsTheProposalUntilTheModeIsChosenAgain)
{
    for (bool changeMode : {false, true}) {
        SCOPED_TRACE(changeMode ? "mode changed after the new decision" : "finish at once");
        FlowFixture f;
        f.openSettings({Use::around});
        ASSERT_TRUE(f.flow->photoProposal());
        const AgeRevisionToken before = f.ageGate->revision();
        run(f.ageGate->submit(QDate(1985, 3, 3), true));
        settle();
        ASSERT_NE(f.ageGate->revision(), before);
        EXPECT_FALSE(f.flow->proposedMode());
        if (changeMode) {
            f.flow->changeModeProposal(true);
            EXPECT_TRUE(f.flow->proposedMode());
            EXPECT_FALSE(f.flow->photoProposal());
            f.finish();
            EXPECT_EQ(f.mode().writes, std::vector<bool>{true});
            EXPECT_EQ(f.photo->fake().approvals, 0);
        } else {
            f.finish();
            EXPECT_TRUE(f.mode().writes.empty());
        }
        EXPECT_TRUE(f.flow->finished());
    }
}

TEST(InitialProfileFlow, LeavingTheForegroundDuringAnApplyEndsItSilently)
{
    FlowFixture f;
    f.openSettings({Use::around});
    f.mode().readGate.emplace();
    QCoro::Task<> applying = f.flow->applyNow(false);
    EXPECT_TRUE(f.flow->applying());
    EXPECT_FALSE(f.flow->finishEnabled());
    EXPECT_EQ(f.flow->pendingActions(), 0u);

    f.state.setResumed(false);
    f.mode().readGate->complete();
    run(std::move(applying));
    f.mode().readGate.reset();
    EXPECT_FALSE(f.flow->applying());
    EXPECT_FALSE(f.flow->failed());
    EXPECT_FALSE(f.flow->showFailure());
    EXPECT_TRUE(f.mode().writes.empty());
    EXPECT_FALSE(f.flow->finished());

    f.state.setResumed(true);
    EXPECT_TRUE(f.flow->finishEnabled());
    f.finish();
    EXPECT_TRUE(f.flow->finished());
}

TEST(InitialProfileFlow, AfterAFailureFinishLeavesAndRetryReadsTheChoiceAgain)
{
    for (bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "retry" : "finish");
        FlowFixture f;
        f.openSettings({Use::around});
        f.mode().failWrites = true;
        f.finish();
        ASSERT_TRUE(f.flow->failed());
        EXPECT_FALSE(f.flow->finished());
        EXPECT_FALSE(f.flow->photoFailed());
        // The mode service shows its own failure in its row.
        EXPECT_FALSE(f.flow->showFailure());
        f.mode().setFailure(false);
        EXPECT_TRUE(f.flow->showFailure());
        EXPECT_EQ(f.flow->failureKey(), QStringLiteral("storageUnavailableBody"));
        f.mode().failWrites = false;
        if (retry) {
            f.mode().set(false, false);
            run(f.flow->applyNow(true));
            EXPECT_EQ(f.mode().retryReads, 1);
            EXPECT_EQ(f.mode().writes, (std::vector<bool>{true, true}));
        } else {
            f.finish();
            EXPECT_EQ(f.mode().writes, std::vector<bool>{true});
        }
        EXPECT_TRUE(f.flow->finished());
    }
}

TEST(InitialProfileFlow, AFailedPhotoStepShowsThePhotoFailure)
{
    FlowFixture f;
    f.openSettings({Use::around});
    f.photo->fake().failApprovals = true;
    f.finish();
    EXPECT_TRUE(f.flow->failed());
    EXPECT_TRUE(f.flow->photoFailed());
    EXPECT_EQ(f.flow->failureKey(), QStringLiteral("socialPublicPhotoFailure"));
}

TEST(InitialProfileFlow, BackKeepsTheChoicesAndBackOnTheUsesPageReturnsToTheForm)
{
    FlowFixture f;
    QSignalSpy back(f.flow.get(), &InitialProfileFlow::backRequested);
    f.openSettings({Use::around, Use::quiet});
    f.flow->chooseVisibility(int(Use::quiet));
    EXPECT_EQ(f.flow->visibilityChoice(), std::optional<Use>(Use::quiet));
    f.flow->back();
    EXPECT_FALSE(f.flow->onSettings());
    EXPECT_EQ(f.flow->chosen(), (std::set<Use>{Use::around, Use::quiet}));
    EXPECT_EQ(f.flow->visibility(), std::optional<Use>(Use::quiet));
    EXPECT_EQ(back.size(), 0);
    f.flow->back();
    EXPECT_EQ(back.size(), 1);
}

TEST(InitialProfileFlow, TheSociableRowWaitsForItsReadAndItsRetryRunsTheRetryApply)
{
    FlowFixture f;
    f.mode().readGate.emplace();
    f.openSettings({Use::around});
    EXPECT_EQ(f.mode().readyCalls, 1);
    EXPECT_TRUE(f.flow->sociableRowBusy());
    EXPECT_FALSE(f.flow->sociableRowSwitchEnabled());
    f.mode().readGate->complete();
    settle();
    f.mode().readGate.reset();
    EXPECT_FALSE(f.flow->sociableRowBusy());
    EXPECT_TRUE(f.flow->sociableRowSwitchEnabled());
    EXPECT_FALSE(f.flow->sociableRowFailed());
    EXPECT_FALSE(f.flow->sociableRowUnavailable());

    f.mode().failWrites = true;
    f.finish();
    ASSERT_TRUE(f.flow->failed());
    EXPECT_TRUE(f.flow->sociableRowFailed());
    EXPECT_FALSE(f.flow->showFailure());
    EXPECT_TRUE(f.flow->sociableRowRetryEnabled());
    f.mode().failWrites = false;
    f.flow->retrySociableRow();
    settle();
    EXPECT_EQ(f.mode().writes, (std::vector<bool>{true, true}));
    EXPECT_TRUE(f.flow->finished());

    // Neither a closed runtime nor protected contacts show the row.
    FlowFixture closed;
    closed.openSettings({Use::around});
    ASSERT_TRUE(closed.flow->showSociableRow());
    closed.sociable->setCurrent(false);
    EXPECT_FALSE(closed.flow->showSociableRow());
    FlowFixture restricted;
    restricted.openSettings({Use::quiet});
    restricted.mode().set(true, true);
    ASSERT_TRUE(restricted.flow->showSociableRow());
    restricted.contacts->setRestricted(true);
    settle();
    EXPECT_FALSE(restricted.flow->showSociableRow());
}

TEST(InitialProfileFlow, TheQuietRowTurnsTheModeOffAtOnceAndRetriesTheSameWrite)
{
    FlowFixture f;
    f.mode().set(true, true);
    f.openSettings({Use::quiet});
    ASSERT_TRUE(f.flow->showSociableRow());
    EXPECT_FALSE(f.flow->sociableRowUnavailable());
    f.mode().setEligible(false);
    EXPECT_TRUE(f.flow->sociableRowUnavailable());
    // Off stays possible; on is not, for a user who may not turn it on.
    EXPECT_TRUE(f.flow->sociableRowSwitchEnabled());

    f.mode().failWrites = true;
    f.flow->changeSociableMode(false);
    settle();
    EXPECT_TRUE(f.flow->sociableRowFailed());
    EXPECT_FALSE(f.flow->sociableRowUnavailable());
    ASSERT_TRUE(f.flow->sociableRowRetryEnabled());
    f.mode().failWrites = false;
    f.flow->retrySociableRow();
    settle();
    EXPECT_EQ(f.mode().writes, (std::vector<bool>{false, false}));
    EXPECT_FALSE(f.flow->sociableRowFailed());
    EXPECT_FALSE(f.mode().enabled());
    EXPECT_FALSE(f.flow->finished());

    f.mode().set(true, true);
    f.flow->changeSociableMode(true);
    f.mode().setEligible(true);
    f.mode().setChangePending(true);
    EXPECT_EQ(f.mode().writes.size(), 2u);
    EXPECT_TRUE(f.flow->sociableRowSaving());
    EXPECT_TRUE(f.flow->sociableRowBusy());
    EXPECT_FALSE(f.flow->sociableRowSwitchEnabled());
}

// The flow page in a window, over a registry with a sociable runtime, in the foreground.
struct FlowPage : test::ProfileFixture {
    FlowPage()
    {
        auto probe = std::make_shared<platform::FakeForegroundProbe>();
        probe->focused = true;
        auto state = std::make_shared<ApplicationState>();
        state->setResumed(true);
        services.add<SociableRuntime>(runtime);
        services.add(state);
        services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*probe, *state, clock),
                                                     [probe](ForegroundGate *gate) { delete gate; }));
        show("InitialProfileFlowPage { anchors.fill: parent; profileSaved: true }", 600, 1000);
        QQuickItem *page = find("initialProfileFlow");
        flow = page ? qobject_cast<InitialProfileFlow *>(page->property("flow").value<QObject *>()) : nullptr;
        EXPECT_NE(flow, nullptr);
    }
    void openSettings(Use use)
    {
        flow->toggle(int(use));
        flow->pressContinue();
        settle();
        ASSERT_TRUE(flow->onSettings());
    }
    QString text(const char *name) const { return find(name)->property("text").toString(); }
    void click(const char *name)
    {
        QQuickItem *item = find(name);
        ASSERT_NE(item, nullptr) << name;
        tap(item, QPointF(item->width() / 3, item->height() / 2));
    }

    std::shared_ptr<FakeSociableRuntime> runtime = std::make_shared<FakeSociableRuntime>(login.get());
    FakeSociableModeService &mode = runtime->fake();
    InitialProfileFlow *flow = nullptr;
};

TEST(InitialProfileFlowPage, TheSociableRowShowsItsNoticesAndRetriesOnItsButton)
{
    FlowPage f;
    ASSERT_NE(f.flow, nullptr);
    f.mode.set(true, true);
    f.openSettings(Use::quiet);
    ASSERT_TRUE(f.shown("sociableSwitch"));
    EXPECT_EQ(f.text("sociableRecipientHint"), QStringLiteral("Your photo may be sent to the person you say hello to."));
    EXPECT_FALSE(f.shown("sociableNotice"));
    EXPECT_FALSE(f.shown("sociableProgress"));

    f.mode.setEligible(false);
    f.mode.set(true, true);
    settle();
    ASSERT_TRUE(f.shown("sociableNotice"));
    EXPECT_EQ(f.text("sociableNotice"), QStringLiteral("Return to Home to finish setting up Wendloper."));

    // A tap on the row turns the mode off; the refused write shows the storage notice.
    f.mode.failWrites = true;
    f.click("sociableSwitch");
    EXPECT_EQ(f.mode.writes, std::vector<bool>{false});
    EXPECT_EQ(f.text("sociableNotice"),
              QStringLiteral("Your local data cannot be read or saved right now. Please try again."));
    EXPECT_FALSE(f.shown("setupFailure"));
    ASSERT_TRUE(f.shown("sociableRetry"));
    f.mode.failWrites = false;
    f.click("sociableRetry");
    EXPECT_EQ(f.mode.writes, (std::vector<bool>{false, false}));
    EXPECT_FALSE(f.shown("sociableRetry"));

    f.mode.set(true, true);
    f.mode.setChangePending(true);
    settle();
    EXPECT_TRUE(f.shown("sociableProgress"));
    EXPECT_TRUE(f.shown("sociableSaving"));
    EXPECT_EQ(f.text("sociableSaving"), QStringLiteral("Saving\u2026"));
}

TEST(InitialProfileFlowPage, ARefusedVisibilitySaveShowsTheStorageNoticeAndRetrySavesTheSameValue)
{
    FlowPage f;
    ASSERT_NE(f.flow, nullptr);
    f.openSettings(Use::quiet);
    ASSERT_TRUE(f.shown("existingSettingSwitch"));
    EXPECT_EQ(f.find("existingSettingSwitch")->property("title").toString(), QStringLiteral("Keep a low profile"));
    f.preferences->setFailingKey(QString::fromLatin1(LoginController::kDiscoverableKey));
    f.click("existingSettingSwitch");
    ASSERT_TRUE(f.shown("existingSettingFailure"));
    EXPECT_EQ(f.text("existingSettingFailure"),
              QStringLiteral("Your local data cannot be read or saved right now. Please try again."));
    ASSERT_TRUE(f.shown("existingSettingRetry"));
    EXPECT_EQ(f.text("existingSettingRetry"), QStringLiteral("Retry"));
    EXPECT_TRUE(f.login->discoverable());

    f.preferences->setFailingKey(std::nullopt);
    f.click("existingSettingRetry");
    EXPECT_FALSE(f.shown("existingSettingFailure"));
    EXPECT_FALSE(f.login->discoverable());
    EXPECT_EQ(f.preferences->value(QString::fromLatin1(LoginController::kDiscoverableKey)), QVariant(false));
}

TEST(InitialProfileFlow, ARefusedVisibilitySaveCanBeRetriedWithTheRememberedValue)
{
    FlowFixture f;
    f.openSettings({Use::quiet});
    ExistingSettingTile *tile = f.flow->visibilityTile();
    ASSERT_NE(tile, nullptr);
    EXPECT_FALSE(tile->value());
    f.preferences->setFailingKey(QString::fromLatin1(LoginController::kDiscoverableKey));
    run(tile->saveValue(true));
    EXPECT_TRUE(tile->failed());
    EXPECT_TRUE(f.login->discoverable());
    EXPECT_TRUE(tile->retryEnabled());

    f.preferences->setFailingKey(std::nullopt);
    tile->retry();
    settle();
    EXPECT_FALSE(tile->failed());
    EXPECT_FALSE(f.login->discoverable());
    EXPECT_EQ(f.preferences->value(QString::fromLatin1(LoginController::kDiscoverableKey)), QVariant(false));
}

TEST(InitialProfileFlow, TheBackgroundSwitchAppearsOnlyWithASupportedBridge)
{
    FlowFixture f;
    f.openSettings({Use::emergency});
    EXPECT_TRUE(f.flow->showEmergency());
    EXPECT_EQ(f.flow->backgroundTile(), nullptr);
    f.flow->back();
    const QString channel = QString::fromLatin1(AndroidDiscoveryService::kChannel);
    f.channels.answerWith(channel, QStringLiteral("backgroundAllowed"), QVariant());
    f.channels.answerWith(channel, QStringLiteral("configure"), QVariant());
    f.bridge = std::make_shared<AndroidDiscoveryService>(f.channels, f.clock);
    f.flow->pressContinue();
    ExistingSettingTile *tile = f.flow->backgroundTile();
    ASSERT_NE(tile, nullptr);
    EXPECT_TRUE(tile->value());
    run(tile->saveValue(false));
    EXPECT_EQ(f.channels.lastArguments(channel, QStringLiteral("backgroundAllowed")),
              QVariant(QVariantMap{{QStringLiteral("enabled"), false}}));
    EXPECT_FALSE(tile->value());
}

TEST(InitialProfileFlow, TheActionAreaJoinsTheContentWhenTheWindowIsShort)
{
    // Uses page: 48 + 32 + 48 + 48 = 176 needed beside the top bar.
    EXPECT_FALSE(InitialProfileFlow::compactActionArea(176, 48, 48.0));
    EXPECT_TRUE(InitialProfileFlow::compactActionArea(175.5, 48, 48.0));
    EXPECT_FALSE(InitialProfileFlow::compactActionArea(128, 48, std::nullopt));

    // About 178 px are needed at text scale 1 and 210 px at scale 2, below a 56 px top bar.
    for (const auto &[scale, height] : {std::pair{2.0, 250}, std::pair{1.0, 200}}) {
        SCOPED_TRACE(height);
        test::ProfileFixture f;
        ThemeController::of(f.engine)->setTextScale(scale);
        f.show("InitialProfileFlowPage { anchors.fill: parent; profileSaved: true }", 600, height);
        QQuickItem *page = f.find("initialProfileFlow");
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(f.shown("setupTopSkip"));
        EXPECT_FALSE(f.shown("setupSkip"));
        EXPECT_TRUE(f.find("scrollingActions")->property("active").toBool());
        EXPECT_FALSE(f.find("fixedActions")->property("active").toBool());
    }
    test::ProfileFixture roomy;
    roomy.show("InitialProfileFlowPage { anchors.fill: parent; profileSaved: true }", 600, 250);
    EXPECT_FALSE(roomy.shown("setupTopSkip"));
    EXPECT_TRUE(roomy.shown("setupSkip"));
}

} // namespace
} // namespace wendloper

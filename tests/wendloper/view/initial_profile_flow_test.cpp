// The initial profile flow: its decisions as tables over their inputs, and the model over a real
// login controller and age gate, with doubles of the sociable and public-photo runtimes and the
// discovery bridge over fake channels.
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
#include "wendloper/view/page_pictures.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using Use = ProfileUse;
using wendl::test::run;
using wendl::test::settle;

// Short names keep the table rows below readable; the flow tests further down write Use::around in
// full.
constexpr Use kClose = Use::closePeople;
constexpr Use kAround = Use::around;
constexpr Use kSos = Use::emergency;
constexpr Use kQuiet = Use::quiet;

// A runtime of the flow's own controller that is current and eligible, its choice read and off.
SociableFacts settledSociable()
{
    // The base that the tables vary one or two fields at a time. The fields for enabled, reading,
    // changePending and failure stay at their defaults, so a plain SociableFacts{} stands for
    // having no runtime at all.
    SociableFacts s;
    s.present = s.ownLogin = s.current = s.eligible = s.known = true;
    return s;
}

// Offered, chosen and effective uses are three different sets. The page offers rows from the
// restriction and the availability of around, and the effective set is what was chosen among those
// rows. A tick on a row that is no longer offered stays in the input but has no effect.
TEST(InitialProfileFlowDecisions, TheUsesPageOffersUsesInTheirOrderAndIgnoresUnofferedTicks)
{
    // For "only unoffered ticks", around and quiet are chosen while contacts are restricted, so
    // the rows are close and emergency, the effective set is empty and Continue does not open the
    // settings page.
    const struct {
        const char *name;
        bool restricted;
        bool around;
        ProfileUses chosen;
        QStringList rows;
        ProfileUses effective;
        bool opensSettings;
    } cases[] = {
        {"everything offered", false, true, {}, {"setupClose", "setupAround", "setupEmergency", "setupQuiet"}, {}, false},
        {"around unavailable", false, false, {kQuiet}, {"setupClose", "setupEmergency", "setupQuiet"}, {kQuiet}, true},
        {"restricted contacts", true, false, {kClose}, {"setupClose", "setupEmergency"}, {kClose}, true},
        {"only unoffered ticks", true, false, {kAround, kQuiet}, {"setupClose", "setupEmergency"}, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const UsesView view = decideUsesPage({c.restricted, c.around, c.chosen});
        QStringList labels;
        for (const UseRow &row : view.rows) {
            labels.append(row.labelKey);
            // The expected tick comes from the chosen set itself, so a row must show exactly what
            // was put in and the table needs no column for it.
            EXPECT_EQ(row.ticked, c.chosen.count(row.use) > 0) << row.labelKey.toStdString();
        }
        EXPECT_EQ(labels, c.rows);
        EXPECT_EQ(view.effective, c.effective);
        EXPECT_EQ(view.continueOpensSettings, c.opensSettings);
    }
    // With everything offered the order is close, around, emergency, quiet, so index 2 is the
    // emergency row, the one checked here for having no hint.
    const UsesView view = decideUsesPage({false, true, {}});
    EXPECT_EQ(view.rows[0].hintKey, QStringLiteral("setupCloseHint"));
    EXPECT_EQ(view.rows[1].hintKey, QStringLiteral("setupAroundHint"));
    EXPECT_TRUE(view.rows[2].hintKey.isEmpty());
}

// Covers three small decisions that build on each other: which visibility the user chose, whether
// the visibility may be edited now, and what is proposed for sociable mode and the photo.
TEST(InitialProfileFlowDecisions, VisibilityChoiceEditabilityAndProposal)
{
    // Only around and quiet compete for the visibility. If one of them is effective it is the
    // choice without a pick; if both are, a pick is needed; with neither there is no choice. A
    // pick outside the effective set is ignored: {around, close} with quiet picked still gives
    // around.
    const struct {
        ProfileUses effective;
        std::optional<Use> picked;
        std::optional<Use> choice;
    } choices[] = {
        {{kAround, kQuiet}, std::nullopt, std::nullopt},
        {{kAround, kQuiet}, kQuiet, kQuiet},
        {{kAround, kClose}, kQuiet, kAround},
        {{kQuiet}, std::nullopt, kQuiet},
        {{kClose, kSos}, std::nullopt, std::nullopt},
    };
    for (const auto &c : choices) {
        // std::optional and the enum have no readable output here, so the size of the effective
        // set is printed to help find the failing row.
        EXPECT_EQ(decideVisibilityChoice(c.effective, c.picked), c.choice) << c.effective.size();
    }

    SociableFacts on = settledSociable();
    on.enabled = true;
    SociableFacts reading = settledSociable();
    reading.reading = true;
    SociableFacts pending = settledSociable();
    pending.changePending = true;
    // Copied from pending, so both changePending and failure are set. The table expects this to be
    // editable, which means a failure releases the lock that a pending change holds.
    SociableFacts failedChange = pending;
    failedChange.failure = true;
    SociableFacts unknown = settledSociable();
    unknown.known = false;
    // The lock exists only for a visible profile with a runtime. There it holds while the mode is
    // on, or while it is not known for certain to be off: being read, changing, or unknown. A
    // hidden profile stays editable even with the mode on.
    const struct {
        const char *name;
        bool discoverable;
        SociableFacts sociable;
        bool editable;
    } editable[] = {
        {"hidden profile", false, on, true},
        {"no runtime", true, SociableFacts{}, true},
        {"visible, mode off", true, settledSociable(), true},
        {"visible, mode on", true, on, false},
        {"visible, choice being read", true, reading, false},
        {"visible, change pending", true, pending, false},
        {"visible, change failed", true, failedChange, true},
        {"visible, choice unknown", true, unknown, false},
    };
    for (const auto &c : editable) {
        EXPECT_EQ(visibilityEditable(c.discoverable, c.sociable), c.editable) << c.name;
    }

    // The seed is either true or absent, not false: without around as an available choice there is
    // no mode proposal at all. The photo follows the mode proposal and also needs permission, so
    // {around, available, not permitted} proposes the mode without the photo.
    const struct {
        std::optional<Use> choice;
        bool around;
        bool photoPermitted;
        std::optional<bool> mode;
        bool photo;
    } seeds[] = {
        {kAround, true, true, true, true},
        {kAround, true, false, true, false},
        {kAround, false, true, std::nullopt, false},
        {kQuiet, true, true, std::nullopt, false},
        {std::nullopt, true, true, std::nullopt, false},
    };
    for (const auto &c : seeds) {
        const ProfileProposal proposal = seedProposal(c.choice, c.around, c.photoPermitted);
        EXPECT_EQ(proposal.mode, c.mode);
        EXPECT_EQ(proposal.photo, c.photo);
    }
    // The arguments are, in order, whether the age decision is still the same, whether the profile
    // is visible, whether around is available, and the proposed mode. Each call below changes one
    // of them from this all-true case, so each is shown to be enough to void the proposal.
    EXPECT_TRUE(proposedModeCounts(true, true, true, true));
    EXPECT_FALSE(proposedModeCounts(false, true, true, true)) << "a proposal from an earlier age decision";
    EXPECT_FALSE(proposedModeCounts(true, false, true, true)) << "a hidden profile";
    EXPECT_FALSE(proposedModeCounts(true, true, false, true)) << "around unavailable";
    EXPECT_FALSE(proposedModeCounts(true, true, true, std::nullopt)) << "no proposal counts as off";
}

// Checks the whole settings page as one function of its inputs. Each row starts from a visible
// profile, unrestricted contacts and a settled runtime with the mode off, and changes only what
// its name says.
TEST(InitialProfileFlowDecisions, TheSettingsPageTurnsTheChoiceIntoAdviceAndRows)
{
    SociableFacts on = settledSociable();
    on.enabled = true;
    SociableFacts failing = settledSociable();
    failing.failure = true;
    // The second parameter is generic, so rows can pass lambdas that capture on or failing as well
    // as ones that capture nothing.
    const auto inputs = [](ProfileUses effective, auto &&adjust) {
        SettingsInputs in;
        in.effective = std::move(effective);
        in.restricted = false;
        in.discoverable = true;
        in.sociable = settledSociable();
        adjust(in);
        return in;
    };
    const auto none = [](SettingsInputs &) {};
    // Rows fill this by position, so a field added anywhere but at the end shifts the meaning of
    // every value after it in all rows.
    struct Expected {
        std::optional<Use> choice;
        bool closeAdvice, babyMonitor, radio, conflict, photoChoice, failure, background, sos;
    };
    // Conflict advice appears when the uses disagree with each other or with the current settings:
    // around and quiet together even after a pick, around with a hidden profile, or quiet with
    // sociable mode on. Quiet with the mode off has no conflict.
    const struct {
        const char *name;
        SettingsInputs in;
        Expected view;
    } cases[] = {
        {"close people", inputs({kClose}, none), {std::nullopt, true, true, false, false, false, false, false, false}},
        {"close people with protected contacts", inputs({kClose}, [](SettingsInputs &in) { in.restricted = true; }),
         {std::nullopt, true, false, false, false, false, false, false, false}},
        {"around and quiet before a pick", inputs({kAround, kQuiet}, none),
         {std::nullopt, false, false, true, true, false, false, false, false}},
        {"around and quiet, quiet picked", inputs({kAround, kQuiet}, [](SettingsInputs &in) { in.picked = kQuiet; }),
         {kQuiet, false, false, true, true, false, false, false, false}},
        {"around with a hidden profile", inputs({kAround}, [](SettingsInputs &in) { in.discoverable = false; }),
         {kAround, false, false, false, true, false, false, false, false}},
        {"quiet with sociable mode on", inputs({kQuiet}, [&](SettingsInputs &in) { in.sociable = on; }),
         {kQuiet, false, false, false, true, false, false, false, false}},
        {"quiet, settings agree", inputs({kQuiet}, none), {kQuiet, false, false, false, false, false, false, false, false}},
        {"around proposed to an adult", inputs({kAround}, [](SettingsInputs &in) {
             // The photo choice needs a mode proposal that counts and a permitted photo. The next
             // row sets only the permission and expects no photo choice.
             in.proposedMode = true;
             in.photoPermitted = true;
         }),
         {kAround, false, false, false, false, true, false, false, false}},
        {"around, the proposal does not count", inputs({kAround}, [](SettingsInputs &in) { in.photoPermitted = true; }),
         {kAround, false, false, false, false, false, false, false, false}},
        {"a failed apply", inputs({kAround}, [](SettingsInputs &in) { in.failed = true; }),
         {kAround, false, false, false, false, false, true, false, false}},
        {"a failed apply the mode row shows", inputs({kAround}, [&](SettingsInputs &in) {
             // The apply failed and the mode service reports a failure too. The sociable row
             // already shows it, so the page does not show a second one.
             in.failed = true;
             in.sociable = failing;
         }),
         {kAround, false, false, false, false, false, false, false, false}},
        {"a failed apply without a runtime", inputs({kAround}, [&](SettingsInputs &in) {
             // Without a runtime there is no sociable row to carry the failure, so the page shows
             // it itself. Compare the row above, where the same failed apply is left to the row.
             in.failed = true;
             in.sociable = SociableFacts{};
         }),
         {kAround, false, false, false, false, false, true, false, false}},
        {"emergency", inputs({kSos}, none), {std::nullopt, false, false, false, false, false, false, false, true}},
        {"emergency with a supported bridge", inputs({kSos}, [](SettingsInputs &in) { in.bridgeSupported = true; }),
         {std::nullopt, false, false, false, false, false, false, true, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const SettingsView view = decideSettingsPage(c.in);
        EXPECT_EQ(view.choice, c.view.choice);
        // The visibility switch needs no column of its own, because it is shown exactly when there
        // is a choice. Before a pick between around and quiet, the radio group stands alone.
        EXPECT_EQ(view.visibilitySwitch, c.view.choice.has_value());
        EXPECT_EQ(view.closeAdvice, c.view.closeAdvice);
        EXPECT_EQ(view.babyMonitorAdvice, c.view.babyMonitor);
        EXPECT_EQ(view.visibilityRadio, c.view.radio);
        EXPECT_EQ(view.conflictAdvice, c.view.conflict);
        EXPECT_EQ(view.photoChoice, c.view.photoChoice);
        EXPECT_EQ(view.failure, c.view.failure);
        EXPECT_EQ(view.backgroundSwitch, c.view.background);
        EXPECT_EQ(view.sosAdvice, c.view.sos);
    }
    // The key is filled even though nothing has failed here; whether it is displayed is decided by
    // view.failure. Only photoFailed changes the key from the storage text to the photo text.
    SettingsInputs photo = inputs({kAround}, none);
    EXPECT_EQ(decideSettingsPage(photo).failureKey, QStringLiteral("storageUnavailableBody"));
    photo.photoFailed = true;
    EXPECT_EQ(decideSettingsPage(photo).failureKey, QStringLiteral("socialPublicPhotoFailure"));
}

// The row has two sources for its value. With around it works on the proposal, which is not
// written until the flow applies it; with any other choice it shows the real setting of the mode
// service.
TEST(InitialProfileFlowDecisions, TheSociableRowFollowsTheChoiceAndTheModeService)
{
    // The base is a settled, visible, unrestricted profile in the foreground with no load or apply
    // running, so the row's switch is usable unless a case takes something away.
    const auto inputs = [](std::optional<Use> choice, auto &&adjust) {
        SociableRowInputs in;
        in.choice = choice;
        in.sociable = settledSociable();
        in.restricted = false;
        in.discoverable = true;
        in.live = true;
        adjust(in);
        return in;
    };
    const auto none = [](SociableRowInputs &) {};
    // Filled by position, like the table for the settings page: eleven flags, then the notice key.
    // Keep the field order and the rows in step.
    struct Expected {
        bool shown, onProposal, value, busy, saving, failed, unavailable, canTurnOff, canTurnOn, switchEnabled,
            retryEnabled;
        const char *notice;
    };
    // For quiet the row is hidden while the mode is settled and off, and appears when there is
    // something to act on: the mode is on, a change is pending or a write failed. For around it is
    // shown whenever the runtime is usable.
    const struct {
        const char *name;
        SociableRowInputs in;
        Expected row;
    } cases[] = {
        {"around works on the proposal", inputs(kAround, [](SociableRowInputs &in) { in.proposedMode = true; }),
         {true, true, true, false, false, false, false, true, true, true, false, ""}},
        {"quiet with the mode off hides the row", inputs(kQuiet, none),
         {false, false, false, false, false, false, false, true, true, true, false, ""}},
        {"quiet with the mode on shows the real setting", inputs(kQuiet, [](SociableRowInputs &in) {
             // onProposal is false and value is true: the switch now stands for the stored mode,
             // and turning it off is a real write, not a change of the proposal.
             in.sociable.enabled = true;
         }),
         {true, false, true, false, false, false, false, true, true, true, false, ""}},
        {"quiet while the change to off is saved", inputs(kQuiet, [](SociableRowInputs &in) {
             // Busy and saving are both set, unlike the first read below, which is busy without
             // saving. Both directions are blocked until the write ends.
             in.sociable.changePending = true;
         }),
         {true, false, false, true, true, false, false, false, false, false, false, ""}},
        {"no choice", inputs(std::nullopt, none),
         {false, false, false, false, false, false, false, true, true, true, false, ""}},
        {"a closed runtime", inputs(kAround, [](SociableRowInputs &in) { in.sociable.current = false; }),
         {false, true, false, false, false, false, true, false, false, false, false, "sociableModeUnavailable"}},
        {"protected contacts", inputs(kAround, [](SociableRowInputs &in) { in.restricted = true; }),
         {false, true, false, false, false, false, false, true, true, true, false, ""}},
        {"the first read runs", inputs(kAround, [](SociableRowInputs &in) {
             // The choice is unknown while the read runs, so neither direction is allowed: a
             // switch that worked here would act on a value nobody has read yet.
             in.loading = true;
             in.sociable.known = false;
         }),
         {true, true, false, true, false, false, false, false, false, false, false, ""}},
        {"the first read failed", inputs(kAround, [](SociableRowInputs &in) {
             // A failed read is not busy and offers a retry, but the switch stays disabled because
             // the stored choice is still unknown.
             in.loadFailed = true;
             in.sociable.known = false;
         }),
         {true, true, false, false, false, true, false, false, false, false, true, "storageUnavailableBody"}},
        {"a failed write", inputs(kQuiet, [](SociableRowInputs &in) { in.sociable.failure = true; }),
         {true, false, false, false, false, true, false, true, true, true, true, "storageUnavailableBody"}},
        {"an ineligible user may only turn it off", inputs(kQuiet, [](SociableRowInputs &in) {
             // Someone who may no longer use the mode must still be able to leave it. Turning off
             // is allowed, turning on is not, and the switch is enabled because its value is on
             // and its next move would be off.
             in.sociable.enabled = true;
             in.sociable.eligible = false;
         }),
         {true, false, true, false, false, false, true, true, false, true, false, "sociableModeUnavailable"}},
        {"an ineligible user with the mode off", inputs(kAround, [](SociableRowInputs &in) {
             // The permissions match the row above, but the switch is off, so its only move would
             // be on, which is refused. switchEnabled thus depends on the value together with
             // canTurnOff and canTurnOn.
             in.sociable.eligible = false;
         }),
         {true, true, false, false, false, false, true, true, false, false, false, "sociableModeUnavailable"}},
        {"while an apply runs", inputs(kAround, [](SociableRowInputs &in) { in.applying = true; }),
         {true, true, false, false, false, false, false, false, false, false, false, ""}},
        {"a hidden profile with around", inputs(kAround, [](SociableRowInputs &in) { in.discoverable = false; }),
         {true, true, false, false, false, false, false, false, false, false, false, ""}},
        {"out of the foreground", inputs(kQuiet, [](SociableRowInputs &in) {
             // The failure and its notice stay visible out of the foreground, but nothing may be
             // changed or retried. In "a failed write" above, the same failure with live set
             // enables the retry.
             in.live = false;
             in.sociable.failure = true;
         }),
         {true, false, false, false, false, true, false, false, false, false, false, "storageUnavailableBody"}},
        {"no runtime", inputs(kAround, [](SociableRowInputs &in) { in.sociable = SociableFacts{}; }),
         {false, false, false, false, false, false, false, false, false, false, false, ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const SociableRowView row = decideSociableRow(c.in);
        EXPECT_EQ(row.shown, c.row.shown);
        EXPECT_EQ(row.onProposal, c.row.onProposal);
        EXPECT_EQ(row.value, c.row.value);
        EXPECT_EQ(row.busy, c.row.busy);
        EXPECT_EQ(row.saving, c.row.saving);
        EXPECT_EQ(row.failed, c.row.failed);
        EXPECT_EQ(row.unavailable, c.row.unavailable);
        EXPECT_EQ(row.canTurnOff, c.row.canTurnOff);
        EXPECT_EQ(row.canTurnOn, c.row.canTurnOn);
        EXPECT_EQ(row.switchEnabled, c.row.switchEnabled);
        EXPECT_EQ(row.retryEnabled, c.row.retryEnabled);
        // Checked against the returned row, not a column: the retry button is visible for a
        // failure that is not busy. Visible is not enabled; out of the foreground it is shown but
        // disabled.
        EXPECT_EQ(row.retryShown, row.failed && !row.busy);
        EXPECT_EQ(row.noticeKey, QString::fromLatin1(c.row.notice));
    }
}

// The button for finishing has three outcomes: ignore the press, apply the proposal, or leave the
// flow without applying. Applying needs every condition at once, so each row removes one.
TEST(InitialProfileFlowDecisions, FinishAppliesOnlyACurrentProposalForAround)
{
    // failed and retry keep their defaults, so the base is a first press with around chosen and
    // everything current.
    const auto inputs = [](auto &&adjust) {
        FinishInputs in;
        in.ready = in.runtime = in.policyCurrent = in.aroundAvailable = in.discoverable = true;
        in.choice = kAround;
        adjust(in);
        return in;
    };
    // Being not ready is the one case that ignores the press. All other missing conditions finish,
    // so a user is not held in the flow by a choice that can no longer be applied. After a failure
    // a plain finish leaves, while a retry applies again.
    const struct {
        const char *name;
        FinishInputs in;
        FinishStep step;
    } cases[] = {
        {"around, everything current", inputs([](FinishInputs &) {}), FinishStep::apply},
        {"not ready", inputs([](FinishInputs &in) { in.ready = false; }), FinishStep::ignore},
        {"finish after a failure", inputs([](FinishInputs &in) { in.failed = true; }), FinishStep::finish},
        {"retry after a failure", inputs([](FinishInputs &in) { in.failed = in.retry = true; }), FinishStep::apply},
        {"no runtime", inputs([](FinishInputs &in) { in.runtime = false; }), FinishStep::finish},
        {"quiet", inputs([](FinishInputs &in) { in.choice = kQuiet; }), FinishStep::finish},
        {"no choice yet", inputs([](FinishInputs &in) { in.choice.reset(); }), FinishStep::finish},
        {"a new age decision", inputs([](FinishInputs &in) { in.policyCurrent = false; }), FinishStep::finish},
        {"around unavailable", inputs([](FinishInputs &in) { in.aroundAvailable = false; }), FinishStep::finish},
        {"a hidden profile", inputs([](FinishInputs &in) { in.discoverable = false; }), FinishStep::finish},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decideFinishStep(c.in), c.step) << c.name;
    }
}

// Compares the height left under the top bar with what the actions need. If it is too small, the
// actions join the scrolling content, and on the uses page the skip button moves into the top bar.
TEST(InitialProfileFlowDecisions, TheActionAreaJoinsTheContentWhenTheWindowIsShort)
{
    // Uses page: 48 + 32 + 48 + 48 = 176 needed below the 56 px top bar.
    const struct {
        // At 232 px, 232 - 56 = 176 is just enough; 231.5 leaves 175.5 and turns compact. The
        // settings page has no skip button and needs 176 - 48 = 128, which 184 gives and 183
        // misses by one. A main label of 40 makes its button 24 px taller, so 232 no longer
        // suffices.
        const char *name;
        qreal height;
        bool onSettings;
        qreal mainLabel;
        bool compact;
        bool skipInTopBar;
        qreal topBar;
    } cases[] = {
        {"uses page, just enough room", 232, false, 16, false, false, 56},
        {"uses page, half a pixel short", 231.5, false, 16, true, true, 60},
        {"settings page needs no room for skip", 184, true, 16, false, false, 56},
        {"settings page, short", 183, true, 16, true, false, 56},
        {"a wrapped main label", 232, false, 40, true, true, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const SetupLayout layout = decideSetupLayout({600, c.height, c.onSettings, c.mainLabel, 16, 28});
        EXPECT_EQ(layout.compact, c.compact);
        EXPECT_EQ(layout.skipInTopBar, c.skipInTopBar);
        EXPECT_EQ(layout.topBarHeight, c.topBar);
    }
    // The window is tall here, so only the sizes matter. A main label of 40 gives a button of 72,
    // that is 32 more, while a skip label of 10 is held at the minimum of 48.
    const SetupLayout layout = decideSetupLayout({600, 1000, false, 40, 10, 10});
    EXPECT_EQ(layout.mainButtonHeight, 72);
    EXPECT_EQ(layout.skipButtonHeight, 48);
    EXPECT_EQ(layout.topSkipMaxWidth, 528);
    // The content is the window less 48 px, so 600 gives 552, and it is capped: 2000 gives 640.
    // Labels are narrower still, 488 in a 552 px content and 496 in the 528 px allowed for the top
    // skip button.
    EXPECT_EQ(setupContentWidth(600), 552);
    EXPECT_EQ(setupContentWidth(2000), 640);
    EXPECT_EQ(setupLabelWidth(600), 488);
    EXPECT_EQ(setupTopSkipLabelWidth(600), 496);
}

// The flow model without any page, over the login controller, age gate, contacts and preferences
// of ProfileFixture. Tests change the doubles through the members and read the result from the
// flow.
struct FlowFixture : test::ProfileFixture {
    explicit FlowFixture(bool restricted = false, bool withSociable = true) : ProfileFixture(restricted)
    {
        if (withSociable) {
            // The runtime is tied to this fixture's login controller. The flow offers around only
            // when the two match, which a later test breaks by passing nullptr.
            sociable = std::make_shared<FakeSociableRuntime>(login.get());
            photo = std::make_shared<FakePublicProfilePhotoRuntime>();
        }
        // The application is put in the foreground before the flow is attached, since the flow
        // does not allow changes or an apply outside it.
        state->setResumed(true);
        restart();
    }
    // The flow goes first, while this fixture and its base are still whole: its environment holds
    // a callback that reads a member of this object.
    ~FlowFixture() { flow.reset(); }

    // A new flow over the runtimes and bridge as they are now.
    void restart()
    {
        // The old flow is destroyed before the new one is built, so two flows never work on the
        // same runtimes. Ticks, choices and proposals are lost with it, and tests must tick again
        // after a restart.
        flow.reset();
        InitialProfileFlowEnvironment environment;
        environment.sociable = sociable;
        environment.publicPhoto = photo;
        environment.bridge = bridge;
        // Reads the member at each call, not at the time the flow is attached.
        environment.foregroundFocus = [this] { return focused; };
        environment.lifecycle = state;
        flow = std::make_unique<InitialProfileFlow>();
        flow->setProfileSaved(true);
        flow->attach(login, environment);
    }
    // Looks through the current sociable pointer, so it needs a runtime and follows one that a
    // test has swapped in.
    FakeSociableModeService &mode() { return sociable->fake(); }
    void tick(std::initializer_list<Use> uses)
    {
        for (Use use : uses) {
            flow->toggle(int(use));
        }
    }
    // At least one of the uses must be offered, or Continue finishes the flow instead. A failing
    // ASSERT here leaves only this helper, and the calling test goes on.
    void openSettings(std::initializer_list<Use> uses)
    {
        tick(uses);
        flow->pressContinue();
        ASSERT_TRUE(flow->onSettings());
    }
    void finish()
    {
        // The argument tells a press on the finish button (false) from a retry (true); the two
        // differ only after a failure. The task is run to its end, and settle then lets queued
        // work finish.
        run(flow->applyNow(false));
        settle();
    }
    ProfileUses offered() const { return flow->uses().offered; }

    // A new runtime, photo double or bridge assigned here reaches the flow only through restart(),
    // because the environment is filled there.
    std::shared_ptr<FakeSociableRuntime> sociable;
    std::shared_ptr<FakePublicProfilePhotoRuntime> photo;
    // Declared before the bridge, which is built over these channels, so that members destroyed in
    // reverse order drop the bridge first.
    FakePlatformChannels channels;
    // Null by default, so the flow has no background switch until a test creates a bridge and
    // restarts the flow.
    std::shared_ptr<AndroidDiscoveryService> bridge;
    bool focused = true;
    std::shared_ptr<ApplicationState> state = std::make_shared<ApplicationState>();
    // Declared last because it works on the members above.
    std::unique_ptr<InitialProfileFlow> flow;
};

// Both ways to an empty effective set must finish at once: no tick at all, or ticks that are no
// longer offered.
TEST(InitialProfileFlow, ContinueWithoutAnEffectiveChoiceFinishesWithoutTheSettingsPage)
{
    for (bool unavailable : {false, true}) {
        SCOPED_TRACE(unavailable ? "only unavailable uses ticked" : "nothing ticked");
        FlowFixture f;
        QSignalSpy finished(f.flow.get(), &InitialProfileFlow::finishedRequested);
        if (unavailable) {
            // The tick is made while around is still offered and is kept. Making the runtime not
            // current afterwards removes around from the offer, so the chosen set is {around} but
            // the effective set is empty.
            f.tick({Use::around});
            ASSERT_EQ(f.flow->chosen(), ProfileUses{Use::around});
            f.sociable->setCurrent(false);
        }
        f.flow->pressContinue();
        EXPECT_FALSE(f.flow->onSettings());
        EXPECT_EQ(finished.size(), 1);
        EXPECT_TRUE(f.flow->finished());
        EXPECT_TRUE(f.mode().writes.empty());
    }
}

// Removes around in two ways that the flow must treat alike, then checks what remains for a user
// with protected contacts.
TEST(InitialProfileFlow, AroundIsOfferedOnlyForAnEligibleRuntimeOfTheSameController)
{
    FlowFixture f;
    const ProfileUses all{Use::closePeople, Use::around, Use::emergency, Use::quiet};
    const ProfileUses withoutAround{Use::closePeople, Use::emergency, Use::quiet};
    EXPECT_EQ(f.offered(), all);
    // An eligibility check that throws counts as not eligible, and the exception does not escape
    // from uses(). Nothing is restarted, so the offer follows the service's present answer.
    f.mode().eligibilityThrows = true;
    EXPECT_EQ(f.offered(), withoutAround);
    f.mode().eligibilityThrows = false;
    // This runtime belongs to no login controller, so it is not the flow's own even though it is
    // otherwise usable.
    f.sociable = std::make_shared<FakeSociableRuntime>(nullptr);
    f.restart();
    EXPECT_EQ(f.offered(), withoutAround);

    // A use that is not offered cannot be ticked: chosen stays empty. This differs from a use that
    // was ticked first and withdrawn later, whose tick is kept.
    FlowFixture restricted(true);
    restricted.tick({Use::quiet});
    EXPECT_TRUE(restricted.flow->chosen().empty());
    restricted.openSettings({Use::closePeople, Use::emergency});
    EXPECT_TRUE(restricted.flow->showsCloseAdvice());
    EXPECT_FALSE(restricted.flow->showsBabyMonitorAdvice());
    EXPECT_TRUE(restricted.flow->showsSosAdvice());
}

// The main path from start to end: opening the settings seeds the proposal, the page shows it, and
// finishing writes the mode, approves the photo and leaves.
TEST(InitialProfileFlow, AroundAppliesSociableModeAndThePhotoUnderActionsOfTheApply)
{
    FlowFixture f;
    QSignalSpy finished(f.flow.get(), &InitialProfileFlow::finishedRequested);
    f.openSettings({Use::around});
    // Entering the settings page is enough to propose both; the user has not touched a switch. The
    // stored mode is still off, so the value shown by the row comes from the proposal.
    EXPECT_EQ(f.flow->modeProposal(), std::optional<bool>(true));
    EXPECT_TRUE(f.flow->photoProposal());
    EXPECT_TRUE(f.flow->showsSociableRow());
    EXPECT_TRUE(f.flow->sociableValue());
    EXPECT_TRUE(f.flow->showsPhotoChoice());
    ASSERT_NE(f.flow->visibilityTile(), nullptr);
    EXPECT_EQ(f.flow->visibilityTile()->titleKey(), QStringLiteral("areaVisible"));

    f.finish();
    EXPECT_EQ(f.mode().writes, std::vector<bool>{true});
    EXPECT_TRUE(f.mode().enabled());
    // Exactly one approval, given as part of the same apply that wrote the mode.
    EXPECT_EQ(f.photo->fake().approvals, 1);
    EXPECT_TRUE(f.photo->fake().approved());
    EXPECT_EQ(finished.size(), 1);
    // Every action that the apply opened must be closed again by the time the flow has finished.
    EXPECT_EQ(f.flow->pendingActions(), 0u);
}

// Three ways to a finish without a write. Each block has its own fixture, so nothing set in one
// can leak into the next.
TEST(InitialProfileFlow, ChoicesThatNeedNothingAppliedFinishWithoutApplying)
{
    {
        SCOPED_TRACE("around and quiet before a choice");
        FlowFixture f;
        f.openSettings({Use::around, Use::quiet});
        // Both uses get a radio row, but neither is the choice yet, so there is no visibility tile
        // and no sociable row.
        EXPECT_EQ(f.flow->visibilityRows().size(), 2);
        EXPECT_FALSE(f.flow->visibility().has_value());
        EXPECT_EQ(f.flow->visibilityTile(), nullptr);
        EXPECT_FALSE(f.flow->showsSociableRow());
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
        EXPECT_FALSE(f.flow->showsSociableRow());
        // The mode is turned on outside the flow while the page is open. The row and the conflict
        // advice must appear without reopening the page.
        f.mode().set(true, true);
        EXPECT_TRUE(f.flow->showsSociableRow());
        EXPECT_TRUE(f.flow->showsConflictAdvice());
        f.finish();
        EXPECT_TRUE(f.flow->finished());
        // Finishing with quiet does not turn the mode off on its own, even though the page warns
        // about it. Only the switch in the row writes it.
        EXPECT_TRUE(f.mode().writes.empty());
    }
    {
        SCOPED_TRACE("around with a hidden profile");
        FlowFixture f;
        // Set before the settings page opens, so the profile is already hidden when the proposal
        // is made.
        f.login->bindableDiscoverable().setValue(false);
        f.openSettings({Use::around});
        // Around is the choice, but a proposal does not count for a hidden profile, so neither the
        // mode nor the photo is applied.
        EXPECT_FALSE(f.flow->proposedMode());
        EXPECT_TRUE(f.flow->showsConflictAdvice());
        f.finish();
        EXPECT_TRUE(f.flow->finished());
        EXPECT_TRUE(f.mode().writes.empty());
        EXPECT_EQ(f.photo->fake().approvals, 0);
    }
}

// Hiding a visible profile is locked while sociable mode is on. The lock follows the mode live:
// turning it off frees the same tile without leaving the page.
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

// A proposal belongs to the age decision under which it was made. A new decision makes it stop
// counting, and only a fresh choice of the mode makes a new one.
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
        // Guards the test itself: if submitting gave the same revision, the checks below would say
        // nothing about an outdated proposal.
        ASSERT_NE(f.ageGate->revision(), before);
        EXPECT_FALSE(f.flow->proposedMode());
        if (changeMode) {
            // Choosing the mode ties the proposal to the present age decision, but does not bring
            // back the photo. The apply below therefore writes the mode and makes no approval.
            f.flow->changeSociable(true);
            EXPECT_TRUE(f.flow->proposedMode());
            EXPECT_FALSE(f.flow->photoProposal());
            f.finish();
            EXPECT_EQ(f.mode().writes, std::vector<bool>{true});
            EXPECT_EQ(f.photo->fake().approvals, 0);
        } else {
            // The outdated proposal is dropped and the flow finishes, with no write and no error.
            f.finish();
            EXPECT_TRUE(f.mode().writes.empty());
        }
        EXPECT_TRUE(f.flow->finished());
    }
}

// Stops an apply halfway by holding its read, so that the change of foreground falls between the
// read and the write.
TEST(InitialProfileFlow, LeavingTheForegroundDuringAnApplyEndsItSilently)
{
    FlowFixture f;
    f.openSettings({Use::around});
    f.mode().readGate.emplace();
    // The coroutine runs at once up to the held read, so applying() is already true on the next
    // line. The task is kept and run to its end further down.
    QCoro::Task<> applying = f.flow->applyNow(false);
    EXPECT_TRUE(f.flow->applying());
    EXPECT_FALSE(f.flow->finishEnabled());
    // The apply is still reading the choice and has not yet opened an action for a write.
    EXPECT_EQ(f.flow->pendingActions(), 0u);

    // The order matters: the application leaves the foreground first and the read completes
    // afterwards, so the apply resumes to find that it may not go on.
    f.state->setResumed(false);
    f.mode().readGate->complete();
    run(std::move(applying));
    // The gate is removed only after the waiting apply has ended, and it must be gone before the
    // next finish, whose read would otherwise wait on it.
    f.mode().readGate.reset();
    EXPECT_FALSE(f.flow->applying());
    // Being interrupted is not a failure: no notice is shown, nothing is written, and the user can
    // simply finish again on return.
    EXPECT_FALSE(f.flow->failed());
    EXPECT_FALSE(f.flow->showsFailure());
    EXPECT_TRUE(f.mode().writes.empty());
    EXPECT_FALSE(f.flow->finished());

    f.state->setResumed(true);
    EXPECT_TRUE(f.flow->finishEnabled());
    f.finish();
    EXPECT_TRUE(f.flow->finished());
}

// After a failed apply the two buttons part: finish gives up on the proposal and leaves, while
// retry reads the choice and writes once more.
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
        EXPECT_FALSE(f.flow->showsFailure());
        // Clears only the mode service's own failure. The flow still remembers that its apply
        // failed, and with no row showing it the page must now do so.
        f.mode().setFailure(false);
        EXPECT_TRUE(f.flow->showsFailure());
        EXPECT_EQ(f.flow->failureKey(), QStringLiteral("storageUnavailableBody"));
        f.mode().failWrites = false;
        if (retry) {
            // Puts the mode service back so that the retry has a choice to read again, which
            // retryReads counts.
            f.mode().set(false, false);
            run(f.flow->applyNow(true));
            EXPECT_EQ(f.mode().retryReads, 1);
            // The double records refused writes too: the first true is the failed one, the second
            // is the retry. In the branch for finish the list keeps its single entry.
            EXPECT_EQ(f.mode().writes, (std::vector<bool>{true, true}));
        } else {
            f.finish();
            EXPECT_EQ(f.mode().writes, std::vector<bool>{true});
        }
        EXPECT_TRUE(f.flow->finished());
    }
}

// The write of the mode succeeds here and only the approval of the photo is refused, so the
// failure is marked as the photo's and gets its own text.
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

// Back has two meanings. From the settings page it returns to the uses page inside the flow and
// sends no signal; from the uses page it asks the owner to go back to the form.
TEST(InitialProfileFlow, BackKeepsTheChoicesAndBackOnTheUsesPageReturnsToTheForm)
{
    FlowFixture f;
    QSignalSpy back(f.flow.get(), &InitialProfileFlow::backRequested);
    f.openSettings({Use::around, Use::quiet});
    f.flow->chooseVisibility(int(Use::quiet));
    EXPECT_EQ(f.flow->settings().choice, std::optional<Use>(Use::quiet));
    f.flow->back();
    EXPECT_FALSE(f.flow->onSettings());
    EXPECT_EQ(f.flow->chosen(), (ProfileUses{Use::around, Use::quiet}));
    EXPECT_EQ(f.flow->visibility(), std::optional<Use>(Use::quiet));
    EXPECT_EQ(back.size(), 0);
    f.flow->back();
    EXPECT_EQ(back.size(), 1);
}

// The same retry button does different work by choice. Here, with around, it runs the apply again
// and so finishes the flow; with quiet, in the next test, it repeats a single write and stays.
TEST(InitialProfileFlow, TheSociableRowWaitsForItsReadAndItsRetryRunsTheRetryApply)
{
    FlowFixture f;
    // The gate is set before the settings page opens, because opening it starts the first read, as
    // readyCalls shows.
    f.mode().readGate.emplace();
    f.openSettings({Use::around});
    EXPECT_EQ(f.mode().readyCalls, 1);
    EXPECT_TRUE(f.flow->sociableBusy());
    EXPECT_FALSE(f.flow->sociableSwitchEnabled());
    f.mode().readGate->complete();
    // Lets the waiting read resume before the gate it waits on is destroyed on the next line.
    settle();
    f.mode().readGate.reset();
    EXPECT_FALSE(f.flow->sociableBusy());
    EXPECT_TRUE(f.flow->sociableSwitchEnabled());
    EXPECT_TRUE(f.flow->sociableNoticeKey().isEmpty());

    f.mode().failWrites = true;
    f.finish();
    ASSERT_TRUE(f.flow->failed());
    EXPECT_TRUE(f.flow->sociableFailed());
    EXPECT_FALSE(f.flow->showsFailure());
    EXPECT_TRUE(f.flow->sociableRetryEnabled());
    f.mode().failWrites = false;
    f.flow->retrySociable();
    settle();
    EXPECT_EQ(f.mode().writes, (std::vector<bool>{true, true}));
    EXPECT_TRUE(f.flow->finished());

    // Protected contacts that arrive while the page is shown take the row away.
    FlowFixture restricted;
    // This fixture starts unrestricted, as quiet would not be offered otherwise. The restriction
    // comes later, while the row is on screen.
    restricted.openSettings({Use::quiet});
    restricted.mode().set(true, true);
    ASSERT_TRUE(restricted.flow->showsSociableRow());
    restricted.contacts->setRestricted(true);
    settle();
    EXPECT_FALSE(restricted.flow->showsSociableRow());
}

// With quiet the row works on the stored mode: a change is written at once, without waiting for
// the finish button.
TEST(InitialProfileFlow, TheQuietRowTurnsTheModeOffAtOnceAndRetriesTheSameWrite)
{
    FlowFixture f;
    f.mode().set(true, true);
    f.openSettings({Use::quiet});
    ASSERT_TRUE(f.flow->showsSociableRow());
    // The mode stays on while the user loses the right to it, the one state in which the switch
    // may move in a single direction.
    f.mode().setEligible(false);
    EXPECT_EQ(f.flow->sociableNoticeKey(), QStringLiteral("sociableModeUnavailable"));
    // Off stays possible; on is not, for a user who may not turn it on.
    EXPECT_TRUE(f.flow->sociableSwitchEnabled());
    // The model refuses this itself and does not rely on the page to disable the switch.
    f.flow->changeSociable(true);
    EXPECT_TRUE(f.mode().writes.empty());

    f.mode().failWrites = true;
    f.flow->changeSociable(false);
    settle();
    EXPECT_TRUE(f.flow->sociableFailed());
    EXPECT_EQ(f.flow->sociableNoticeKey(), QStringLiteral("storageUnavailableBody"));
    ASSERT_TRUE(f.flow->sociableRetryEnabled());
    f.mode().failWrites = false;
    f.flow->retrySociable();
    settle();
    // Both entries are false: the refused write and its retry with the same value.
    EXPECT_EQ(f.mode().writes, (std::vector<bool>{false, false}));
    EXPECT_FALSE(f.flow->sociableFailed());
    EXPECT_FALSE(f.mode().enabled());
    EXPECT_FALSE(f.flow->finished());
}

// The tile keeps a refused value so that a retry needs no new input. The setting itself changes
// only once the save has succeeded.
TEST(InitialProfileFlow, ARefusedVisibilitySaveCanBeRetriedWithTheRememberedValue)
{
    FlowFixture f;
    f.openSettings({Use::quiet});
    ExistingSettingTile *tile = f.flow->visibilityTile();
    ASSERT_NE(tile, nullptr);
    // For quiet the tile shows the opposite of the stored setting: a discoverable profile reads as
    // off, and saving true makes discoverable false.
    EXPECT_FALSE(tile->value());
    // Refuses saves under this one key until it is cleared with nullopt; other preferences are not
    // affected.
    f.preferences->setFailingKey(QString::fromLatin1(LoginController::kDiscoverableKey));
    run(tile->saveValue(true));
    EXPECT_TRUE(tile->failed());
    EXPECT_TRUE(f.login->discoverable());
    EXPECT_TRUE(tile->retryEnabled());

    f.preferences->setFailingKey(std::nullopt);
    // No value is passed. The remembered true is saved again, which ends as false in both the
    // controller and the preferences.
    tile->retry();
    settle();
    EXPECT_FALSE(tile->failed());
    EXPECT_FALSE(f.login->discoverable());
    EXPECT_EQ(f.preferences->value(QString::fromLatin1(LoginController::kDiscoverableKey)), QVariant(false));
}

// The advice for the emergency use does not depend on the bridge, but the switch below it does.
TEST(InitialProfileFlow, TheBackgroundSwitchAppearsOnlyWithASupportedBridge)
{
    FlowFixture f;
    f.openSettings({Use::emergency});
    EXPECT_TRUE(f.flow->showsSosAdvice());
    EXPECT_EQ(f.flow->backgroundTile(), nullptr);

    const QString channel = QString::fromLatin1(AndroidDiscoveryService::kChannel);
    // The answers are prepared before the bridge exists, so a call it makes on this channel is
    // already covered.
    f.channels.answerWith(channel, QStringLiteral("backgroundAllowed"), QVariant());
    f.channels.answerWith(channel, QStringLiteral("configure"), QVariant());
    f.bridge = std::make_shared<AndroidDiscoveryService>(f.channels, f.clock);
    // The bridge enters through the environment, so a new flow is needed, and its uses must be
    // ticked again.
    f.restart();
    f.openSettings({Use::emergency});
    ExistingSettingTile *tile = f.flow->backgroundTile();
    ASSERT_NE(tile, nullptr);
    EXPECT_TRUE(tile->value());
    run(tile->saveValue(false));
    // Looks at the call that reached the channel, not only at the tile, to show that the value was
    // passed on.
    EXPECT_EQ(f.channels.lastArguments(channel, QStringLiteral("backgroundAllowed")),
              QVariant(QVariantMap{{QStringLiteral("enabled"), false}}));
    EXPECT_FALSE(tile->value());
}

// The flow page in a window, over a registry with a sociable runtime, in the foreground.
struct FlowPage : test::ProfileFixture {
    // The page alone, or in the program's frame (its theme and reading direction) in `inFrame`.
    explicit FlowPage(const char16_t *inFrame = nullptr)
    {
        if (inFrame) {
            // Set before show(), since the page is created there with its texts and reading
            // direction.
            locale = inFrame;
        }
        auto probe = std::make_shared<platform::FakeForegroundProbe>();
        probe->focused = true;
        auto state = std::make_shared<ApplicationState>();
        state->setResumed(true);
        // The type is given explicitly so that the runtime is registered under the interface;
        // deduced from the argument, it would be registered as the fake.
        services.add<SociableRuntime>(runtime);
        services.add(state);
        // The gate takes the probe by reference, so its deleter captures the shared pointer and
        // keeps the probe alive for as long as the gate.
        services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*probe, *state, clock),
                                                     [probe](ForegroundGate *gate) { delete gate; }));
        const QByteArray page = "InitialProfileFlowPage { anchors.fill: parent; profileSaved: true }";
        show(inFrame ? "AppFrame { anchors.fill: parent\n" + page + " }" : page, 600, 1000);
        QQuickItem *flowPage = find("initialProfileFlow");
        flow = flowPage ? qobject_cast<InitialProfileFlow *>(flowPage->property("flow").value<QObject *>()) : nullptr;
        // A constructor cannot use ASSERT, which returns, so each test that uses the flow first
        // checks the pointer again where a null one would crash it.
        EXPECT_NE(flow, nullptr);
    }
    // Every use other than quiet is treated as around; the other two uses have no branch here.
    void openSettings(Use use)
    {
        click(use == Use::quiet ? "use-setupQuiet" : "use-setupAround");
        click("setupContinue");
        ASSERT_TRUE(flow->onSettings());
    }
    // The item must exist, as the result of find is used without a check.
    QString text(const char *name) const { return find(name)->property("text").toString(); }
    void click(const char *name)
    {
        QQuickItem *item = find(name);
        ASSERT_NE(item, nullptr) << name;
        tap(item, QPointF(item->width() / 3, item->height() / 2));
    }

    // Must stay above mode, which is a reference into this object and is initialised from it.
    std::shared_ptr<FakeSociableRuntime> runtime = std::make_shared<FakeSociableRuntime>(login.get());
    FakeSociableModeService &mode = runtime->fake();
    InitialProfileFlow *flow = nullptr;
};

// Follows the row through its states in the window: plain, ineligible, failed, retried and saving.
// The mode is on from the start, because with quiet a settled mode that is off has no row.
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
    // The English text behind the key sociableModeUnavailable. The row is still usable here, since
    // the mode is on and may be turned off.
    EXPECT_EQ(f.text("sociableNotice"), QStringLiteral("Return to Home to finish setting up Wendloper."));

    // A tap on the row turns the mode off; the refused write shows the storage notice.
    f.mode.failWrites = true;
    f.click("sociableSwitch");
    EXPECT_EQ(f.mode.writes, std::vector<bool>{false});
    EXPECT_EQ(f.text("sociableNotice"),
              QStringLiteral("Your local data cannot be read or saved right now. Please try again."));
    // The tap wrote through the mode service and no apply of the flow was involved, so the failure
    // belongs to the row alone.
    EXPECT_FALSE(f.shown("setupFailure"));
    ASSERT_TRUE(f.shown("sociableRetry"));
    f.mode.failWrites = false;
    f.click("sociableRetry");
    EXPECT_EQ(f.mode.writes, (std::vector<bool>{false, false}));
    EXPECT_FALSE(f.shown("sociableRetry"));

    f.mode.set(true, true);
    // A pending change brings up both the progress indicator and the saving text.
    f.mode.setChangePending(true);
    settle();
    EXPECT_TRUE(f.shown("sociableProgress"));
    EXPECT_TRUE(f.shown("sociableSaving"));
    EXPECT_EQ(f.text("sociableSaving"), QStringLiteral("Saving\u2026"));
}

// With around and quiet both ticked, the radio group takes the place of the single visibility
// switch until one is picked.
TEST(InitialProfileFlowPage, TheRadioGroupPicksTheVisibilityAndTheAroundSwitchChangesTheProposal)
{
    FlowPage f;
    ASSERT_NE(f.flow, nullptr);
    f.click("use-setupAround");
    f.click("use-setupQuiet");
    f.click("setupContinue");
    ASSERT_TRUE(f.flow->onSettings());
    EXPECT_TRUE(f.shown("setupVisibilityConflict"));
    ASSERT_TRUE(f.shown("visibility-setupAround"));
    EXPECT_EQ(f.find("visibility-setupQuiet")->property("title").toString(), QStringLiteral("Keep a low profile"));
    EXPECT_FALSE(f.shown("setup-visibility"));

    f.click("visibility-setupAround");
    EXPECT_EQ(f.flow->visibility(), std::optional<Use>(Use::around));
    ASSERT_TRUE(f.shown("sociableSwitch"));
    EXPECT_TRUE(f.find("sociableSwitch")->property("checked").toBool());
    // The switch works on the proposal: the model holds false afterwards, not an empty value, and
    // the mode service sees no write before the flow is finished.
    f.click("sociableSwitch");
    EXPECT_EQ(f.flow->modeProposal(), std::optional<bool>(false));
    EXPECT_FALSE(f.find("sociableSwitch")->property("checked").toBool());
    EXPECT_TRUE(f.mode.writes.empty());
}

// The page's side of the refused save covered for the model above: the notice and the retry button
// appear, and both the setting and the stored value change only after the retry.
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

// Both pages share one scroll area, so its position must be saved and restored at each change of
// page. The two positions differ, 60 and 20, so that a mix-up would show.
TEST(InitialProfileFlowPage, EachPageKeepsItsOwnScrollPosition)
{
    FlowPage f;
    // Short enough that both pages scroll.
    f.window->setHeight(360);
    InitialProfileFlow *flow = f.flow;
    QQuickItem *scroll = f.find("setupScroll");
    ASSERT_TRUE(flow && scroll);
    // The new window height reaches the scroll area through the event loop, so the test waits for
    // it before measuring.
    ASSERT_TRUE(QTest::qWaitFor([scroll] { return scroll->height() < 360; }));
    settle();
    // Sends the button's signal directly, because in a window this short the button may be
    // scrolled out of reach of a tap.
    const auto press = [&](const char *name) {
        QMetaObject::invokeMethod(f.find(name), "clicked");
        settle();
    };
    const auto y = [scroll] { return scroll->property("contentY").toReal(); };
    // The content must be at least this much taller than the view, or 60 would not be a valid
    // position and the later comparison would prove nothing.
    ASSERT_GT(scroll->property("contentHeight").toReal(), scroll->height() + 60);
    scroll->setProperty("contentY", 60);
    flow->toggle(int(Use::quiet));
    press("setupContinue");
    ASSERT_TRUE(flow->onSettings());
    // A first visit starts at the top and does not take over the 60 px of the uses page.
    EXPECT_EQ(y(), 0);
    scroll->setProperty("contentY", 20);
    press("setupBack");
    ASSERT_FALSE(flow->onSettings());
    EXPECT_EQ(y(), 60);
    press("setupContinue");
    ASSERT_TRUE(flow->onSettings());
    EXPECT_EQ(y(), 20);
}

// The setup pages go back on Escape and on Alt with the arrow that points back in the reading
// direction; the other arrow does nothing.
TEST(InitialProfileFlowPage, EscapeAndAltWithTheBackArrowGoBackInEitherReadingDirection)
{
    for (const char16_t *locale : {u"en", u"ar"}) {
        // Built inside the program's frame, because the reading direction that decides the back
        // arrow comes from there.
        FlowPage f(locale);
        ASSERT_NE(f.flow, nullptr);
        const bool mirrored = std::u16string_view(locale) == u"ar";
        const Qt::Key back = mirrored ? Qt::Key_Right : Qt::Key_Left;
        const Qt::Key forward = mirrored ? Qt::Key_Left : Qt::Key_Right;
        // Counts requests to leave the flow. Going back from the settings page must not add to it,
        // so the total at the end is one.
        QSignalSpy left(f.flow, &InitialProfileFlow::backRequested);
        f.openSettings(Use::quiet);
        QTest::keyClick(f.window.get(), forward, Qt::AltModifier);
        settle();
        EXPECT_TRUE(f.flow->onSettings()) << "Alt with the forward arrow";
        QTest::keyClick(f.window.get(), back, Qt::AltModifier);
        settle();
        EXPECT_FALSE(f.flow->onSettings()) << "Alt with the back arrow";
        // The tick for quiet survived going back, so Continue alone opens the settings page again.
        f.click("setupContinue");
        ASSERT_TRUE(f.flow->onSettings());
        QTest::keyClick(f.window.get(), Qt::Key_Escape);
        settle();
        EXPECT_FALSE(f.flow->onSettings()) << "Escape";
        QTest::keyClick(f.window.get(), back, Qt::AltModifier);
        settle();
        EXPECT_EQ(left.size(), 1) << "back from the uses page leaves the flow";
    }
}

TEST(InitialProfileFlowPage, TheActionAreaScrollsWithTheContentWhenTheWindowIsShort)
{
    // About 178 px are needed at text scale 1 and 210 px at scale 2, below a 56 px top bar.
    for (const auto &[scale, height] : {std::pair{2.0, 250}, std::pair{1.0, 200}}) {
        // Both windows fall short: at scale 2, 250 - 56 = 194 is less than 210, and at scale 1,
        // 200 - 56 = 144 is less than 178.
        SCOPED_TRACE(height);
        test::ProfileFixture f;
        // Set before the page is built, so this loop tests the first layout; the change on a
        // finished page is tested below.
        ThemeController::of(f.engine)->setTextScale(scale);
        f.show("InitialProfileFlowPage { anchors.fill: parent; profileSaved: true }", 600, height);
        QQuickItem *page = f.find("initialProfileFlow");
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(f.shown("setupTopSkip"));
        EXPECT_FALSE(f.shown("setupSkip"));
        // The actions have two places on the page, and exactly one of them may be active; both
        // active would show every button twice.
        EXPECT_TRUE(f.find("scrollingActions")->property("active").toBool());
        EXPECT_FALSE(f.find("fixedActions")->property("active").toBool());
    }
    // The same 250 px as in the first case but at scale 1: 194 px are left and about 178 are
    // needed, so the actions stay fixed until the scale is raised.
    test::ProfileFixture roomy;
    roomy.show("InitialProfileFlowPage { anchors.fill: parent; profileSaved: true }", 600, 250);
    EXPECT_FALSE(roomy.shown("setupTopSkip"));
    EXPECT_TRUE(roomy.shown("setupSkip"));
    // A larger text scale after the page is built moves the skip button into the top bar.
    ThemeController::of(roomy.engine)->setTextScale(2.0);
    settle();
    EXPECT_TRUE(roomy.shown("setupTopSkip"));
    EXPECT_FALSE(roomy.shown("setupSkip"));
}

// The uses page and the settings page of the flow in light and dark, in English and in Arabic, as
// PNGs; in Arabic nothing on either keeps to the left.
TEST(InitialProfileFlowPage, BothPagesInEachAppearanceAndReadRightToLeftInArabic)
{
    for (const char16_t *locale : {u"en", u"ar"}) {
        FlowPage f(locale);
        ASSERT_NE(f.flow, nullptr);
        const QString tag = QString::fromUtf16(locale);
        // The uses page must be captured first, because openSettings moves the same window on to
        // the next page. The tag keeps the pictures of the two languages apart.
        test::grabPageModes(*f.window, f.engine, QStringLiteral("onboarding_uses"), tag);
        f.openSettings(Use::quiet);
        test::grabPageModes(*f.window, f.engine, QStringLiteral("onboarding_settings"), tag);
    }
}

} // namespace
} // namespace wendloper

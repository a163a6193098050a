// The hold-to-talk control on a manual clock: arming, taps, long presses and their slides, and
// the keys of the focused talk button.
#include "l10n/generated/app_localizations.h"
#include "view/widgets/chat/talkie_controls.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::TalkieCaptureState;
using namespace std::chrono_literals;

namespace {

// Drives TalkieControls without a window: the boxes, the pointer positions and the clock are all
// set by hand. The action callbacks append a word to `calls`, so a test reads the outcome of a
// gesture as a list. The controls ask for `state` through a callback, so a test changes what they
// see by writing to that member. A gesture test arms the controls first, then presses; tap()
// settles afterwards because a release is cleared only after its event. The last test skips the
// fixture and calls decideTalkieControls with plain values.
const QPointF kTalk{200, 300};
const QPointF kCancel{100, 100};
const QPointF kLock{300, 100};
const QPointF kElsewhere{20, 600};

class TalkieControlsTest : public ::testing::Test {
protected:
    TalkieControlsTest()
    {
        TalkieControlsActions actions;
        // This is the only callback that changes `state`: it goes straight to recording and clears
        // canStart, so the next tap finds a running recording. The others only log, so after
        // "cancel" or "finish" the state still says recording until the test resets it.
        actions.onStart = [this](bool locked) {
            calls.push_back(locked ? QStringLiteral("start locked") : QStringLiteral("start held"));
            state.capture = TalkieCaptureState::recording;
            state.locked = locked;
            state.canStart = false;
        };
        actions.onCancel = [this] { calls.push_back(QStringLiteral("cancel")); };
        actions.onRelease = [this] { calls.push_back(QStringLiteral("release")); };
        actions.onFinish = [this] { calls.push_back(QStringLiteral("finish")); };
        actions.onLock = [this] { calls.push_back(QStringLiteral("lock")); };
        actions.onBlockedPress = [this] { calls.push_back(QStringLiteral("blocked")); };
        controls = std::make_unique<TalkieControls>(
            time, [this] { return state; }, std::move(actions),
            TalkieControlLabels::from(*lookupAppLocalizations(u"en")));
        // kTalk, kCancel and kLock are the centres of these three boxes. kElsewhere at (20, 600)
        // is left of and below them all, so it hits none.
        controls->setBox(TalkieControls::talkButton, QRectF(100, 250, 200, 100));
        controls->setBox(TalkieControls::cancelButton, QRectF(80, 80, 40, 40));
        controls->setBox(TalkieControls::lockButton, QRectF(280, 80, 40, 40));
        state.enabled = true;
        state.canStart = true;
        controls->shown();
    }

    void arm() { time.advance(TalkieControls::kArmDelay); }
    // No time passes between the press and the release, so this can never turn into a long press.
    // Settling lets the work queued behind the release run before the test looks.
    void tap(QPointF at = kTalk)
    {
        controls->pointerDown(at);
        controls->pointerUp(at);
        wendl::test::settle();
    }
    // A press held past the long-press delay.
    void hold(QPointF at = kTalk)
    {
        // The pointer is left down on return; the caller ends the press with pointerUp or
        // pointerCancel.
        controls->pointerDown(at);
        time.advance(TalkieControls::kLongPress);
    }

    // The controls are built over this clock and over callbacks that capture the fixture. Members
    // are destroyed in reverse order, so with `controls` declared last it goes before everything
    // it refers to.
    wendl::ManualTimeSource time;
    TalkieControlsState state;
    std::vector<QString> calls;
    std::unique_ptr<TalkieControls> controls;
};

TEST_F(TalkieControlsTest, ATapBeforeArmingDoesNothingAndAPressBegunThenStartsNothingAfterIt)
{
    // One millisecond short of arming: the 1 ms added further down makes 350 ms, and the controls
    // are armed exactly then.
    time.advance(349ms);
    tap();
    EXPECT_TRUE(calls.empty()) << "not armed yet";
    EXPECT_FALSE(controls->decided().pressable);

    // Begun before arming; the long press is recognised after it.
    controls->pointerDown(kTalk);
    time.advance(1ms);
    ASSERT_TRUE(controls->armed());
    // The press has now lasted kLongPress plus 1 ms, so its long press falls due while the
    // controls are armed. What counts is that the press began unarmed.
    time.advance(TalkieControls::kLongPress);
    controls->pointerUp(kTalk);
    wendl::test::settle();
    EXPECT_TRUE(calls.empty()) << "a press that began before arming starts nothing";

    // A tap that ends a press begun before arming still sees that press.
    controls->pointerDown(kTalk);
    EXPECT_TRUE(controls->pointerIsDown());
    controls->pointerUp(kTalk);
    EXPECT_TRUE(controls->pointerIsDown()) << "cleared only after the event";
    wendl::test::settle();
    EXPECT_FALSE(controls->pointerIsDown());
}

TEST_F(TalkieControlsTest, AnIdleTapStartsALockedRecordingAndASecondTapFinishesIt)
{
    arm();
    tap();
    ASSERT_EQ(calls, std::vector<QString>{QStringLiteral("start locked")});
    EXPECT_EQ(controls->decided().mainLabel, QStringLiteral("Send message"));
    EXPECT_EQ(controls->decided().icon, QStringLiteral("send"));
    EXPECT_FALSE(controls->decided().lockEnabled) << "already locked";
    // The first tap's onStart left a locked recording with canStart false, so the same gesture now
    // means finish.
    tap();
    EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("start locked"), QStringLiteral("finish")}));
}

TEST_F(TalkieControlsTest, LongPressSlides)
{
    // `moves` are played while the state says recording; `atEnd` replaces the capture state just
    // before the release at `end`. `expected` is the one call that must follow "start held".
    struct Case {
        const char *name;
        std::vector<QPointF> moves;
        QPointF end;
        TalkieCaptureState atEnd;
        QString expected;
    };
    // Cancel follows the last position, so returning to the talk button undoes it, while lock
    // sticks once touched. The lock is reported at the release: in the row that ends in starting,
    // the slide crossed lock while recording, yet only "release" is logged.
    const std::vector<Case> cases = {
        {"released on the talk button sends", {}, kTalk, TalkieCaptureState::recording, QStringLiteral("release")},
        {"slid off every button cancels", {kElsewhere}, kElsewhere, TalkieCaptureState::recording,
         QStringLiteral("cancel")},
        {"slid onto cancel cancels", {kCancel}, kCancel, TalkieCaptureState::recording, QStringLiteral("cancel")},
        {"slid onto lock and off stays a lock", {kLock, kElsewhere}, kElsewhere, TalkieCaptureState::recording,
         QStringLiteral("lock")},
        {"released on lock while starting releases", {kLock}, kLock, TalkieCaptureState::starting,
         QStringLiteral("release")},
        {"back onto the talk button sends", {kCancel, kTalk}, kTalk, TalkieCaptureState::recording,
         QStringLiteral("release")},
    };
    arm();
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        calls.clear();
        // The previous case left a capture that is not idle and canStart false. Arming is not
        // repeated, since it lasts from one press to the next.
        state = {TalkieCaptureState::idle, false, true, true, false};
        hold();
        ASSERT_EQ(calls, std::vector<QString>{QStringLiteral("start held")});
        EXPECT_EQ(controls->decided().mainLabel, QStringLiteral("Release to send"));
        for (const QPointF &move : test.moves) {
            controls->pointerMove(move);
        }
        state.capture = test.atEnd;
        controls->pointerUp(test.end);
        wendl::test::settle();
        EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("start held"), test.expected}));
        EXPECT_FALSE(controls->holding());
        EXPECT_EQ(controls->slide(), TalkieSlide::none);
    }
}

TEST_F(TalkieControlsTest, TheSlideNamesTheLabelAndALostHoldCancelsUnlessLocked)
{
    arm();
    hold();
    controls->pointerMove(kCancel);
    EXPECT_EQ(controls->decided().mainLabel, QStringLiteral("Cancel"));
    EXPECT_TRUE(controls->decided().cancelHighlighted);
    controls->pointerMove(kLock);
    EXPECT_EQ(controls->decided().mainLabel, QStringLiteral("Lock recording"));
    EXPECT_TRUE(controls->decided().lockHighlighted);
    // The pointer is over lock here, but state.locked is still false. Hovering over lock does not
    // protect the recording, so losing the pointer cancels it.
    controls->pointerCancel();
    wendl::test::settle();
    EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("start held"), QStringLiteral("cancel")}));

    calls.clear();
    state = {TalkieCaptureState::idle, false, true, true, false};
    hold();
    // Set directly, because the fixture's onLock only logs and never marks the state as locked.
    state.locked = true;
    controls->pointerCancel();
    EXPECT_EQ(calls, std::vector<QString>{QStringLiteral("start held")}) << "a locked recording goes on";
}

TEST_F(TalkieControlsTest, HeldActivationKeysActivateOnceAndOtherKeysPass)
{
    arm();
    // The second argument marks an auto-repeat, and the result tells whether the key was consumed.
    // A consumed key need not activate anything.
    EXPECT_TRUE(controls->keyPressed(Qt::Key_Return, false));
    EXPECT_TRUE(controls->keyPressed(Qt::Key_Return, true));
    EXPECT_TRUE(controls->keyPressed(Qt::Key_Return, true));
    EXPECT_EQ(calls, std::vector<QString>{QStringLiteral("start locked")}) << "the repeats are swallowed";
    // Repeats of Space and Enter are swallowed even though neither key had a first press here, and
    // they add no call.
    EXPECT_TRUE(controls->keyPressed(Qt::Key_Space, true));
    EXPECT_TRUE(controls->keyPressed(Qt::Key_Enter, true));
    EXPECT_FALSE(controls->keyPressed(Qt::Key_A, false));
    EXPECT_FALSE(controls->keyPressed(Qt::Key_Tab, true));
    // A fresh press of another activation key acts like a second tap: the recording is locked, so
    // it finishes.
    EXPECT_TRUE(controls->keyPressed(Qt::Key_Space, false));
    EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("start locked"), QStringLiteral("finish")}));
}

TEST_F(TalkieControlsTest, ADisabledButtonOnlyGivesTheBlockedFeedback)
{
    arm();
    state.enabled = false;
    state.canStart = false;
    tap();
    hold();
    controls->pointerUp(kTalk);
    EXPECT_TRUE(calls.empty()) << "no feedback unless another speaker holds the floor";
    EXPECT_TRUE(controls->decided().muted);
    EXPECT_FALSE(controls->decided().hintShown);

    // Feedback comes once per press, whether short or long: the tap and the hold below give one
    // "blocked" each.
    state.blockedPress = true;
    tap();
    hold();
    controls->pointerUp(kTalk);
    EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("blocked"), QStringLiteral("blocked")}));
    EXPECT_FALSE(controls->keyPressed(Qt::Key_A, false));
    EXPECT_TRUE(controls->keyPressed(Qt::Key_Return, false));
    EXPECT_EQ(calls.size(), 2u) << "a key does not activate a disabled button";
}

TEST(TalkieControlsView, BusyAndRecordingStates)
{
    const TalkieControlLabels labels = TalkieControlLabels::from(*lookupAppLocalizations(u"en"));
    // Starting has canStart false but enabled true. That blocks presses without muting the
    // colours, and the main label stays the one for holding.
    const TalkieControlsView starting =
        decideTalkieControls({TalkieCaptureState::starting, false, false, true, false}, TalkieSlide::none, true, labels);
    EXPECT_EQ(starting.icon, QStringLiteral("progress"));
    EXPECT_TRUE(starting.sideVisible);
    EXPECT_FALSE(starting.pressable) << "busy";
    EXPECT_FALSE(starting.muted) << "enabled but busy keeps its colours";
    EXPECT_EQ(starting.mainLabel, labels.hold);

    const TalkieControlsView held = decideTalkieControls({TalkieCaptureState::recording, false, false, true, false},
                                                         TalkieSlide::none, true, labels);
    EXPECT_EQ(held.hint, labels.release);
    EXPECT_TRUE(held.lockEnabled);
    EXPECT_EQ(held.icon, QStringLiteral("mic"));
    const TalkieControlsView locked = decideTalkieControls({TalkieCaptureState::recording, true, false, true, false},
                                                           TalkieSlide::none, true, labels);
    // A locked recording keeps the hint line shown but with no text, so hintShown alone does not
    // mean there is something to read.
    EXPECT_TRUE(locked.hintShown);
    EXPECT_TRUE(locked.hint.isEmpty());
    // The locked flag is still set while finishing, yet the side buttons go and the tap hint
    // returns: the capture state outweighs the lock.
    const TalkieControlsView finishing = decideTalkieControls(
        {TalkieCaptureState::finishing, true, false, true, false}, TalkieSlide::none, true, labels);
    EXPECT_FALSE(finishing.sideVisible);
    EXPECT_EQ(finishing.hint, labels.tapHint);
}

} // namespace

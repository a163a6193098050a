// The talkie capture's state machine over a scripted microphone on a manual clock: the release
// tail, the talk time, lock, cancel at each step, the gate, delivery and failures.
#include "talkie/talkie_capture.h"

#include "mp4_clip_writer.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::run;
using test::settle;

// Drives a TalkieCapture through callbacks that log their names and can be held, refused or made
// to fail through CaptureRig's fields. Calls such as start, release and cancel return futures, so
// a test issues one, calls settle to let ready work run, then reads the state, the call log and
// the delivery times. Time passes only when a test advances the manual clock, which makes the
// release tail and the ten-second talk time exact. Gates, answers and errors must be set before
// the step that reads them.
constexpr Micros kSecond{1'000'000};
constexpr Micros kMilli{1'000};

// A microphone whose start, finish and cancel the test may hold or fail, and a recipient that
// records each clip with the time it arrived.
class CaptureRig {
public:
    // The callbacks capture `this`, so the rig must stay where it was built while the capture
    // lives.
    CaptureRig()
    {
        TalkieCapture::Callbacks callbacks;
        callbacks.startInput = [this]() -> QCoro::Task<bool> {
            calls.append(QStringLiteral("start"));
            if (startGate) {
                // The future is copied into the coroutine, so the wait does not depend on the
                // optional member still holding it.
                const Future<void> gate = *startGate;
                co_await gate;
            }
            if (startError) {
                // Thrown inside the coroutine, the error reaches the capture through the awaited
                // task and not out of the call.
                std::rethrow_exception(startError);
            }
            co_return startAnswer;
        };
        callbacks.finishInput = [this]() -> QCoro::Task<TalkieClip> {
            calls.append(QStringLiteral("finish"));
            if (finishError) {
                std::rethrow_exception(finishError);
            }
            if (!clipRecorded) {
                // An empty clip stands for a finish that succeeded but recorded nothing, which
                // differs from finishError.
                co_return TalkieClip();
            }
            // The default shape yields a valid clip of ten frames, so the capture handles a clip
            // that has passed the real check.
            co_return TalkieClip(LocalAacClip::inspect(test::writeClip({})));
        };
        callbacks.cancelInput = [this]() -> QCoro::Task<> {
            calls.append(QStringLiteral("cancel"));
            if (cancelError) {
                std::rethrow_exception(cancelError);
            }
            co_return;
        };
        callbacks.stopPlayback = [this]() -> QCoro::Task<> {
            calls.append(QStringLiteral("stopPlayback"));
            co_return;
        };
        callbacks.deliver = [this](TalkieClip clip, std::function<bool()> stillWanted) -> QCoro::Task<bool> {
            calls.append(QStringLiteral("deliver"));
            // The arrival time is taken before the gate, so holding a delivery does not shift it.
            deliveredAt.push_back(time.elapsed());
            // Kept beyond the call so that a test can ask later whether the capture still wants
            // this delivery.
            wanted = std::move(stillWanted);
            if (deliverGate) {
                const Future<void> gate = *deliverGate;
                co_await gate;
            }
            EXPECT_TRUE(clip);
            co_return deliverAnswer;
        };
        callbacks.useClock(time);
        callbacks.onChange = [this] {
            ++changes;
            // The observer counts the change and then throws, in every test that uses the rig, so
            // each of them also requires that a faulty observer does not disturb the capture.
            throw StateError(QStringLiteral("observer fault"));
        };
        callbacks.mayBegin = [this] { return mayBegin; };
        capture = std::make_unique<TalkieCapture>(std::move(callbacks));
        // Opens the gate; one false argument is enough to close it and to make canStart() answer
        // false.
        capture->context(true, true, true);
    }

    int count(const QString &call) const { return calls.count(call); }
    // Starts and lets the start settle.
    bool begin(bool locked = false)
    {
        const Future<bool> starting = capture->start(locked);
        settle();
        // isReady() is asked first because a start held by startGate has no result yet; such a
        // start counts as not begun.
        return starting.isReady() && starting.result();
    }

    // Declared before the capture and therefore destroyed after it, since the capture works with
    // this clock.
    ManualTimeSource time;
    std::unique_ptr<TalkieCapture> capture;
    QStringList calls;
    std::vector<Micros> deliveredAt;
    std::function<bool()> wanted;
    std::optional<Future<void>> startGate;
    std::optional<Future<void>> deliverGate;
    std::exception_ptr startError;
    std::exception_ptr finishError;
    std::exception_ptr cancelError;
    bool startAnswer = true;
    bool clipRecorded = true;
    bool deliverAnswer = true;
    bool mayBegin = true;
    int changes = 0;
};

TEST(TalkieCapture, TheReleaseTailIsTheTimeLeftButAtMostHalfASecond)
{
    const struct {
        // The tail is the smaller of 500 ms and what is left of the ten seconds: a release at 9.8
        // s leaves 200 ms, at 3 s the full 500 ms, and at 9.999 s a single millisecond.
        Micros releasedAt;
        Micros tail;
    } cases[] = {{9800 * kMilli, 200 * kMilli}, {3 * kSecond, 500 * kMilli}, {9999 * kMilli, kMilli}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.releasedAt.count());
        CaptureRig rig;
        ASSERT_TRUE(rig.begin());
        const Micros began = rig.time.elapsed();
        rig.time.advance(c.releasedAt);
        rig.capture->release();
        settle();
        EXPECT_EQ(rig.capture->state(), TalkieCaptureState::finishing);
        // The microphone keeps recording through the tail, so finishing it here already would cut
        // off the last words.
        EXPECT_EQ(rig.count(QStringLiteral("finish")), 0);
        rig.time.advance(c.tail);
        settle();
        ASSERT_EQ(rig.deliveredAt.size(), 1u);
        EXPECT_EQ(rig.deliveredAt[0] - began, c.releasedAt + c.tail);
        EXPECT_EQ(rig.capture->sentCount(), 1);
        EXPECT_EQ(rig.capture->state(), TalkieCaptureState::idle);
    }
}

TEST(TalkieCapture, AnUnreleasedRecordingEndsAtTenSecondsWithoutTailAndElapsedStopsThere)
{
    CaptureRig rig;
    ASSERT_TRUE(rig.begin());
    const Micros began = rig.time.elapsed();
    Completer<void> gate;
    // Holding the delivery keeps the capture from going idle, so elapsed() can still be read after
    // the limit.
    rig.deliverGate = gate.future();
    // One jump past the limit. The clip must still arrive at 10 s and not at 12 s, so the limit's
    // timer has to fire at its own due time within the advance.
    rig.time.advance(12 * kSecond);
    ASSERT_EQ(rig.deliveredAt.size(), 1u);
    EXPECT_EQ(rig.deliveredAt[0] - began, 10 * kSecond);
    EXPECT_EQ(rig.capture->elapsed(), 10 * kSecond) << "never past the talk time";
    rig.capture->release();
    settle();
    EXPECT_EQ(rig.count(QStringLiteral("finish")), 1) << "a release after the talk time adds nothing";
    gate.complete();
    settle();
    // Once the delivery is over the capture rests and the elapsed time returns to zero.
    EXPECT_EQ(rig.capture->elapsed(), Micros(0));
}

TEST(TalkieCapture, ALockedRecordingIgnoresRelease)
{
    CaptureRig rig;
    ASSERT_TRUE(rig.begin(true));
    rig.capture->release();
    // Five seconds are far more than a tail, so a release that had been accepted would have ended
    // the recording by now.
    rig.time.advance(5 * kSecond);
    EXPECT_EQ(rig.capture->state(), TalkieCaptureState::recording);
    // finish() works on a locked recording and adds no tail: the clip counts after a settle,
    // without the clock moving.
    rig.capture->finish();
    settle();
    EXPECT_EQ(rig.capture->sentCount(), 1);
    EXPECT_FALSE(rig.capture->locked());
}

TEST(TalkieCapture, CancelDuringTheTailEndsItAtOnceAndDeliversNothing)
{
    CaptureRig rig;
    ASSERT_TRUE(rig.begin());
    rig.time.advance(3 * kSecond);
    // The future is kept because a cancel must also complete the release that is still waiting out
    // its tail.
    const Future<void> finishing = rig.capture->release();
    settle();
    const Future<void> cancelling = rig.capture->cancel();
    settle();
    EXPECT_TRUE(finishing.isReady());
    EXPECT_TRUE(cancelling.isReady());
    // Neither "finish" nor "deliver" appears: the recording is discarded, not ended early and
    // sent.
    EXPECT_EQ(rig.calls, QStringList({"stopPlayback", "start", "cancel"}));
    EXPECT_EQ(rig.capture->state(), TalkieCaptureState::idle);
    EXPECT_EQ(rig.capture->sentCount(), 0);
    // The tail's timer must be gone too; left pending, it could fire into a later recording.
    EXPECT_EQ(rig.time.pendingTimers(), 0);
}

// A cancel in the same step as the release once left the finish waiting out a fresh tail.
TEST(TalkieCapture, CancelRightAfterReleaseDoesNotWaitForATail)
{
    CaptureRig rig;
    ASSERT_TRUE(rig.begin());
    rig.time.advance(3 * kSecond);
    const Future<void> finishing = rig.capture->release();
    // No settle lies between the two calls, so the cancel arrives before the release's waiting
    // work has had a chance to run.
    const Future<void> cancelling = rig.capture->cancel();
    settle();
    EXPECT_TRUE(finishing.isReady());
    EXPECT_TRUE(cancelling.isReady());
    EXPECT_EQ(rig.capture->state(), TalkieCaptureState::idle);
    EXPECT_EQ(rig.count(QStringLiteral("finish")), 0);
    EXPECT_EQ(rig.time.pendingTimers(), 0);
}

TEST(TalkieCapture, ReleaseWhileStartingCancelsAndTheMicrophoneIsStoppedOnceItStarted)
{
    CaptureRig rig;
    Completer<void> gate;
    rig.startGate = gate.future();
    const Future<bool> starting = rig.capture->start();
    // Read before settle: the state changes within the call to start itself.
    EXPECT_EQ(rig.capture->state(), TalkieCaptureState::starting);
    settle();
    rig.capture->release();
    // The second release must not lead to a second cancel; the count after the gate opens is
    // exactly one.
    rig.capture->release();
    settle();
    // The microphone's start is still held here, so a cancel now would overlap it.
    EXPECT_EQ(rig.count(QStringLiteral("cancel")), 0) << "not before the start settled";
    gate.complete();
    settle();
    // The microphone itself answered yes, but the start still reports false because it was
    // abandoned in the meantime.
    EXPECT_FALSE(starting.result());
    EXPECT_EQ(rig.count(QStringLiteral("cancel")), 1);
    EXPECT_EQ(rig.capture->state(), TalkieCaptureState::idle);
    EXPECT_EQ(rig.count(QStringLiteral("deliver")), 0);
}

TEST(TalkieCapture, MayBeginIsAskedBeforeTheCallAndOncePlaybackStopped)
{
    CaptureRig rig;
    rig.mayBegin = false;
    EXPECT_FALSE(rig.capture->canStart());
    EXPECT_FALSE(rig.begin());
    // The first question comes before any side effect, so a refused start does not even interrupt
    // playback.
    EXPECT_TRUE(rig.calls.isEmpty());
    rig.mayBegin = true;
    const Future<bool> starting = rig.capture->start();
    // Withdrawn after start was called but before its remaining work settles, so the first
    // question passes and the second one refuses.
    rig.mayBegin = false;
    settle();
    EXPECT_FALSE(starting.result());
    // The microphone was never started, so there is no "cancel" to balance it.
    EXPECT_EQ(rig.calls, QStringList({"stopPlayback"}));
    EXPECT_EQ(rig.capture->state(), TalkieCaptureState::idle);
}

TEST(TalkieCapture, ARefusedMicrophoneIsNoErrorAndIsCancelled)
{
    CaptureRig rig;
    rig.startAnswer = false;
    EXPECT_FALSE(rig.begin());
    // An answer of false still leads to a cancel, so the microphone is stopped even when it says
    // it did not start.
    EXPECT_EQ(rig.calls, QStringList({"stopPlayback", "start", "cancel"}));
    EXPECT_EQ(rig.capture->state(), TalkieCaptureState::idle);
    EXPECT_EQ(rig.capture->lastError(), nullptr);
}

TEST(TalkieCapture, ADeliveredClipCountsAfterTheCaptureClosedAndARefusedOneDoesNot)
{
    for (const bool taken : {true, false}) {
        CaptureRig rig;
        Completer<void> gate;
        rig.deliverGate = gate.future();
        rig.deliverAnswer = taken;
        ASSERT_TRUE(rig.begin());
        rig.capture->finish();
        settle();
        ASSERT_TRUE(rig.wanted && rig.wanted());
        const Future<void> closing = rig.capture->close();
        // The answer changes as soon as close is called, while the delivery is still held, so a
        // recipient can find out before it acts on the clip.
        EXPECT_FALSE(rig.wanted());
        gate.complete();
        settle();
        EXPECT_TRUE(closing.isReady());
        // The recipient's own answer decides the count, even though it arrives after the close: a
        // clip that was taken has been sent.
        EXPECT_EQ(rig.capture->sentCount(), taken ? 1 : 0);
        EXPECT_EQ(rig.capture->state(), TalkieCaptureState::closed);
    }
}

TEST(TalkieCapture, ErrorsEndTheCaptureFailedAndStopTheMicrophone)
{
    {
        CaptureRig rig;
        rig.clipRecorded = false;
        ASSERT_TRUE(rig.begin());
        rig.capture->finish();
        settle();
        EXPECT_EQ(rig.capture->state(), TalkieCaptureState::failed);
        EXPECT_EQ(test::errorText(rig.capture->lastError()), QStringLiteral("FormatError: Empty talkie clip"));
        EXPECT_EQ(rig.count(QStringLiteral("cancel")), 0) << "the finish already stopped it";
        rig.clipRecorded = true;
        EXPECT_TRUE(rig.begin()) << "failed is a resting state";
        // A new start clears the previous error, so lastError() describes only the latest
        // recording.
        EXPECT_EQ(rig.capture->lastError(), nullptr);
    }
    {
        CaptureRig rig;
        rig.finishError = std::make_exception_ptr(FormatError(QStringLiteral("Clip changed")));
        ASSERT_TRUE(rig.begin());
        rig.capture->finish();
        settle();
        EXPECT_EQ(rig.capture->state(), TalkieCaptureState::failed);
        EXPECT_EQ(test::errorText(rig.capture->lastError()), QStringLiteral("FormatError: Clip changed"));
        // Unlike the empty clip above, the finish itself threw, so the microphone may still be
        // running and has to be cancelled.
        EXPECT_EQ(rig.count(QStringLiteral("cancel")), 1);
    }
    {
        CaptureRig rig;
        rig.startError = std::make_exception_ptr(StateError(QStringLiteral("Microphone busy")));
        // Both steps fail: the start raises first, then the cancel that cleans up after it.
        rig.cancelError = std::make_exception_ptr(StateError(QStringLiteral("Microphone stuck")));
        EXPECT_FALSE(rig.begin());
        EXPECT_EQ(rig.capture->state(), TalkieCaptureState::failed);
        EXPECT_EQ(test::errorText(rig.capture->lastError()), QStringLiteral("StateError: Microphone stuck"))
            << "the failed stop replaces the start's error";
    }
}

TEST(TalkieCapture, AFailedCancelMakesCloseRaiseIt)
{
    CaptureRig rig;
    ASSERT_TRUE(rig.begin());
    rig.cancelError = std::make_exception_ptr(StateError(QStringLiteral("Microphone stuck")));
    rig.capture->cancel();
    settle();
    EXPECT_EQ(rig.capture->state(), TalkieCaptureState::failed);
    // The failed stop is remembered and raised by close, so a caller who ignored the cancel's
    // future still learns of it.
    test::expectError<StateError>([&] { run(rig.capture->close()); }, QStringLiteral("Microphone stuck"));
    // The error does not prevent closing; the capture ends up closed and not failed.
    EXPECT_EQ(rig.capture->state(), TalkieCaptureState::closed);
}

TEST(TalkieCapture, TheGateClosingCancelsAndAClosedCaptureIgnoresIt)
{
    CaptureRig rig;
    ASSERT_TRUE(rig.begin());
    rig.capture->context(false, true, true);
    settle();
    EXPECT_EQ(rig.capture->state(), TalkieCaptureState::idle);
    EXPECT_EQ(rig.count(QStringLiteral("cancel")), 1);
    EXPECT_FALSE(rig.capture->canStart());
    // Reopening the gate permits a new start; it does not bring back the cancelled recording.
    rig.capture->context(true, true, true);
    EXPECT_TRUE(rig.capture->canStart());

    run(rig.capture->close());
    // Taken after the close, so notifications sent by closing itself are not counted against the
    // context calls below.
    const int changes = rig.changes;
    rig.capture->context(false, false, false);
    rig.capture->context(true, true, true);
    EXPECT_EQ(rig.changes, changes);
    EXPECT_FALSE(rig.capture->canStart());
    EXPECT_FALSE(rig.begin());
}

} // namespace
} // namespace wendl

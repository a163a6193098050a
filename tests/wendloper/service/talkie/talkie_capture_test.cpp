// The talkie capture over the real microphone service and the leased input, with a scripted
// recorder and a manual clock: the release tail, the talk time, lock, cancel, the gate, delivery
// and the faults of recorded files.
#include "capture_rig.h"

#include "service/attachments/audio_recording_service.h"
#include "service/core/app_services.h"
#include "service/talkie/leased_talkie_audio_input.h"
#include "testing/fake_audio_recorder.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"
#include "support/vectors.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::Micros;
using wendl::TalkieCaptureState;
using wendl::test::run;
using wendl::test::settle;

// Limit in real milliseconds for work that goes through the event loop, such as file access. Talk
// time and tail run on the manual clock and move only when a test advances it.
constexpr int kWaitMs = 60'000;
constexpr Micros kSecond{1'000'000};
constexpr Micros kMilli{1'000};

// Builds the chain from the scripted recorder through the service and the leased input up to the
// capture. SetUp stops at the service; a test calls build() when it wants the rest, and TearDown
// closes whatever was built.
class TalkieCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto fake = std::make_unique<FakeAudioRecorder>();
        // The service takes ownership of the recorder below. This plain pointer stays for
        // scripting and for reading the calls, and is valid only as long as the service keeps the
        // recorder.
        recorder = fake.get();
        recorder->finishedBytes = wendl::test::readVector(QStringLiteral("aac/recorder_3s.m4a"));
        const QString folder = audioFolder();
        service = std::make_shared<AudioRecordingService>(
            services, std::move(fake), time, [folder]() -> QCoro::Task<QString> { co_return folder; },
            Logger(QStringLiteral("AudioRecordingService"), false));
    }

    void TearDown() override
    {
        // A stop error left by a test would strike again while the chain is being closed, so it is
        // cleared first.
        recorder->stopError = nullptr;
        if (rig) {
            try {
                // Closing runs from the top down: the capture uses the input, and the input holds
                // the lease of the service. The other way round, the capture could still call an
                // input that is gone.
                run(rig->capture->close());
            } catch (const std::exception &) {
                // A test that made the close fail has checked it.
            }
        }
        if (input) {
            run(input->close());
        }
        QCoro::Task<> closing = service->onClose();
        run(std::move(closing));
        settle();
    }

    // Leases the microphone and wires the capture to it. Only one lease is given at a time, so a
    // test calls this once. The lease is checked with EXPECT because ASSERT needs a function that
    // returns void.
    wendl::TalkieCapture &build(LeasedTalkieAudioInput::RecordedFiles files = LeasedTalkieAudioInput::RecordedFiles::onDisk())
    {
        std::shared_ptr<AudioRecordingLease> lease = service->acquireLease();
        EXPECT_TRUE(lease);
        input = std::make_unique<LeasedTalkieAudioInput>(std::move(lease), std::move(files));
        rig.emplace(*input, time);
        return *rig->capture;
    }

    QString audioFolder() const { return dir.file(QStringLiteral("cache/WendloperAudio")); }
    QStringList files() const { return QDir(audioFolder()).entryList(QDir::Files); }
    // Matches any recorded call that contains the text, so a short text can also count longer
    // calls.
    int count(const QString &call) const { return recorder->calls.filter(call).size(); }
    void waitUntil(const std::function<bool()> &done)
    {
        // A timeout here leaves only this helper, not the calling test, which goes on to its next
        // line. The recorder's calls are printed to show how far things got.
        ASSERT_TRUE(wendl::test::waitInEventLoop(done, kWaitMs)) << recorder->calls.join(", ").toStdString();
    }

    // The order matters for destruction, which runs backwards: the rig goes before the input it
    // refers to, the input before the service, and the clock and folder last.
    wendl::ManualTimeSource time;
    wendl::test::TempDir dir;
    AppServices services;
    FakeAudioRecorder *recorder = nullptr;
    std::shared_ptr<AudioRecordingService> service;
    std::unique_ptr<LeasedTalkieAudioInput> input;
    std::optional<test::CaptureRig> rig;
};

struct TailCase {
    const char *name;
    Micros releasedAt;
    Micros tail;
};

class ReleaseTail : public TalkieCaptureTest, public ::testing::WithParamInterface<TailCase> {};

TEST_P(ReleaseTail, RecordingGoesOnForTheTimeLeftUpToHalfASecond)
{
    wendl::TalkieCapture &capture = build();
    ASSERT_TRUE(run(capture.start()));
    EXPECT_EQ(capture.state(), TalkieCaptureState::recording);
    time.advance(GetParam().releasedAt);
    EXPECT_EQ(capture.elapsed(), GetParam().releasedAt);
    // The future is kept and not awaited here: the tail waits for the manual clock, which only
    // this test moves, so waiting now would never end.
    const wendl::Future<void> finishing = capture.release();
    EXPECT_EQ(capture.state(), TalkieCaptureState::finishing);
    // Goes to one microsecond before the end of the tail, 199,999 µs in the 9.8 s case. The last
    // microsecond further down must then stop the recorder, which pins the length exactly.
    time.advance(GetParam().tail - Micros(1));
    settle();
    EXPECT_EQ(count(QStringLiteral("stop")), 0) << "the microphone still records during the tail";
    time.advance(Micros(1));
    run(finishing);
    EXPECT_EQ(count(QStringLiteral("stop")), 1);
    ASSERT_EQ(rig->deliveries.size(), 1u);
    EXPECT_EQ(rig->deliveries[0].clip->content(), *recorder->finishedBytes);
    EXPECT_EQ(capture.sentCount(), 1);
    EXPECT_EQ(capture.state(), TalkieCaptureState::idle);
    EXPECT_EQ(capture.elapsed(), Micros(0));
    EXPECT_TRUE(files().isEmpty()) << "the recorded file is deleted once read";
}

INSTANTIATE_TEST_SUITE_P(Talkie, ReleaseTail,
                         ::testing::Values(TailCase{"at9800ms", 9800 * kMilli, 200 * kMilli},
                                           TailCase{"at3s", 3 * kSecond, 500 * kMilli},
                                           TailCase{"at100ms", 100 * kMilli, 500 * kMilli}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TalkieCaptureTest, AnUnreleasedRecordingEndsAtTheTalkTimeWithoutTail)
{
    wendl::TalkieCapture &capture = build();
    ASSERT_TRUE(run(capture.start()));
    // One microsecond short of the 10 s, to show that the recording does not end early.
    time.advance(10 * kSecond - Micros(1));
    settle();
    EXPECT_EQ(count(QStringLiteral("stop")), 0);
    // The clock runs past the talk time before the finish has read the clip back.
    time.advance(5 * kSecond);
    EXPECT_LE(capture.elapsed(), 10 * kSecond);
    // Whether the finish is still under way or already done depends on the event loop, so the test
    // only rules out that it is still recording.
    EXPECT_NE(capture.state(), TalkieCaptureState::recording);
    // A release after the talk time adds nothing.
    run(capture.release());
    waitUntil([&] { return capture.state() == TalkieCaptureState::idle; });
    EXPECT_EQ(count(QStringLiteral("stop")), 1);
    EXPECT_EQ(rig->deliveries.size(), 1u);
    EXPECT_EQ(capture.sentCount(), 1);
}

TEST_F(TalkieCaptureTest, ALockedRecordingIgnoresReleaseAndEndsByFinish)
{
    wendl::TalkieCapture &capture = build();
    ASSERT_TRUE(run(capture.start(true)));
    EXPECT_TRUE(capture.locked());
    // This returns although the clock stands still, so no tail has begun.
    run(capture.release());
    // Two seconds are well beyond the half-second tail; a release that was merely postponed would
    // have stopped the microphone by now.
    time.advance(2 * kSecond);
    EXPECT_EQ(capture.state(), TalkieCaptureState::recording);
    EXPECT_EQ(count(QStringLiteral("stop")), 0);
    // Unlike a release, finish has no tail to wait for, so it completes without advancing the
    // clock.
    run(capture.finish());
    EXPECT_EQ(rig->deliveries.size(), 1u);
    EXPECT_FALSE(capture.locked());
}

TEST_F(TalkieCaptureTest, LockHoldsOnlyWhileRecording)
{
    wendl::TalkieCapture &capture = build();
    // Locking an idle capture has no effect and is no error.
    capture.lock();
    EXPECT_FALSE(capture.locked());
    ASSERT_TRUE(run(capture.start()));
    capture.lock();
    EXPECT_TRUE(capture.locked());
    time.advance(10 * kSecond);
    waitUntil([&] { return capture.state() == TalkieCaptureState::idle; });
    EXPECT_EQ(capture.sentCount(), 1) << "a locked recording still ends at the talk time";
}

// One way to drop a recording during its release tail. Each must have the same result as an
// explicit cancel.
struct AbandonCase {
    const char *name;
    std::function<void(wendl::TalkieCapture &)> abandon;
};

class AbandonedTail : public TalkieCaptureTest, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonedTail, EndsAtOnceAndDeliversNothing)
{
    wendl::TalkieCapture &capture = build();
    ASSERT_TRUE(run(capture.start()));
    time.advance(3 * kSecond);
    const wendl::Future<void> finishing = capture.release();
    GetParam().abandon(capture);
    // No clock movement: the tail does not run out, it is cut.
    waitUntil([&] { return finishing.isReady() && capture.state() == TalkieCaptureState::idle && count(QStringLiteral("stop")) == 1; });
    // Cancelling again when all is over must change nothing: still no clip, no error and no file.
    run(capture.cancel());
    EXPECT_TRUE(rig->deliveries.empty());
    EXPECT_EQ(capture.sentCount(), 0);
    EXPECT_EQ(capture.lastError(), nullptr);
    EXPECT_TRUE(files().isEmpty());
}

// The cancel case lets its future go, so the cancel must complete without anyone awaiting it. The
// other two each switch off a single flag of the context, the third and the second.
INSTANTIATE_TEST_SUITE_P(
    Talkie, AbandonedTail,
    ::testing::Values(AbandonCase{"cancel", [](wendl::TalkieCapture &c) { c.cancel(); }},
                      AbandonCase{"gateCloses", [](wendl::TalkieCapture &c) { c.context(true, true, false); }},
                      AbandonCase{"permissionLost", [](wendl::TalkieCapture &c) { c.context(true, false, true); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TalkieCaptureTest, ReleaseWhileStartingCancelsAndStopsTheMicrophoneOnce)
{
    wendl::Completer<void> gate;
    // Holds the recorder inside its start until the gate completes, which keeps the capture in its
    // starting state for as long as the test needs.
    recorder->startGate = gate.future();
    wendl::TalkieCapture &capture = build();
    const wendl::Future<bool> starting = capture.start();
    EXPECT_EQ(capture.state(), TalkieCaptureState::starting);
    EXPECT_FALSE(capture.canStart());
    // Waits until the recorder has really been called. A release before that would test a start
    // that never reached the microphone.
    waitUntil([&] { return count(QStringLiteral("start ")) == 1; });
    const wendl::Future<void> cancelling = capture.release();
    // The recorder now starts successfully, but after the release. The start must still answer
    // false, and the microphone that did come on must be stopped exactly once.
    gate.complete();
    EXPECT_FALSE(run(starting));
    run(cancelling);
    EXPECT_EQ(capture.state(), TalkieCaptureState::idle);
    EXPECT_EQ(count(QStringLiteral("stop")), 1);
    EXPECT_TRUE(rig->deliveries.empty());
    EXPECT_EQ(capture.sentCount(), 0);
    EXPECT_TRUE(files().isEmpty()) << "the half-made file is deleted";
    EXPECT_TRUE(capture.canStart());
}

TEST_F(TalkieCaptureTest, MayBeginIsAskedBeforeTheCallAndAgainOncePlaybackStopped)
{
    wendl::TalkieCapture &capture = build();
    rig->mayBegin = false;
    EXPECT_FALSE(capture.canStart());
    EXPECT_FALSE(run(capture.start()));
    // The first question is asked before anything is touched, so a refused start does not
    // interrupt what is playing.
    EXPECT_EQ(rig->playbackStops, 0);

    rig->mayBegin = true;
    // Changes the answer between the two questions: the first sees true, playback is stopped, and
    // the second sees false. A capture that asked only once would go on to start the microphone.
    rig->onStopPlayback = [this] { rig->mayBegin = false; };
    EXPECT_FALSE(run(capture.start()));
    EXPECT_EQ(rig->playbackStops, 1);
    EXPECT_EQ(capture.state(), TalkieCaptureState::idle);
    EXPECT_EQ(count(QStringLiteral("start ")), 0) << "the microphone was never started";
}

TEST_F(TalkieCaptureTest, ADeliveredClipCountsEvenWhenTheCaptureClosesMeanwhile)
{
    wendl::Completer<void> gate;
    wendl::TalkieCapture &capture = build();
    rig->deliverGate = gate.future();
    ASSERT_TRUE(run(capture.start()));
    time.advance(kSecond);
    // Not awaited, because the delivery is held at the gate and the finish cannot end before it.
    capture.finish();
    waitUntil([&] { return rig->deliveries.size() == 1; });
    EXPECT_TRUE(rig->deliveries[0].stillWanted());
    // The future is awaited only after the gate has opened, so that stillWanted can be checked in
    // between. It turns false as soon as the close begins.
    const wendl::Future<void> closing = capture.close();
    EXPECT_FALSE(rig->deliveries[0].stillWanted());
    gate.complete();
    run(closing);
    // The delivery had already begun and answers true, so the clip counts as sent although nobody
    // wanted it any more at the end.
    EXPECT_EQ(capture.sentCount(), 1);
    EXPECT_EQ(capture.state(), TalkieCaptureState::closed);
}

TEST_F(TalkieCaptureTest, ARefusedClipLeavesTheCountAndTheCaptureIdle)
{
    wendl::TalkieCapture &capture = build();
    // A false answer means the clip was not taken. That is no fault: the capture returns to idle
    // and not to failed, and only the count stays as it was.
    rig->deliverAnswer = false;
    ASSERT_TRUE(run(capture.start()));
    time.advance(kSecond);
    run(capture.finish());
    EXPECT_EQ(rig->deliveries.size(), 1u);
    EXPECT_EQ(capture.sentCount(), 0);
    EXPECT_EQ(capture.state(), TalkieCaptureState::idle);
    EXPECT_TRUE(capture.canStart());
}

// What the recorder leaves behind when it stops, and the error text the capture must then hold.
// Without bytes and with `lost` set there is no file at all.
struct FileCase {
    const char *name;
    std::optional<QByteArray> bytes;
    bool lost;
    const char *error;
};

class RecordedFileFault : public TalkieCaptureTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(RecordedFileFault, FailsTheCaptureAndLeavesNoFile)
{
    wendl::TalkieCapture &capture = build();
    recorder->finishedBytes = GetParam().bytes;
    recorder->loseFile = GetParam().lost;
    ASSERT_TRUE(run(capture.start()));
    time.advance(kSecond);
    // The finish does not throw when the file is bad. The fault is kept in the state and in
    // lastError, where the checks below look for it.
    run(capture.finish());
    EXPECT_EQ(capture.state(), TalkieCaptureState::failed);
    EXPECT_EQ(wendl::test::errorText(capture.lastError()), QString::fromLatin1(GetParam().error));
    EXPECT_TRUE(rig->deliveries.empty());
    EXPECT_TRUE(files().isEmpty());
    EXPECT_EQ(count(QStringLiteral("stop")), 1);
    // Failed is a resting state: the user may try again, and the retry clears the error.
    EXPECT_TRUE(capture.canStart());
    // The script is put right before the retry. That recording is still running when the test
    // ends, and TearDown closes it.
    recorder->finishedBytes = wendl::test::readVector(QStringLiteral("aac/recorder_3s.m4a"));
    recorder->loseFile = false;
    ASSERT_TRUE(run(capture.start()));
    EXPECT_EQ(capture.lastError(), nullptr);
}

// An empty file and one of 262,145 bytes fail the same size check, one at each end. The 4096 bytes
// pass it and fail on their content, and a missing file has an error of its own.
INSTANTIATE_TEST_SUITE_P(
    Talkie, RecordedFileFault,
    ::testing::Values(FileCase{"empty", QByteArray(), false, "FormatError: Talkie clip exceeds Bluetooth budget"},
                      FileCase{"oneByteTooLarge", QByteArray(262'145, 'x'), false,
                               "FormatError: Talkie clip exceeds Bluetooth budget"},
                      FileCase{"notAClip", QByteArray(4096, 'x'), false, "FormatError: Unsupported local AAC clip"},
                      FileCase{"noFile", std::nullopt, true, "FormatError: Empty talkie clip"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TalkieCaptureTest, AFileThatGrowsBetweenItsLengthAndItsReadingIsRefused)
{
    LeasedTalkieAudioInput::RecordedFiles files = LeasedTalkieAudioInput::RecordedFiles::onDisk();
    // The original function is copied into the lambda before the member is replaced; calling
    // files.length from inside would call the lambda itself. The length is measured before the
    // byte is added, so for a file of n bytes the input is told n and then finds n + 1.
    files.length = [length = files.length](QString path) -> QCoro::Task<qint64> {
        const qint64 measured = co_await length(path);
        QFile file(path);
        if (file.open(QIODevice::Append)) {
            file.write("!");
        }
        co_return measured;
    };
    wendl::TalkieCapture &capture = build(std::move(files));
    ASSERT_TRUE(run(capture.start()));
    run(capture.finish());
    EXPECT_EQ(wendl::test::errorText(capture.lastError()), QStringLiteral("FormatError: Clip changed"));
    // The local variable hides the fixture's method of the same name, hence `this->`.
    EXPECT_TRUE(this->files().isEmpty());
}

TEST_F(TalkieCaptureTest, AFailedCancelLeavesTheCaptureFailedAndCloseRaisesIt)
{
    wendl::TalkieCapture &capture = build();
    ASSERT_TRUE(run(capture.start()));
    // Set only after the start, so that the recording runs normally and just the stop fails.
    recorder->stopError = std::make_exception_ptr(AudioRecorderError(QStringLiteral("Device gone")));
    // The cancel itself does not throw; it leaves the error in the capture. The close below raises
    // that failure to its caller and still ends in the closed state.
    run(capture.cancel());
    EXPECT_EQ(capture.state(), TalkieCaptureState::failed);
    EXPECT_EQ(wendl::test::errorText(capture.lastError()), QStringLiteral("AudioRecorderError: Device gone"));
    wendl::test::expectError<AudioRecorderError>([&] { run(capture.close()); }, QStringLiteral("Device gone"));
    EXPECT_EQ(capture.state(), TalkieCaptureState::closed);
}

TEST_F(TalkieCaptureTest, AClosedCaptureRefusesStartAndIgnoresTheGate)
{
    wendl::TalkieCapture &capture = build();
    run(capture.close());
    EXPECT_EQ(capture.state(), TalkieCaptureState::closed);
    // Closing may announce changes of its own, so the count is taken afterwards. Shutting and
    // reopening the gate must then add none and must not make a start possible again.
    const int changes = rig->changes;
    capture.context(false, false, false);
    capture.context(true, true, true);
    EXPECT_EQ(rig->changes, changes);
    EXPECT_FALSE(capture.canStart());
    EXPECT_FALSE(run(capture.start()));
    EXPECT_EQ(count(QStringLiteral("start ")), 0);
}

TEST_F(TalkieCaptureTest, AClosedGateRefusesStartAndEveryChangeIsAnnounced)
{
    wendl::TalkieCapture &capture = build();
    capture.context(true, true, false);
    EXPECT_FALSE(capture.canStart());
    EXPECT_FALSE(run(capture.start()));
    capture.context(true, true, true);
    // Taken after the gate has moved twice, so that only the changes caused by the start are
    // counted.
    const int before = rig->changes;
    ASSERT_TRUE(run(capture.start()));
    settle();
    // starting, recording, and the start settling.
    EXPECT_GE(rig->changes - before, 2);
    EXPECT_FALSE(capture.canStart()) << "no second start while recording";
    EXPECT_FALSE(run(capture.start()));
}

TEST(TalkieAudioInput, OneInputHoldsTheMicrophoneUntilItCloses)
{
    wendl::ManualTimeSource time;
    wendl::test::TempDir dir;
    AppServices services;
    const QString folder = dir.file(QStringLiteral("cache/WendloperAudio"));
    auto service = std::make_shared<AudioRecordingService>(
        services, std::make_unique<FakeAudioRecorder>(), time, [folder]() -> QCoro::Task<QString> { co_return folder; },
        Logger(QStringLiteral("AudioRecordingService"), false));
    // createTalkieAudioInput looks for the microphone service among the registered services, so
    // this must come before the first input is made.
    services.add(service);

    std::unique_ptr<LeasedTalkieAudioInput> first = createTalkieAudioInput(services);
    ASSERT_TRUE(first);
    EXPECT_FALSE(service->captureAvailable());
    EXPECT_FALSE(createTalkieAudioInput(services)) << "the microphone is leased";
    EXPECT_FALSE(run(service->startRecording())) << "and the voice-message recording is shut out";
    run(first->close());
    EXPECT_TRUE(service->captureAvailable());
    EXPECT_FALSE(run(first->start())) << "a closed input records nothing";
    // With nothing recorded, finish gives a null clip and raises no error.
    EXPECT_EQ(run(first->finish()), nullptr);
    std::unique_ptr<LeasedTalkieAudioInput> second = createTalkieAudioInput(services);
    EXPECT_TRUE(second);
    // A destructor cannot wait for asynchronous work, so the microphone may come free only after
    // the event loop has run. That is why this is waited for and not checked at once.
    second.reset();
    settle();
    EXPECT_TRUE(wendl::test::waitInEventLoop([&] { return service->captureAvailable(); }, kWaitMs))
        << "an input dropped without close gives the microphone back";
    run(services.reset());
}

} // namespace
} // namespace wendloper

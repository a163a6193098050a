// The Bitchat voice capture over the real microphone service and leased input, with a scripted
// recorder that leaves the committed 3 s fixture and a manual clock: the budget, recording,
// review, hand-over, cancel on losing the foreground, and close.
#include "controller/bitchat_voice_capture_controller.h"

#include "service/attachments/audio_recording_service.h"
#include "service/bitchat/bitchat_history_errors.h"
#include "service/bitchat/leased_bitchat_voice_input.h"
#include "service/core/app_services.h"
#include "testing/fake_audio_recorder.h"

#include "bitchat/bitchat_media_budget.h"
#include "media/media_exceptions.h"

#include "support/async_test_support.h"
#include "support/temp_dir.h"
#include "support/vectors.h"

#include <QDir>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using State = BitchatVoiceCaptureState;
using wendl::Micros;
using wendl::test::run;
using wendl::test::settle;

// The name is both a build input and the expected name of the reviewed clip, and wideMaximum
// passes it to the budget as well, so all three have to share this constant.
const QString kFileName = QStringLiteral("voice_20250101_120000.m4a");
// A frame size whose link carries the largest voice budget, and one that carries nothing.
constexpr qint64 kWideFrame = 4096;
constexpr qint64 kNoFrame = 1;

// Each call makes a fresh action whose own check holds, so a press in these tests is never turned
// down because of the action itself. Tests that expect a press to be ignored keep the pointer and
// look at claimed() afterwards.
std::shared_ptr<wendl::SocialProfileAction> gesture()
{
    return std::make_shared<wendl::SocialProfileAction>([] { return true; });
}

// Recovers the dynamic type by rethrowing: a class derived from E counts as a match, anything else
// falls into the catch-all and gives false. The pointer must be set, because rethrowing a null
// exception_ptr is undefined.
template<typename E>
bool holds(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Gives an empty string for an error that is not a WendlError, so a comparison with an expected
// text fails rather than throwing out of the test. Where it is streamed after an assertion, gtest
// evaluates it only once that assertion has failed.
QString messageOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const wendl::WendlError &failure) {
        return failure.message();
    } catch (...) {
        return {};
    }
}

// A preparer that returns the file it was given, which is why the reviewed clip can be compared
// byte for byte with the fixture.
BitchatAttachmentPreparer unchanged()
{
    return [](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> { co_return source; };
}

// Holds everything the controller's callbacks read or count. The callbacks capture the fixture, so
// changing frame, gateOpen or admitAnswer after build() affects the next call. The controller is
// declared after the clock and the service, and is therefore destroyed before them.
class BitchatVoiceCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto fake = std::make_unique<FakeAudioRecorder>();
        // The raw pointer is taken before ownership moves into the service below. It stays usable
        // for as long as the service keeps the recorder, and lets tests script the recorder and
        // read its calls.
        recorder = fake.get();
        recorder->finishedBytes = fixture;
        const QString folder = audioFolder();
        service = std::make_shared<AudioRecordingService>(
            services, std::move(fake), time, [folder]() -> QCoro::Task<QString> { co_return folder; },
            Logger(QStringLiteral("AudioRecordingService"), false));
    }

    // The controller goes first because its input holds a lease from the service; only then is the
    // service closed. The closing test has already called onClose, so a second call on a closed
    // controller has to be harmless.
    void TearDown() override
    {
        if (controller) {
            try {
                run(controller->onClose());
            } catch (const std::exception &) {
                // A test that made the close fail has checked it.
            }
            controller.reset();
        }
        run(service->onClose());
        settle();
    }

    // Builds a controller that is initialised and in the foreground, but not prepared: each test
    // calls prepare() itself and can change the frame size before that. Without input no lease is
    // taken and inputs.input stays null.
    BitchatVoiceCaptureController &build(bool withInput = true, int bitRate = 96'000)
    {
        BitchatVoiceCaptureController::Inputs inputs;
        inputs.admit = [this](std::shared_ptr<PreparedBitchatVoice> clip,
                              BitchatVoiceCaptureController::Action) -> QCoro::Task<bool> {
            // The clip is noted before the answer is given, so a refused offer counts too. One
            // refusal followed by one success leaves two entries.
            admitted.push_back(clip);
            co_return admitAnswer;
        };
        inputs.gate = [this] { return gateOpen; };
        // Runs again on each budget read and returns the current value of frame, which lets a test
        // shrink the link halfway through a recording. The counter shows whether a step really
        // asked again.
        inputs.readMaximumFrameBytes = [this]() -> QCoro::Task<qint64> {
            ++budgetReads;
            co_return frame;
        };
        inputs.privateLink = false;
        inputs.fileName = kFileName;
        if (withInput) {
            std::shared_ptr<AudioRecordingLease> lease = service->acquireLease();
            // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
            // function that returns a reference.
            EXPECT_TRUE(lease);
            inputs.input = std::make_unique<LeasedBitchatVoiceInput>(std::move(lease), unchanged(), kFileName);
        }
        inputs.requestedBitRate = bitRate;
        inputs.stopOutput = [this] {
            ++outputStops;
            return wendl::Future<void>::ready();
        };
        inputs.closeOutput = [this] {
            ++outputCloses;
            return wendl::Future<void>::ready();
        };
        // The clock is the fixture's own, so time.advance() in a test drives the elapsed time and
        // the maximum-duration stop.
        controller = std::make_unique<BitchatVoiceCaptureController>(std::move(inputs), time);
        controller->onInit();
        controller->context(true, true);
        return *controller;
    }

    // Prepared, recording for `seconds` and stopped, now in review.
    void recordClip(BitchatVoiceCaptureController &capture, Micros length = Micros(2'000'000))
    {
        // The ASSERTs in this helper leave only the helper when they fail; the calling test
        // carries on with its next line.
        run(capture.prepare());
        ASSERT_EQ(capture.state(), State::ready);
        run(capture.record(gesture()));
        ASSERT_EQ(capture.state(), State::recording);
        time.advance(length);
        settle();
        run(capture.finish(gesture()));
        ASSERT_EQ(capture.state(), State::review) << messageOf(capture.error()).toStdString();
    }

    QString audioFolder() const { return dir.file(QStringLiteral("cache/WendloperAudio")); }
    // Counts plain files only. A folder that does not exist also gives an empty list, so an empty
    // result means that no recording is left, not that the folder was made.
    QStringList files() const { return QDir(audioFolder()).entryList(QDir::Files); }
    // Repeats the controller's own calculation from the values build() uses: the same file name,
    // no private link, the wide frame and the default bit rate of 96,000. A change to one of those
    // in build() has to be made here too.
    static Micros wideMaximum()
    {
        const auto budget = wendl::BitchatVoiceBudget::forLink(kFileName, false, kWideFrame);
        return BitchatVoiceCaptureController::estimate(budget.media.maximumFileBytes, 96'000);
    }

    const QByteArray fixture = wendl::test::readVector(QStringLiteral("aac/recorder_3s.m4a"));
    wendl::ManualTimeSource time;
    wendl::test::TempDir dir;
    AppServices services;
    FakeAudioRecorder *recorder = nullptr;
    std::shared_ptr<AudioRecordingService> service;
    std::unique_ptr<BitchatVoiceCaptureController> controller;
    std::vector<std::shared_ptr<PreparedBitchatVoice>> admitted;
    bool admitAnswer = true;
    bool gateOpen = true;
    qint64 frame = kWideFrame;
    int budgetReads = 0;
    int outputStops = 0;
    int outputCloses = 0;
};

TEST(BitchatVoiceCaptureEstimate, TurnsBytesIntoTimeAndRefusesBitRatesBelowOne)
{
    // 524,288 bytes are 4,194,304 bits; at 96,000 bits a second that is 43.690666… s, and the
    // fraction of a microsecond is cut off, not rounded up.
    EXPECT_EQ(BitchatVoiceCaptureController::estimate(524'288, 96'000), Micros(43'690'666));
    EXPECT_EQ(BitchatVoiceCaptureController::estimate(0, 96'000), Micros(0));
    // Uncapped, the same bytes at 8,000 bits a second would last 524.288 s, so this case reaches
    // the upper limit.
    EXPECT_EQ(BitchatVoiceCaptureController::estimate(524'288, 8'000), Micros(120'000'000)) << "two minutes at most";
    for (const int bitRate : {0, -1}) {
        try {
            BitchatVoiceCaptureController::estimate(1000, bitRate);
            ADD_FAILURE() << "bit rate " << bitRate << " accepted";
        } catch (const wendl::ArgumentError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Positive bitrate required"));
        }
    }
}

TEST_F(BitchatVoiceCaptureTest, ABitRateOfZeroIsRefusedByName)
{
    try {
        // Built without input, so no lease is taken for a controller that is expected to be
        // refused.
        build(false, 0);
        ADD_FAILURE() << "a bit rate of 0 accepted";
    } catch (const wendl::ArgumentError &error) {
        EXPECT_TRUE(error.message().contains(QStringLiteral("requestedBitRate"))) << error.what();
    }
}

TEST_F(BitchatVoiceCaptureTest, ALinkWithoutBudgetFailsPrepareAndOffersNoRecording)
{
    frame = kNoFrame;
    BitchatVoiceCaptureController &capture = build();
    run(capture.prepare());
    EXPECT_EQ(capture.state(), State::failed);
    EXPECT_TRUE(holds<BitchatVoiceTooLarge>(capture.error()));
    EXPECT_FALSE(capture.maximumDuration());
    EXPECT_FALSE(capture.canRecord());
    // A press in the failed state has to complete quietly: the future finishes, the state stays as
    // it was and the recorder is never asked to start.
    run(capture.record(gesture()));
    EXPECT_EQ(capture.state(), State::failed);
    // filter() matches substrings, so this covers every recorded call whose text contains "start".
    EXPECT_TRUE(recorder->calls.filter(QStringLiteral("start")).isEmpty());
}

TEST_F(BitchatVoiceCaptureTest, RecordsReviewsAndHandsTheClipOverThenLeavesNoFile)
{
    BitchatVoiceCaptureController &capture = build();
    run(capture.prepare());
    EXPECT_EQ(capture.maximumDuration(), wideMaximum());
    ASSERT_TRUE(capture.canRecord());
    run(capture.record(gesture()));
    ASSERT_EQ(capture.state(), State::recording);
    EXPECT_EQ(files().size(), 1) << "the recorder writes into the microphone folder";
    time.advance(Micros(2'000'000));
    // Exact equality is possible because only the manual clock moves; the real time the test takes
    // does not count.
    EXPECT_EQ(capture.elapsed(), Micros(2'000'000));
    run(capture.finish(gesture()));
    ASSERT_EQ(capture.state(), State::review) << messageOf(capture.error()).toStdString();
    ASSERT_TRUE(capture.prepared());
    // Review offers the bytes that were read back from the recorder's file, so the clip no longer
    // depends on that file, which is already gone at this point.
    EXPECT_EQ(capture.prepared()->clip().content(), fixture);
    EXPECT_EQ(capture.prepared()->fileName(), kFileName);
    EXPECT_EQ(capture.elapsed(), Micros(0));
    EXPECT_TRUE(files().isEmpty()) << "the recorded file is deleted once read";
    EXPECT_TRUE(capture.canSend());

    run(capture.send(gesture()));
    EXPECT_EQ(capture.state(), State::sent);
    ASSERT_EQ(admitted.size(), 1u);
    EXPECT_EQ(admitted[0]->clip().content(), fixture);
    // After a successful hand-over the controller lets go of the clip and offers no further
    // recording; the test's list still holds it.
    EXPECT_FALSE(capture.prepared());
    EXPECT_FALSE(capture.canRecord());
    EXPECT_FALSE(capture.error());
    EXPECT_TRUE(files().isEmpty());
}

TEST_F(BitchatVoiceCaptureTest, TheMaximumDurationStopsTheRecordingAsAStopPressDoes)
{
    BitchatVoiceCaptureController &capture = build();
    run(capture.prepare());
    run(capture.record(gesture()));
    ASSERT_EQ(capture.state(), State::recording);
    const Micros maximum = *capture.maximumDuration();
    // One microsecond short of the limit must change nothing, even after the event loop has run.
    // The next single microsecond triggers the stop, which pins the boundary exactly.
    time.advance(maximum - Micros(1));
    settle();
    EXPECT_EQ(capture.state(), State::recording);
    EXPECT_EQ(recorder->calls.filter(QStringLiteral("stop")).size(), 0);
    time.advance(Micros(1));
    // Checked without settling first: the state has to leave recording within the advance itself,
    // before the file is read.
    EXPECT_EQ(capture.state(), State::preparing);
    // The automatic stop hands the test no future to wait on, so the end of preparing is polled in
    // the event loop.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return capture.state() != State::preparing; }, 60'000));
    EXPECT_EQ(capture.state(), State::review) << messageOf(capture.error()).toStdString();
    // Exactly one stop: reaching the limit must not ask the recorder twice.
    EXPECT_EQ(recorder->calls.filter(QStringLiteral("stop")).size(), 1);
}

TEST_F(BitchatVoiceCaptureTest, ASecondRecordPressWhileStartingDoesNothing)
{
    // Holds the recorder's start open, which makes the otherwise brief starting state observable.
    wendl::Completer<void> gate;
    recorder->startGate = gate.future();
    BitchatVoiceCaptureController &capture = build();
    run(capture.prepare());
    const wendl::Future<void> first = capture.record(gesture());
    settle();
    ASSERT_EQ(capture.state(), State::starting);
    const auto second = gesture();
    const wendl::Future<void> pressed = capture.record(second);
    // The ignored press must return a finished future at once rather than join the first start,
    // and must leave its action unclaimed.
    EXPECT_TRUE(pressed.isReady());
    EXPECT_FALSE(second->claimed());
    // The gate has to open before the first press is awaited, since that future cannot finish
    // while the recorder's start is held.
    gate.complete();
    run(first);
    EXPECT_EQ(capture.state(), State::recording);
    EXPECT_EQ(recorder->calls.filter(QStringLiteral("start")).size(), 1);
}

TEST_F(BitchatVoiceCaptureTest, ARefusedHandOverKeepsTheClipAndASecondSendRetriesIt)
{
    BitchatVoiceCaptureController &capture = build();
    recordClip(capture);
    // Kept to compare pointers later: the refusal has to leave the very same object in review, not
    // an equal copy.
    const std::shared_ptr<PreparedBitchatVoice> clip = capture.prepared();
    admitAnswer = false;
    run(capture.send(gesture()));
    EXPECT_EQ(capture.state(), State::review);
    EXPECT_EQ(messageOf(capture.error()), QStringLiteral("Voice not admitted"));
    EXPECT_EQ(capture.prepared(), clip);
    ASSERT_TRUE(capture.canSend());

    admitAnswer = true;
    run(capture.send(gesture()));
    EXPECT_EQ(capture.state(), State::sent);
    ASSERT_EQ(admitted.size(), 2u);
    EXPECT_EQ(admitted[0], admitted[1]) << "the same clip is offered again";
}

TEST_F(BitchatVoiceCaptureTest, LosingTheForegroundInReviewDiscardsTheClipAndKeepsTheMaximum)
{
    BitchatVoiceCaptureController &capture = build();
    recordClip(capture);
    const std::shared_ptr<PreparedBitchatVoice> clip = capture.prepared();
    const Micros maximum = *capture.maximumDuration();
    capture.context(false, false);
    // Sending is blocked as soon as the foreground is lost, while the discard is still running;
    // only after that does the test wait for the controller to become idle.
    EXPECT_FALSE(capture.canSend());
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !capture.busy(); }, 60'000));
    EXPECT_EQ(capture.state(), State::ready);
    EXPECT_FALSE(capture.prepared());
    // The test's own shared pointer keeps the object alive after the controller has dropped it, so
    // its retired state can still be asked for.
    EXPECT_FALSE(clip->current()) << "the discarded clip is retired";
    EXPECT_FALSE(capture.error());
    capture.context(true, true);
    // No second prepare() is made here: the budget found earlier still applies, and recording is
    // possible as soon as the foreground is back.
    EXPECT_EQ(capture.maximumDuration(), maximum);
    EXPECT_TRUE(capture.canRecord());
    EXPECT_TRUE(admitted.empty());
}

TEST_F(BitchatVoiceCaptureTest, AClosedGateIsFinalAndAbandonsTheRecording)
{
    BitchatVoiceCaptureController &capture = build();
    run(capture.prepare());
    run(capture.record(gesture()));
    ASSERT_EQ(capture.state(), State::recording);
    gateOpen = false;
    // Changing the flag alone tells the controller nothing; the context call makes it look at the
    // gate again, although the foreground values are the same as before.
    capture.context(true, true);
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !capture.busy(); }, 60'000));
    EXPECT_EQ(capture.state(), State::ready);
    EXPECT_TRUE(files().isEmpty());
    // Opening the gate again must not revive the controller: a gate once seen closed counts for
    // the rest of its life.
    gateOpen = true;
    capture.context(true, true);
    EXPECT_FALSE(capture.active());
    EXPECT_FALSE(capture.canRecord());
}

TEST_F(BitchatVoiceCaptureTest, ClosingWhileRecordingDeletesTheFileAndGivesTheMicrophoneBack)
{
    BitchatVoiceCaptureController &capture = build();
    run(capture.prepare());
    run(capture.record(gesture()));
    ASSERT_EQ(capture.state(), State::recording);
    ASSERT_EQ(files().size(), 1);
    // The service gives out one lease at a time and answers with null while it is held. The same
    // call after the close below therefore proves that the lease came back.
    EXPECT_FALSE(service->acquireLease()) << "the capture holds the microphone";
    run(capture.onClose());
    EXPECT_EQ(capture.state(), State::closed);
    EXPECT_TRUE(files().isEmpty());
    EXPECT_EQ(outputCloses, 1);
    EXPECT_TRUE(admitted.empty());
    const std::shared_ptr<AudioRecordingLease> again = service->acquireLease();
    EXPECT_TRUE(again) << "the lease was given back";
    if (again) {
        // This lease belongs to the test, so the test closes it before TearDown closes the
        // service.
        run(again->close());
    }
}

TEST_F(BitchatVoiceCaptureTest, WithoutInputRecordingNeverStarts)
{
    BitchatVoiceCaptureController &capture = build(false);
    run(capture.prepare());
    // Preparing succeeds without a microphone, because the budget is read independently of the
    // input; only recording is withheld.
    EXPECT_EQ(capture.state(), State::ready);
    EXPECT_FALSE(capture.hasInput());
    EXPECT_FALSE(capture.canRecord());
    const auto action = gesture();
    run(capture.record(action));
    EXPECT_EQ(capture.state(), State::ready);
    EXPECT_FALSE(action->claimed());
}

TEST_F(BitchatVoiceCaptureTest, AClipOverTheLinkBudgetFailsAndARetryReadsTheBudgetAgain)
{
    BitchatVoiceCaptureController &capture = build();
    run(capture.prepare());
    run(capture.record(gesture()));
    // The link shrinks while recording: the 3 s clip no longer fits one file frame.
    frame = 40;
    // Taken just before finish(), so that the later comparison proves finish() read the budget
    // itself and did not reuse the value from prepare().
    const int reads = budgetReads;
    run(capture.finish(gesture()));
    EXPECT_EQ(capture.state(), State::failed);
    EXPECT_TRUE(holds<BitchatVoiceTooLarge>(capture.error())) << messageOf(capture.error()).toStdString();
    EXPECT_FALSE(capture.prepared());
    EXPECT_TRUE(files().isEmpty());
    EXPECT_GT(budgetReads, reads);
    // Cancel comes before the new prepare() as the way out of the failed state. The frame is then
    // changed to one that carries nothing, so the second failure can only come from a fresh read.
    run(capture.cancel());
    frame = kNoFrame;
    run(capture.prepare());
    EXPECT_TRUE(holds<BitchatVoiceTooLarge>(capture.error()));
}

} // namespace
} // namespace wendloper

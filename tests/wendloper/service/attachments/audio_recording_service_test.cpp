// The microphone service over a scripted recorder and a manual clock: shared starts and stops,
// the generation that lets a stop overtake a start, the lease, failures and the close.
#include "service/attachments/audio_recording_service.h"

#include "service/core/app_services.h"
#include "testing/fake_audio_recorder.h"

#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;

// Upper bound for a wait on the recorder, so a call that does not come fails the test instead of
// hanging it.
constexpr int kWaitMs = 60'000;

// Builds the service over a fake recorder, a clock that the tests move by hand and a folder
// callback that can be held up. The logger and the folder callback reach the fixture through
// `this`, so the service has to be closed in TearDown, before the members are destroyed.
class AudioRecordingServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto fake = std::make_unique<FakeAudioRecorder>();
        // Taken before the move below, after which the service owns the fake and `recorder` is a
        // plain observer.
        recorder = fake.get();
        const QString folder = audioFolder();
        service = std::make_shared<AudioRecordingService>(
            services, std::move(fake), time,
            [this, folder]() -> QCoro::Task<QString> {
                // Holds a start at the folder lookup, which lets a test place a stop before the
                // recorder is reached.
                if (directoryGate) {
                    // A copy in the coroutine's own frame: the future being awaited stays valid
                    // even if the test resets or replaces `directoryGate` while this is suspended.
                    const wendl::Future<void> gate = *directoryGate;
                    co_await gate;
                }
                co_return folder;
            },
            Logger(QStringLiteral("AudioRecordingService"), true,
                   [this](LogLevel, const QString &entry) { logs.append(entry); }));
    }

    void TearDown() override
    {
        // A test that closed the service itself is left alone. Otherwise the scripted errors are
        // cleared first, since one left over would make this close throw.
        if (!service->closed()) {
            recorder->stopError = nullptr;
            recorder->disposeError = nullptr;
            QCoro::Task<> closing = service->onClose();
            run(std::move(closing));
        }
        wendl::test::settle();
    }

    QString audioFolder() const { return dir.file(QStringLiteral("cache/WendloperAudio")); }
    QStringList files() const { return QDir(audioFolder()).entryList(QDir::Files); }
    // Searches the joined call list for a substring, so an earlier call with the same text
    // satisfies it at once; clear `calls` before waiting for a repeat. The ASSERT leaves just this
    // helper on failure, and the calling test goes on.
    void waitFor(const QString &call)
    {
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return recorder->calls.join(' ').contains(call); }, kWaitMs))
            << recorder->calls.join(", ").toStdString();
    }
    // Despite the parameter's name, the text may stand anywhere in an entry, which lets a test
    // look for the level tag as well as for a message.
    bool logged(const QString &prefix) const
    {
        return std::any_of(logs.begin(), logs.end(), [&](const QString &entry) { return entry.contains(prefix); });
    }

    wendl::ManualTimeSource time;
    wendl::test::TempDir dir;
    AppServices services;
    // Not owned; usable for as long as the service keeps the recorder.
    FakeAudioRecorder *recorder = nullptr;
    std::shared_ptr<AudioRecordingService> service;
    // Empty lets the folder callback answer at once; a future in it makes the callback wait for
    // that future.
    std::optional<wendl::Future<void>> directoryGate;
    QStringList logs;
};

TEST_F(AudioRecordingServiceTest, RecordsAFileNamedByItsStampInTheFolderItCreates)
{
    ASSERT_TRUE(run(service->startRecording()));
    EXPECT_TRUE(service->isRecording());
    EXPECT_FALSE(service->captureAvailable());
    // The stamp in the name is the clock's time at the start. The clock stands still unless a test
    // advances it, so reading it here, after the start, gives the same number.
    const QString expected = audioFolder() + QStringLiteral("/audio_") + QString::number(time.now().millis()) +
                             QStringLiteral(".m4a");
    ASSERT_TRUE(recorder->lastSettings);
    EXPECT_EQ(recorder->lastSettings->encoder, AudioEncoder::aacLc);
    EXPECT_EQ(recorder->lastSettings->bitRate, 96000);
    EXPECT_EQ(recorder->lastSettings->sampleRate, 44100);
    EXPECT_EQ(recorder->lastSettings->numChannels, 1);
    EXPECT_TRUE(logged(QStringLiteral("Started recording to: ") + expected));

    EXPECT_EQ(run(service->stopRecording()), std::optional<QString>(expected));
    EXPECT_FALSE(service->isRecording());
    EXPECT_TRUE(service->captureAvailable());
    EXPECT_TRUE(logged(QStringLiteral("Stopped recording. File saved at: ") + expected));
    EXPECT_TRUE(QFileInfo::exists(expected));
}

TEST_F(AudioRecordingServiceTest, TwoStartsBeforeTheFirstEndsShareOneStart)
{
    wendl::Completer<void> gate;
    // Keeps the recorder's start pending, so the second request arrives while the first is still
    // under way.
    recorder->startGate = gate.future();
    const wendl::Future<bool> first = service->startRecording();
    const wendl::Future<bool> second = service->startRecording();
    waitFor(QStringLiteral("start"));
    gate.complete();
    EXPECT_TRUE(run(first));
    EXPECT_TRUE(run(second));
    // Both callers were told true, yet the list holds a single entry containing "start": the
    // second request joined the first and did not reach the recorder.
    EXPECT_EQ(recorder->calls.filter(QStringLiteral("start")).size(), 1);
}

TEST_F(AudioRecordingServiceTest, AStopDuringAStartYieldsTheFileOnlyWhenTheStartReachedTheRecorder)
{
    {
        SCOPED_TRACE("the recorder had started");
        wendl::Completer<void> gate;
        recorder->startGate = gate.future();
        const wendl::Future<bool> starting = service->startRecording();
        // The stop must come after the recorder has received its call; without this wait the block
        // could test the other case, below.
        waitFor(QStringLiteral("start"));
        const wendl::Future<std::optional<QString>> stopping = service->stopRecording();
        gate.complete();
        EXPECT_FALSE(run(starting)); // overtaken by the stop
        const std::optional<QString> file = run(stopping);
        ASSERT_TRUE(file);
        EXPECT_TRUE(QFileInfo::exists(*file));
        // Both this gate and the call list carry over into the next block, which reuses the
        // fixture. The list is cleared there because its last check searches for "start".
        recorder->startGate.reset();
    }
    {
        SCOPED_TRACE("the start had not reached the recorder");
        recorder->calls.clear();
        wendl::Completer<void> gate;
        directoryGate = gate.future();
        const wendl::Future<bool> starting = service->startRecording();
        // The start is still waiting for the folder, so the stop overtakes it before there is a
        // recording. The start then gives up with false, the stop has no file to return, and the
        // microphone is free again.
        const wendl::Future<std::optional<QString>> stopping = service->stopRecording();
        gate.complete();
        EXPECT_FALSE(run(starting));
        EXPECT_EQ(run(stopping), std::nullopt);
        EXPECT_FALSE(recorder->calls.join(' ').contains(QStringLiteral("start")));
        EXPECT_TRUE(service->captureAvailable());
    }
}

TEST_F(AudioRecordingServiceTest, ASecondStartWhileRecordingIsFalseAndLeavesTheFileAlone)
{
    ASSERT_TRUE(run(service->startRecording()));
    // Unlike two starts that overlap, a start after a completed one is not shared: it answers
    // false, and the running recording keeps its one file.
    EXPECT_FALSE(run(service->startRecording()));
    EXPECT_TRUE(recorder->running());
    EXPECT_EQ(recorder->calls.filter(QStringLiteral("start")).size(), 1);
    EXPECT_EQ(files().size(), 1);
    EXPECT_TRUE(run(service->stopRecording()));
}

TEST_F(AudioRecordingServiceTest, TwoFilesInOneMillisecondGetConsecutiveStamps)
{
    // The clock is not advanced in this test, so both recordings begin at the same stamp. With a
    // stamp of 5000 the files would be audio_5000.m4a and audio_5001.m4a, and the second does not
    // overwrite the first.
    const qint64 stamp = time.now().millis();
    ASSERT_TRUE(run(service->startRecording()));
    const std::optional<QString> first = run(service->stopRecording());
    ASSERT_TRUE(run(service->startRecording()));
    const std::optional<QString> second = run(service->stopRecording());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(QFileInfo(*first).fileName(), QStringLiteral("audio_%1.m4a").arg(stamp));
    EXPECT_EQ(QFileInfo(*second).fileName(), QStringLiteral("audio_%1.m4a").arg(stamp + 1));
}

TEST_F(AudioRecordingServiceTest, AHeldLeaseShutsTheUnleasedWayAndAClosedLeaseIsInert)
{
    const std::shared_ptr<AudioRecordingLease> lease = service->acquireLease();
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->current());
    EXPECT_FALSE(service->captureAvailable());
    EXPECT_FALSE(service->acquireLease());
    // While a lease is held, the service's own start, stop and cancel are refused quietly: false,
    // no file, no exception, and no call to the recorder.
    EXPECT_FALSE(run(service->startRecording()));
    EXPECT_EQ(run(service->stopRecording()), std::nullopt);
    run(service->cancelRecording());
    EXPECT_TRUE(recorder->calls.isEmpty());

    ASSERT_TRUE(run(lease->start()));
    EXPECT_TRUE(run(lease->stop()));
    run(lease->close());
    EXPECT_FALSE(lease->current());
    EXPECT_TRUE(service->captureAvailable());
    // Emptied so that the check below sees just what happens after the close.
    recorder->calls.clear();
    EXPECT_FALSE(run(lease->start()));
    EXPECT_EQ(run(lease->stop()), std::nullopt);
    EXPECT_TRUE(recorder->calls.isEmpty());
    run(lease->close()); // again: nothing
}

TEST_F(AudioRecordingServiceTest, APurposeLostDuringTheStartLeavesTheRecordingToTheHoldersClose)
{
    const std::shared_ptr<AudioRecordingLease> lease = service->acquireLease();
    ASSERT_TRUE(lease);
    bool wanted = true;
    wendl::Completer<void> gate;
    recorder->startGate = gate.future();
    // The check is asked again once the recorder's start is through. It holds `wanted` by
    // reference, so the variable has to outlive the start.
    const wendl::Future<bool> starting = lease->start([&wanted] { return wanted; });
    waitFor(QStringLiteral("start"));
    wanted = false;
    gate.complete();
    EXPECT_FALSE(run(starting));
    // False here does not mean that nothing runs: the recording goes on until the holder closes
    // the lease, which cancels it and deletes its file.
    EXPECT_TRUE(recorder->running());
    EXPECT_TRUE(service->isRecording());

    run(lease->close());
    EXPECT_FALSE(recorder->running());
    EXPECT_FALSE(service->isRecording());
    EXPECT_TRUE(files().isEmpty()) << "a cancelled recording leaves no file";
    EXPECT_TRUE(service->captureAvailable());
}

TEST_F(AudioRecordingServiceTest, AStartFailureDeletesTheHalfFileAndReachesTheStarter)
{
    recorder->startError = std::make_exception_ptr(AudioRecorderError(QStringLiteral("device gone")));
    try {
        run(service->startRecording());
        // Without this line a start that returned normally would pass the try block unnoticed.
        ADD_FAILURE() << "the start did not fail";
    } catch (const AudioRecorderError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("device gone"));
    }
    EXPECT_TRUE(files().isEmpty());
    EXPECT_FALSE(service->isRecording());
    EXPECT_TRUE(service->captureAvailable());
}

TEST_F(AudioRecordingServiceTest, AStopFailureReachesTheStopperAndKeepsTheMicrophoneBusyUntilAStopSucceeds)
{
    ASSERT_TRUE(run(service->startRecording()));
    recorder->stopError = std::make_exception_ptr(AudioRecorderError(QStringLiteral("stuck")));
    EXPECT_THROW(run(service->stopRecording()), AudioRecorderError);
    // After a failed stop the recorder may still be running, so the service neither reports the
    // microphone as free nor grants a lease. A later stop that succeeds returns the file and frees
    // it.
    EXPECT_FALSE(service->captureAvailable());
    EXPECT_FALSE(service->acquireLease());
    recorder->stopError = nullptr;
    EXPECT_TRUE(run(service->stopRecording()));
    EXPECT_TRUE(service->captureAvailable());
}

TEST_F(AudioRecordingServiceTest, RecordingSecondsCountOnTheClockAndStayAfterTheStop)
{
    ASSERT_TRUE(run(service->startRecording()));
    // Sampled before the clock moves, hence the leading 0; three steps of one second then give 1,
    // 2 and 3.
    std::vector<int> seconds{service->recordingSeconds()};
    for (int i = 0; i < 3; ++i) {
        time.advance(std::chrono::seconds(1));
        seconds.push_back(service->recordingSeconds());
    }
    EXPECT_EQ(seconds, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(run(service->stopRecording()));
    time.advance(std::chrono::seconds(2));
    // Two more seconds passed after the stop, but the count stays at 3 and does not become 5. The
    // next start sets it back to 0.
    EXPECT_EQ(service->recordingSeconds(), 3);
    ASSERT_TRUE(run(service->startRecording()));
    EXPECT_EQ(service->recordingSeconds(), 0);
}

TEST_F(AudioRecordingServiceTest, PermissionRefusedGivesFalseWithAWarningAndNoStream)
{
    recorder->permission = false;
    EXPECT_FALSE(run(service->startRecording()));
    EXPECT_TRUE(logged(QStringLiteral("[warning]")));
    const std::shared_ptr<AudioRecordingLease> lease = service->acquireLease();
    ASSERT_TRUE(lease);
    // A refused permission yields a null stream, not an exception, so callers have to test the
    // pointer.
    EXPECT_EQ(run(lease->startPcm16Stream([] { return true; })), nullptr);
    EXPECT_FALSE(recorder->calls.join(' ').contains(QStringLiteral("stream")));
    EXPECT_TRUE(files().isEmpty());
}

TEST_F(AudioRecordingServiceTest, APcmStreamDeliversChunksAndItsStopLeavesNoFile)
{
    const std::shared_ptr<AudioRecordingLease> lease = service->acquireLease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(run(lease->startPcm16Stream({})), nullptr) << "a missing check does not pass";
    const std::shared_ptr<AudioChunkStream> stream = run(lease->startPcm16Stream([] { return true; }));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(recorder->lastSettings);
    // A stream uses other settings than a file recording: raw 16-bit samples at 16000, against AAC
    // at 44100.
    EXPECT_EQ(recorder->lastSettings->encoder, AudioEncoder::pcm16bits);
    EXPECT_EQ(recorder->lastSettings->sampleRate, 16000);
    QByteArray received;
    QObject::connect(stream.get(), &AudioChunkStream::chunk, [&](const QByteArray &bytes) { received += bytes; });
    recorder->push(QByteArray("\x01\x02\x03\x04", 4));
    EXPECT_EQ(received.size(), 4);
    EXPECT_FALSE(service->isRecording()) << "a stream is not a file recording";
    EXPECT_EQ(run(lease->stop()), std::nullopt);
    EXPECT_FALSE(recorder->running());
    // Holds both when the folder was never created and when it exists but is empty.
    EXPECT_FALSE(QDir(audioFolder()).exists() && !files().isEmpty());
    run(lease->close());
}

TEST_F(AudioRecordingServiceTest, CloseRunsOnceAndReportsTheDisposeErrorBeforeTheCancelError)
{
    ASSERT_TRUE(run(service->startRecording()));
    // Closing during a recording first cancels it, which runs into this error, and still goes on
    // to dispose the recorder, which fails too. The caller gets the second error.
    recorder->stopError = std::make_exception_ptr(AudioRecorderError(QStringLiteral("cancel failed")));
    recorder->disposeError = std::make_exception_ptr(AudioRecorderError(QStringLiteral("dispose failed")));
    // The second round expects the same error again although the recorder is disposed once: the
    // outcome of the first close is kept and repeated.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        try {
            QCoro::Task<> closing = service->onClose();
            run(std::move(closing));
            ADD_FAILURE() << "the close did not fail";
        } catch (const AudioRecorderError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("dispose failed"));
        }
    }
    EXPECT_EQ(recorder->calls.filter(QStringLiteral("dispose")).size(), 1);
    EXPECT_FALSE(service->isRecording());
    EXPECT_FALSE(service->captureAvailable());
    EXPECT_FALSE(service->acquireLease());
    // After the close a start answers false instead of throwing, even though the close itself
    // failed.
    EXPECT_FALSE(run(service->startRecording()));
}

} // namespace
} // namespace wendloper

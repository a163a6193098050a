// The talkie's microphone and player on the system's audio, against a private PulseAudio server:
// speech played into its virtual microphone is captured as one clip, and a clip played to its
// default output ("vout") is heard on that output's monitor.
#include "capture_rig.h"

#include "platform/audio_playback.h"
#include "service/attachments/audio_recording_service.h"
#include "service/core/app_services.h"
#include "service/talkie/leased_talkie_audio_input.h"
#include "service/talkie/native_talkie_audio_output.h"

#include "support/async_test_support.h"
#include "support/audio_output_monitor.h"
#include "support/private_audio_server.h"
#include "support/temp_dir.h"
#include "support/vectors.h"
#include "talkie/aac_container_check.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace wendloper {
namespace {

using wendl::test::run;

// A ceiling for waits that should end much sooner, generous for a busy machine. It is not a time
// that a passing test spends.
constexpr int kWaitMs = 120'000;

// One audio server serves the whole suite and each test gets its own folder. The tests share the
// server's microphone and output, so a feed left running would leak into the next test; TearDown
// stops it.
class TalkieAudioSystemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new wendl::test::PrivateAudioServer; }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so a server that did not come up
    // is reported with its own message and not as a missing sound.
    void SetUp() override { ASSERT_TRUE(server_->failure().isEmpty()) << server_->failure().toStdString(); }
    void TearDown() override
    {
        server_->stopFeed();
        wendl::test::settle();
    }

    // Lets real time go by with the event loop running. A plain sleep would block the recorder,
    // the player and the timers that need the loop.
    static void pass(int milliseconds)
    {
        QElapsedTimer timer;
        timer.start();
        wendl::test::waitInEventLoop([&] { return timer.elapsed() >= milliseconds; }, kWaitMs);
    }

    // Records what the default output plays, until stop().
    struct OutputMonitor : wendl::test::AudioOutputMonitor {
        explicit OutputMonitor(QString path) : AudioOutputMonitor(*TalkieAudioSystemTest::server_, std::move(path), kWaitMs) {}
    };

    static double statistic(const QString &stats, const QString &name) { return wendl::test::soxStatistic(stats, name); }

    static wendl::test::PrivateAudioServer *server_;
    wendl::test::TempDir dir;
};

wendl::test::PrivateAudioServer *TalkieAudioSystemTest::server_ = nullptr;

TEST_F(TalkieAudioSystemTest, APressOverSpeechDeliversOneClipAndLeavesNoRecording)
{
    // The recorder works in real time, so the capture needs the real clock too: its release tail
    // has to last as long as the sound being recorded.
    wendl::RealTimeSource time;
    AppServices services;
    const QString folder = dir.file(QStringLiteral("cache/WendloperAudio"));
    auto service = std::make_shared<AudioRecordingService>(
        services, createSystemAudioRecorder(), time, [folder]() -> QCoro::Task<QString> { co_return folder; },
        Logger(QStringLiteral("AudioRecordingService"), false));
    // The service is registered so that createTalkieAudioInput can find it; the test keeps its own
    // pointer to ask about the microphone later.
    services.add(service);
    std::unique_ptr<LeasedTalkieAudioInput> input = createTalkieAudioInput(services);
    ASSERT_TRUE(input);
    EXPECT_FALSE(createTalkieAudioInput(services)) << "the first input holds the microphone";

    const QString speech = server_->makeSpeech(
        QStringLiteral("speech.wav"),
        QStringLiteral("Hello, this is the talk button. One, two, three, four, five, six, seven, eight, nine, ten."));
    ASSERT_FALSE(speech.isEmpty()) << "espeak-ng or sox could not make the speech";
    // The speech is already running when the press begins, so the capture does not record a silent
    // lead-in.
    ASSERT_TRUE(server_->startFeed(speech));

    test::CaptureRig rig(*input, time);
    QElapsedTimer outer;
    outer.start();
    ASSERT_TRUE(run(rig.capture->start()));
    // The outer timer includes the start of the microphone and the inner one begins after it. The
    // recording's true length lies between what the two can vouch for.
    QElapsedTimer inner;
    inner.start();
    pass(2000);
    // Waiting for the release covers the tail, the reading back and the delivery, so the clip can
    // be checked right after it.
    run(rig.capture->release());
    const double innerSeconds = inner.elapsed() / 1000.0;
    const double outerSeconds = outer.elapsed() / 1000.0;
    ASSERT_EQ(rig.deliveries.size(), 1u) << "error: " << (rig.capture->lastError() ? "set" : "none");
    EXPECT_EQ(rig.capture->sentCount(), 1);
    const wendl::AacContainerInspection clip = wendl::AacContainerInspection::inspect(
        rig.deliveries[0].clip->content(), wendl::AacInspectionLimits::pushToTalk());
    EXPECT_EQ(clip.sampleRate(), 44100);
    // Two seconds held and the half-second tail, within what the clock saw around them.
    const double seconds = clip.duration().count() / 1e6;
    // With an inner time of 2.6 s the clip must last at least min(2.5, 2.6) - 0.5 = 2.0 s. With an
    // outer time of 3.0 s it may last at most 3.5 s.
    EXPECT_GE(seconds, std::min(2.5, innerSeconds) - 0.5);
    EXPECT_LE(seconds, outerSeconds + 0.5);
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty()) << "the recording is deleted once read";

    // The capture is closed first because its callbacks call the input; the input then gives its
    // lease back to the service.
    run(rig.capture->close());
    run(input->close());
    EXPECT_TRUE(service->captureAvailable());
    EXPECT_TRUE(createTalkieAudioInput(services)) << "the microphone is free again";
    run(services.reset());
}

TEST_F(TalkieAudioSystemTest, AClipPlaysToItsEndOnTheDefaultOutput)
{
    EXPECT_TRUE(createTalkieAudioOutput()->canPlay());
    const QString folder = dir.file(QStringLiteral("playback"));
    NativeTalkieAudioOutput output(std::make_unique<ScopedAacAudioOutput>(
        createSystemAudioPlayback, [folder]() -> QCoro::Task<QString> { co_return folder; }));
    // A 2 s, 440 Hz tone.
    wendl::TalkieClip clip(wendl::LocalAacClip::inspect(wendl::test::readVector(QStringLiteral("aac/mono_44100.m4a"))));

    OutputMonitor monitor(dir.file(QStringLiteral("heard.wav")));
    QElapsedTimer timer;
    timer.start();
    run(output.play(clip));
    const double seconds = timer.elapsed() / 1000.0;
    const QString heard = monitor.stop();
    // The tone lasts 2 s, so 1.8 s leaves a tenth for timing. A play that returned as soon as the
    // sound was queued would fail here.
    EXPECT_GE(seconds, 1.8) << "the play ends with its media";
    // The tolerance is 5 percent of 440 Hz, so a peak from 418 to 462 Hz passes. A clip played at
    // a wrong sample rate would shift the tone well outside it.
    EXPECT_NEAR(monitor.peakFrequency(), 440.0, 22.0) << heard.toStdString();
    // Some of the tone, never more than the play lasted: a busy machine may start the monitor's
    // recorder late, or stretch the play with gaps.
    const double length = statistic(heard, QStringLiteral("Length (seconds)"));
    EXPECT_GT(length, 0.2) << heard.toStdString();
    EXPECT_LT(length, seconds + 0.5) << heard.toStdString();
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
    run(output.close());
}

TEST_F(TalkieAudioSystemTest, AStopDuringPlayReturnsAtOnceAndTheOutputFallsSilent)
{
    const QString folder = dir.file(QStringLiteral("playback"));
    // The furthest media position the player announced: the clip's progress on the output's clock.
    std::chrono::microseconds reached{0};
    // The output creates its players itself, so the factory is wrapped to listen to each one. The
    // player is both sender and context of the connection, which therefore ends with it, and
    // `reached` is declared before the output so that it outlives the players.
    const auto players = [&reached] {
        std::unique_ptr<AudioPlayback> player = createSystemAudioPlayback();
        AudioPlayback *announcing = player.get();
        QObject::connect(announcing, &AudioPlayback::positionChanged, announcing,
                         [&reached, announcing] { reached = std::max(reached, announcing->position()); });
        return player;
    };
    NativeTalkieAudioOutput output(std::make_unique<ScopedAacAudioOutput>(
        players, [folder]() -> QCoro::Task<QString> { co_return folder; }));
    // A 10 s, 440 Hz tone through the microphone's own pipeline.
    wendl::TalkieClip clip(wendl::LocalAacClip::inspect(wendl::test::readVector(QStringLiteral("aac/recorder_10s.m4a"))));
    const std::chrono::microseconds length =
        wendl::AacContainerInspection::inspect(clip->content(), wendl::AacInspectionLimits::pushToTalk()).duration();
    std::optional<wendl::Future<void>> playing;
    {
        // Sound reaches the output before the stop: two seconds of the clip on the player's clock,
        // however long a busy machine takes to get there.
        OutputMonitor monitor(dir.file(QStringLiteral("before.wav")));
        playing.emplace(output.play(clip));
        // The wait also ends if the play finishes early, so such a fault shows up in the check
        // below instead of after the full time limit.
        ASSERT_TRUE(wendl::test::waitInEventLoop(
            [&] { return reached >= std::chrono::seconds(2) || playing->isReady(); }, kWaitMs));
        EXPECT_GT(statistic(monitor.stop(), QStringLiteral("Maximum amplitude")), 0.05);
    }
    ASSERT_FALSE(playing->isReady()) << "the clip is still playing";
    run(output.stop());
    EXPECT_TRUE(playing->isReady());
    // For a clip of about 10 s the position must stay below about 9 s. This is measured on the
    // player's clock, so a slow machine does not spoil it.
    EXPECT_LT(reached, length - std::chrono::seconds(1)) << "the stop does not wait for the clip's end";
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
    {
        // A new monitor is opened after the stop, so nothing heard earlier can count. After a
        // second of watching, at most 0.1 s may be left in its recording.
        OutputMonitor monitor(dir.file(QStringLiteral("after.wav")));
        pass(1000);
        const QString after = monitor.stop();
        EXPECT_LE(statistic(after, QStringLiteral("Length (seconds)")), 0.1) << "only silence: " << after.toStdString();
    }
    run(output.close());
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
}

} // namespace
} // namespace wendloper

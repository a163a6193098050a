// The monitor's leased input on the system's audio, against a private PulseAudio server: the
// microphone service with the GStreamer recorder for noise alerts, and the GStreamer media engine
// for live audio, each reading the server's virtual microphone "vmic".
#include "platform/audio_recorder.h"
#include "platform/media/gst_media_engine.h"
#include "service/attachments/audio_recording_service.h"
#include "service/core/app_services.h"
#include "service/monitor/leased_local_monitor_input.h"
#include "service/talkie/leased_talkie_audio_input.h"

#include "monitor/local_monitor_video_policy.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/private_audio_server.h"
#include "support/temp_dir.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace wendloper {
namespace {

using wendl::BabyMonitorDelivery;
using wendl::test::errorText;
using wendl::test::run;

constexpr int kWaitMs = 120'000;

QString failureOf(wendl::Future<void> future)
{
    try {
        run(std::move(future));
        return {};
    } catch (...) {
        return errorText(std::current_exception());
    }
}

class LeasedMonitorInputAudioTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { server_ = new wendl::test::PrivateAudioServer; }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(server_->failure().isEmpty()) << server_->failure().toStdString();
        const QString folder = dir.file(QStringLiteral("audio"));
        service = std::make_shared<AudioRecordingService>(
            services, createSystemAudioRecorder(), time, [folder]() -> QCoro::Task<QString> { co_return folder; },
            Logger(QStringLiteral("AudioRecordingService"), false));
        services.add(service);
    }
    void TearDown() override
    {
        if (input) {
            failureOf(input->stopCapture());
            input.reset();
        }
        server_->stopFeed();
        run(services.reset());
        wendl::test::settle();
    }

    // The clients' record streams on the server, one line each (the remap of "vmic" records its
    // master through a stream of its own, which is left out).
    static QStringList sourceOutputs()
    {
        QByteArray listed;
        server_->runTool(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"),
                                                   QStringLiteral("source-outputs")},
                         &listed);
        return QString::fromUtf8(listed).split(u'\n', Qt::SkipEmptyParts).filter(QStringLiteral("protocol-native"));
    }

    // Before the microphone opens, no record stream may be on the server: waits for the one the
    // permission probe opened to go, and notes whether the server got there.
    static QCoro::Task<> beforeCapture(LeasedMonitorInputAudioTest *self)
    {
        QElapsedTimer waited;
        waited.start();
        while (!sourceOutputs().isEmpty() && waited.elapsed() < kWaitMs) {
            co_await self->time.sleep(std::chrono::milliseconds(50));
        }
        self->steps.append(sourceOutputs().isEmpty() ? QStringLiteral("capture") : QStringLiteral("capture while recording"));
    }
    static QCoro::Task<> note(LeasedMonitorInputAudioTest *self, QString step)
    {
        self->steps.append(step + (sourceOutputs().isEmpty() ? QString() : QStringLiteral(" while recording")));
        co_return;
    }

    LeasedLocalMonitorInput &build(platform::MediaEngine &engine)
    {
        LeasedLocalMonitorInput::Callbacks callbacks{
            .now = [this] { return time.elapsed(); },
            .show = [this](BabyMonitorDelivery, MonitorInputCheck) { return note(this, QStringLiteral("show")); },
            .hide = [this] { return note(this, QStringLiteral("hide")); },
            .sendOffer = [this](QString offer, MonitorInputCheck) {
                offers.append(offer);
                return note(this, QStringLiteral("offer"));
            },
            .onPeerEvent = [](const platform::LocalAudioEvent &) {},
            .onNoise = [this](const wendl::BabyMonitorNoise::Result &result) { onNoise(result); },
            .onFailure = [this](std::exception_ptr error) { failures.append(errorText(error)); },
            .beforeCapture = [this](MonitorInputCheck) { return beforeCapture(this); },
            .active = [this](MonitorInputCheck) { return note(this, QStringLiteral("active")); },
            .videoWanted = [] { return true; },
        };
        input = std::make_unique<LeasedLocalMonitorInput>(*service, engine, std::move(callbacks));
        return *input;
    }

    void onNoise(const wendl::BabyMonitorNoise::Result &result)
    {
        results.push_back(result);
        if (calibrated || !input || !input->noise() || !input->noise()->calibrating()) {
            return;
        }
        // The controller finishes the calibration once enough was heard.
        calibrated = input->noise()->finishCalibration();
    }

    wendl::Future<void> start(BabyMonitorDelivery delivery)
    {
        return input->startCapture(delivery, [] { return true; });
    }

    static wendl::test::PrivateAudioServer *server_;
    wendl::RealTimeSource time;
    wendl::test::TempDir dir;
    AppServices services;
    std::shared_ptr<AudioRecordingService> service;
    platform::GstMediaEngine unusedEngine{platform::GstMediaSources{.localAddresses = {QStringLiteral("127.0.0.1")}}};
    std::unique_ptr<LeasedLocalMonitorInput> input;
    QStringList steps;
    QStringList offers;
    QStringList failures;
    std::vector<wendl::BabyMonitorNoise::Result> results;
    bool calibrated = false;
};

wendl::test::PrivateAudioServer *LeasedMonitorInputAudioTest::server_ = nullptr;

TEST_F(LeasedMonitorInputAudioTest, ATalkieLeaseKeepsTheMonitorOffTheMicrophone)
{
    std::unique_ptr<LeasedTalkieAudioInput> talkie = createTalkieAudioInput(services);
    ASSERT_TRUE(talkie);
    LeasedLocalMonitorInput &monitor = build(unusedEngine);
    EXPECT_FALSE(monitor.available());
    EXPECT_EQ(failureOf(start(BabyMonitorDelivery::noiseAlerts)), QStringLiteral("StateError: Microphone unavailable"));
    run(talkie->close());
    EXPECT_TRUE(monitor.available());
}

TEST_F(LeasedMonitorInputAudioTest, ABurstAfterSilenceRaisesOneAlert)
{
    LeasedLocalMonitorInput &monitor = build(unusedEngine);
    run(start(BabyMonitorDelivery::noiseAlerts));
    EXPECT_EQ(steps.join(u','), QStringLiteral("capture,active while recording"));
    const QString burst = server_->makeBurst(2.0, 1.0, 440, -6.0);
    ASSERT_FALSE(burst.isEmpty()) << "sox could not make the burst";
    ASSERT_TRUE(server_->startFeed(burst));
    // The page begins the calibration once monitoring runs; it ends in the feed's silence.
    monitor.noise()->beginCalibration();
    ASSERT_TRUE(wendl::test::waitInEventLoop([this] { return calibrated; }, kWaitMs));
    ASSERT_TRUE(monitor.noise()->threshold());
    EXPECT_LT(*monitor.noise()->threshold(), 0.01) << "calibrated on silence";
    monitor.noise()->setThreshold(0.05);

    const auto loud = [this] {
        return std::count_if(results.begin(), results.end(), [](const auto &result) { return result.loud; });
    };
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return loud() > 0; }, kWaitMs)) << "the burst is heard";
    // Until the burst is over: silence again after the alert.
    const auto firstLoud = [this] {
        return std::find_if(results.begin(), results.end(), [](const auto &result) { return result.loud; });
    };
    ASSERT_TRUE(wendl::test::waitInEventLoop(
        [&] {
            return std::any_of(firstLoud(), results.end(),
                               [](const auto &result) { return result.level && *result.level < 0.01; });
        },
        kWaitMs))
        << "the burst ends";
    EXPECT_EQ(loud(), 1);
    const auto first = firstLoud();
    // The alerting frame may straddle the burst's start; the frames inside it read its full level.
    const auto loudest = std::max_element(first, results.end(), [](const auto &a, const auto &b) {
        return a.level.value_or(0) < b.level.value_or(0);
    });
    EXPECT_GT(loudest->level.value_or(0), 0.2);
    // Before it only silence, but for the frames that end with the burst's first samples, too few
    // to pass the threshold: one, or two when a busy sound server breaks the feed off right after
    // the burst starts and goes on with it a frame later.
    const auto heard = std::count_if(results.begin(), first, [](const auto &result) {
        return result.level.value_or(0) >= 0.01;
    });
    EXPECT_LE(heard, 2) << "only silence before the burst";
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();

    run(monitor.stopCapture());
    EXPECT_TRUE(service->captureAvailable());
}

TEST_F(LeasedMonitorInputAudioTest, TheSoundServerGoingAwayEndsTheSoundInputOnce)
{
    // A server of this case's own, which it then shuts down; the suite's comes back after it. A
    // source merely unloaded would have its record stream moved to another source.
    auto own = std::make_unique<wendl::test::PrivateAudioServer>();
    ASSERT_TRUE(own->failure().isEmpty()) << own->failure().toStdString();
    LeasedLocalMonitorInput &monitor = build(unusedEngine);
    run(start(BabyMonitorDelivery::noiseAlerts));
    ASSERT_TRUE(wendl::test::waitInEventLoop([this] { return !results.empty(); }, kWaitMs)) << "sound arrives";
    own->runTool(QStringLiteral("pactl"), {QStringLiteral("exit")});
    const bool ended = wendl::test::waitInEventLoop([this] { return !failures.isEmpty(); }, kWaitMs);
    run(monitor.stopCapture());
    wendl::test::settle();
    own.reset();
    ASSERT_TRUE(ended);
    EXPECT_EQ(failures, QStringList{QStringLiteral("StateError: Local sound input ended")}) << "once, and nothing after the stop";
}

TEST_F(LeasedMonitorInputAudioTest, NoSoundServerRefusesThePermissionAndKeepsTheLeaseUntilTheStop)
{
    const QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", QByteArray("unix:") + dir.file(QStringLiteral("no-such-socket")).toLocal8Bit());
    LeasedLocalMonitorInput &monitor = build(unusedEngine);
    const QString error = failureOf(start(BabyMonitorDelivery::noiseAlerts));
    qputenv("PULSE_SERVER", saved);
    EXPECT_EQ(error, QStringLiteral("StateError: Local microphone permission unavailable"));
    EXPECT_TRUE(monitor.leaseHeld());
    EXPECT_FALSE(createTalkieAudioInput(services)) << "the lease stays held";
    run(monitor.stopCapture());
    std::unique_ptr<LeasedTalkieAudioInput> talkie = createTalkieAudioInput(services);
    EXPECT_TRUE(talkie) << "another user gets the microphone";
    if (talkie) {
        run(talkie->close());
    }
    EXPECT_EQ(failureOf(start(BabyMonitorDelivery::noiseAlerts)), QStringLiteral("StateError: Microphone unavailable"));
}

TEST_F(LeasedMonitorInputAudioTest, LiveAudioOpensTheMicrophoneThroughTheEngineAfterTheCaptureIndication)
{
    platform::GstMediaEngine engine{platform::GstMediaSources{.audio = QStringLiteral("pulsesrc"),
                                                              .video = QStringLiteral("videotestsrc is-live=true"),
                                                              .localAddresses = {QStringLiteral("127.0.0.1")}}};
    LeasedLocalMonitorInput &monitor = build(engine);
    run(start(BabyMonitorDelivery::liveAudio));
    ASSERT_TRUE(wendl::test::waitInEventLoop([this] { return !offers.isEmpty(); }, kWaitMs));
    EXPECT_TRUE(wendl::LocalMonitorVideoPolicy::accepts(offers[0], true, true)) << offers[0].toStdString();
    ASSERT_GE(steps.size(), 2);
    EXPECT_EQ(steps[0].toStdString(), "capture") << "nothing records before the capture indication";
    EXPECT_TRUE(steps[1].startsWith(QStringLiteral("active")));
    EXPECT_TRUE(wendl::test::waitInEventLoop([] { return !sourceOutputs().isEmpty(); }, kWaitMs))
        << "the engine opens the microphone";
    EXPECT_FALSE(service->captureAvailable()) << "the lease holds the microphone for the session";
    EXPECT_FALSE(createTalkieAudioInput(services));

    run(monitor.stopCapture());
    EXPECT_FALSE(monitor.peer());
    EXPECT_TRUE(service->captureAvailable());
    EXPECT_TRUE(wendl::test::waitInEventLoop([] { return sourceOutputs().isEmpty(); }, kWaitMs))
        << "the engine's capture ends with the stop";
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
}

} // namespace
} // namespace wendloper

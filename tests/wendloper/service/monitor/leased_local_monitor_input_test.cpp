// The monitor's leased input over the real microphone service with a scripted recorder and the
// media engine in memory: the order of its steps, each failure of a start and what stays held.
#include "service/attachments/audio_recording_service.h"
#include "service/core/app_services.h"
#include "service/monitor/leased_local_monitor_input.h"
#include "testing/fake_audio_recorder.h"
#include "testing/fake_media_engine.h"

#include "monitor/baby_monitor_video.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::BabyMonitorDelivery;
using wendl::test::errorText;
using wendl::test::run;
using wendl::test::settle;

// Runs LeasedLocalMonitorInput through start, session and stop, and checks the order of its
// callbacks, the errors it gives and who holds the microphone lease. A test calls build(), which
// wires the callbacks to the fixture's lists, and then start(), whose validity check reads the
// shared flag "current". Hooks and error fields change the outcome at a chosen step. The scripted
// recorder supplies sound for noise alerts, while the in-memory engine supplies the offer for live
// audio. The lease is checked from outside, through the service's captureAvailable() and
// acquireLease().
QByteArray frames(int count, qint16 value)
{
    QByteArray bytes;
    // Two bytes go in per sample, low byte first: 16384 is 0x4000 and becomes 0x00, 0x40.
    for (int i = 0; i < count * wendl::BabyMonitorNoise::frameLength; ++i) {
        bytes.append(char(value & 0xff));
        bytes.append(char((value >> 8) & 0xff));
    }
    return bytes;
}

// The "<type>: <message>" of the future's failure, or "" when it succeeded.
QString failureOf(wendl::Future<void> future)
{
    try {
        run(std::move(future));
        return {};
    } catch (...) {
        return errorText(std::current_exception());
    }
}

// The service owns the scripted recorder and "recorder" only points into it, so the pointer is
// good while the service lives. "input" is declared after the service and the engine it is built
// on, so it is destroyed before them.
class LeasedMonitorInputTest : public ::testing::Test {
public:
    void SetUp() override
    {
        auto fake = std::make_unique<FakeAudioRecorder>();
        // The pointer is taken before the move below, which leaves "fake" empty.
        recorder = fake.get();
        const QString folder = dir.file(QStringLiteral("audio"));
        service = std::make_shared<AudioRecordingService>(
            services, std::move(fake), time, [folder]() -> QCoro::Task<QString> { co_return folder; },
            Logger(QStringLiteral("AudioRecordingService"), false));
        engine.offerSdp = QString::fromUtf8(wendl::test::readVector(QStringLiteral("monitor/webrtcbin-audio-offer.sdp")));
    }
    void TearDown() override
    {
        if (input) {
            // The input stops and goes away before the service closes, because it was built on
            // that service. failureOf swallows an error of the stop, so the service is closed in
            // any case.
            failureOf(input->stopCapture());
            input.reset();
        }
        run(service->onClose());
        settle();
    }

    // A static coroutine with its state in parameters: name and hook are copied into the coroutine
    // frame and outlive the callback that made the call. The step is noted before the hook runs,
    // so a hook that throws still leaves its step in the list, and the error travels in the task.
    static QCoro::Task<> step(LeasedMonitorInputTest *self, QString name, std::function<void()> hook)
    {
        self->steps.append(name);
        if (hook) {
            hook();
        }
        co_return;
    }

    // The returned reference lasts until the next build() or input.reset(), since both destroy the
    // object. The recorded lists are not cleared here and go on growing over several builds in one
    // test.
    LeasedLocalMonitorInput &build()
    {
        LeasedLocalMonitorInput::Callbacks callbacks{
            .now = [this] { return time.elapsed(); },
            .show = [this](BabyMonitorDelivery, MonitorInputCheck) { return step(this, QStringLiteral("show"), {}); },
            .hide = [this] { return step(this, QStringLiteral("hide"), {}); },
            .sendOffer = [this](QString offer, MonitorInputCheck valid) -> QCoro::Task<> {
                // The offer and its check are kept before the error is raised. This lambda is no
                // coroutine, so offerError is thrown straight out of the call and not through a
                // task.
                offers.append(offer);
                offerChecks.push_back(std::move(valid));
                if (offerError) {
                    std::rethrow_exception(offerError);
                }
                return step(this, QStringLiteral("offer"), {});
            },
            .onPeerEvent = [this](const platform::LocalAudioEvent &) { ++peerEvents; },
            .onNoise = [this](const wendl::BabyMonitorNoise::Result &result) { noise.push_back(result); },
            .onFailure = [this](std::exception_ptr error) { failures.append(errorText(error)); },
            .beforeCapture = [this](MonitorInputCheck) {
                // The recorder's calls so far become part of the step's name. "capture permission"
                // therefore proves that the permission was asked and that no stream had been
                // opened yet.
                return step(this, QStringLiteral("capture ") + recorder->calls.join(u','), beforeCaptureHook);
            },
            .active = [this](MonitorInputCheck) { return step(this, QStringLiteral("active"), activeHook); },
            .videoWanted = [this] {
                if (videoUnavailable) {
                    throw wendl::BabyMonitorVideoUnavailable();
                }
                return false;
            },
        };
        input = std::make_unique<LeasedLocalMonitorInput>(*service, engine, std::move(callbacks));
        return *input;
    }

    wendl::Future<void> start(BabyMonitorDelivery delivery)
    {
        // The check reads "current" anew at each call, so a hook that clears the flag during the
        // start retires a start that began as valid.
        return input->startCapture(delivery, [this] { return current; });
    }

    wendl::ManualTimeSource time;
    wendl::test::TempDir dir;
    AppServices services;
    FakeAudioRecorder *recorder = nullptr;
    std::shared_ptr<AudioRecordingService> service;
    testing::FakeMediaEngine engine;
    std::unique_ptr<LeasedLocalMonitorInput> input;
    bool current = true;
    bool videoUnavailable = false;
    std::exception_ptr offerError;
    std::function<void()> beforeCaptureHook;
    std::function<void()> activeHook;
    QStringList steps;
    QStringList offers;
    // Kept so that a test can ask again, after the stop, whether an offer is still valid.
    std::vector<MonitorInputCheck> offerChecks;
    QStringList failures;
    int peerEvents = 0;
    std::vector<wendl::BabyMonitorNoise::Result> noise;
};

TEST_F(LeasedMonitorInputTest, StreamsTheMicrophoneIntoTheDetectorUntilStopped)
{
    LeasedLocalMonitorInput &input = build();
    EXPECT_TRUE(input.available());
    run(input.showIndicator(BabyMonitorDelivery::noiseAlerts, [] { return true; }));
    run(start(BabyMonitorDelivery::noiseAlerts));
    // The indication's "capture" comes after the permission and before the microphone opens.
    EXPECT_EQ(steps, (QStringList{QStringLiteral("show"), QStringLiteral("capture permission"), QStringLiteral("active")}));
    EXPECT_EQ(recorder->calls.last(), QStringLiteral("stream"));
    EXPECT_FALSE(input.available());
    EXPECT_FALSE(service->captureAvailable());
    ASSERT_TRUE(input.noise());

    input.noise()->beginCalibration();
    recorder->push(frames(7, 0));
    // The seven silent frames pushed above are enough for the calibration to finish.
    ASSERT_TRUE(input.noise()->finishCalibration());
    input.noise()->setThreshold(0.2);
    // The cut at 321 bytes is odd and splits a sample in two, so the detector must carry the loose
    // byte and the partial frame over to the next push.
    recorder->push(frames(1, 16384).left(321));
    recorder->push(frames(1, 16384).mid(321));
    // One result comes per push, not per frame: the seven silent frames together, the first part
    // and the rest.
    ASSERT_EQ(noise.size(), 3u);
    // The fallback of -1 tells a missing level apart from a measured level of 0.
    EXPECT_DOUBLE_EQ(noise[0].level.value_or(-1), 0.0);
    EXPECT_FALSE(noise[1].level) << "half a frame";
    EXPECT_TRUE(noise[2].loud);
    // 16384 of a full scale of 32768 is 0.5, which is above the threshold of 0.2 and so counts as
    // loud.
    EXPECT_DOUBLE_EQ(noise[2].level.value_or(-1), 0.5);

    // The stream ending while the session runs is reported once.
    recorder->endStream();
    EXPECT_EQ(failures, QStringList{QStringLiteral("StateError: Local sound input ended")});

    run(input.stopCapture());
    EXPECT_TRUE(input.stopped());
    EXPECT_FALSE(input.leaseHeld());
    // The detector stays reachable after the stop, but closed.
    EXPECT_TRUE(input.noise()->closed());
    EXPECT_FALSE(recorder->running());
    EXPECT_TRUE(service->captureAvailable()) << "the microphone is free again";
    recorder->push(frames(1, 16384));
    recorder->endStream();
    EXPECT_EQ(noise.size(), 3u) << "nothing after the stop";
    EXPECT_EQ(failures.size(), 1);
    run(input.hideIndicator());
    EXPECT_EQ(steps.back(), QStringLiteral("hide"));

    // The microphone is free at this point, so the refusal comes from the input itself: once
    // stopped it does not start again, and a new session needs a new input.
    EXPECT_EQ(failureOf(start(BabyMonitorDelivery::noiseAlerts)), QStringLiteral("StateError: Microphone unavailable"));
    EXPECT_FALSE(input.available());
}

TEST_F(LeasedMonitorInputTest, AStreamEndedByTheStopIsNoFailure)
{
    LeasedLocalMonitorInput &input = build();
    run(start(BabyMonitorDelivery::noiseAlerts));
    run(input.stopCapture());
    // Gives a late end of the stream the chance to arrive before the list is checked.
    settle();
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(LeasedMonitorInputTest, EachFailedStartNamesItsStepAndKeepsWhatItHeld)
{
    struct Case {
        const char *name;
        BabyMonitorDelivery delivery;
        std::function<void(LeasedMonitorInputTest &)> arrange;
        QString error;
        bool leaseHeld;
    };
    // The rows follow the order of the start's checks only loosely, but the lease tells how far a
    // start got: "not current" fails before the lease is taken, the others after it. The hooks
    // that clear "current" throw nothing, so there the start itself has to notice the change after
    // the callback returns.
    const std::vector<Case> cases{
        {"not current", BabyMonitorDelivery::noiseAlerts, [](auto &t) { t.current = false; },
         QStringLiteral("StateError: Microphone unavailable"), false},
        {"permission refused", BabyMonitorDelivery::noiseAlerts, [](auto &t) { t.recorder->permission = false; },
         QStringLiteral("StateError: Local microphone permission unavailable"), true},
        {"retired at the capture indication", BabyMonitorDelivery::noiseAlerts,
         [](auto &t) { t.beforeCaptureHook = [&t] { t.current = false; }; },
         QStringLiteral("StateError: Local microphone purpose retired"), true},
        {"indication refused", BabyMonitorDelivery::liveAudio,
         [](auto &t) {
             t.beforeCaptureHook = [] { wendl::raise<wendl::StateError>("Local microphone purpose unavailable"); };
         },
         QStringLiteral("StateError: Local microphone purpose unavailable"), true},
        {"stream refused", BabyMonitorDelivery::noiseAlerts,
         [](auto &t) { t.recorder->startError = std::make_exception_ptr(AudioRecorderError(QStringLiteral("No source"))); },
         QStringLiteral("AudioRecorderError: No source"), true},
        {"retired at the sound's activation", BabyMonitorDelivery::noiseAlerts,
         [](auto &t) { t.activeHook = [&t] { t.current = false; }; },
         QStringLiteral("StateError: Local sound purpose retired"), true},
        {"video unavailable", BabyMonitorDelivery::liveAudio, [](auto &t) { t.videoUnavailable = true; },
         QStringLiteral("BabyMonitorVideoUnavailable: Monitor video unavailable"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so the settings of the previous row are undone before this
        // one is arranged.
        current = true;
        videoUnavailable = false;
        beforeCaptureHook = {};
        activeHook = {};
        recorder->permission = true;
        recorder->startError = nullptr;
        LeasedLocalMonitorInput &made = build();
        c.arrange(*this);
        EXPECT_EQ(failureOf(start(c.delivery)).toStdString(), c.error.toStdString());
        EXPECT_EQ(made.leaseHeld(), c.leaseHeld);
        EXPECT_EQ(service->captureAvailable(), !c.leaseHeld) << "the microphone stays reserved";
        // Only a start that took no lease lets the probe through. The probe is closed at once, or
        // it would itself block the acquireLease() further down.
        if (std::shared_ptr<AudioRecordingLease> probe = service->acquireLease()) {
            EXPECT_FALSE(c.leaseHeld);
            run(probe->close());
        }
        // The list is not cleared between rows, so this covers the earlier starts as well.
        EXPECT_TRUE(offers.isEmpty());
        // A failed start leaves the release to its caller: the lease goes back only with this
        // stop.
        run(made.stopCapture());
        EXPECT_FALSE(made.leaseHeld());
        std::shared_ptr<AudioRecordingLease> other = service->acquireLease();
        EXPECT_TRUE(other) << "another user gets the microphone after the stop";
        if (other) {
            run(other->close());
        }
        input.reset();
    }
}

TEST_F(LeasedMonitorInputTest, AnotherLeaseHolderMakesTheMicrophoneUnavailable)
{
    std::shared_ptr<AudioRecordingLease> talkie = service->acquireLease();
    ASSERT_TRUE(talkie);
    LeasedLocalMonitorInput &input = build();
    EXPECT_FALSE(input.available());
    EXPECT_EQ(failureOf(start(BabyMonitorDelivery::noiseAlerts)), QStringLiteral("StateError: Microphone unavailable"));
    // The lease is tried before the recorder is touched, so a refused start does not even ask for
    // the permission.
    EXPECT_TRUE(recorder->calls.isEmpty());
    run(talkie->close());
    // Unlike a stop, a start refused for want of the lease does not use the input up.
    EXPECT_TRUE(input.available());
}

TEST_F(LeasedMonitorInputTest, LiveAudioHandsTheOfferOnAndHoldsTheLeaseThroughTheSession)
{
    LeasedLocalMonitorInput &input = build();
    run(start(BabyMonitorDelivery::liveAudio));
    // The start may finish before the offer is handed on, so pending work runs first.
    settle();
    EXPECT_EQ(steps, (QStringList{QStringLiteral("capture permission"), QStringLiteral("active"), QStringLiteral("offer")}));
    EXPECT_EQ(recorder->calls, QStringList{QStringLiteral("permission")}) << "the engine, not the recorder, captures";
    ASSERT_EQ(offers.size(), 1);
    EXPECT_EQ(offers[0], engine.offerSdp);
    ASSERT_TRUE(input.peer());
    EXPECT_FALSE(service->captureAvailable());
    EXPECT_FALSE(service->acquireLease()) << "no other microphone user can start";
    EXPECT_TRUE(offerChecks[0]());

    wendl::Future<void> stopping = input.stopCapture();
    // Checked before the stop is awaited: the call itself ends the offer's validity, so an offer
    // still on its way cannot be taken for a current one while the peer closes.
    EXPECT_FALSE(offerChecks[0]()) << "the offer's check ends with the stop";
    run(stopping);
    EXPECT_FALSE(input.peer());
    EXPECT_TRUE(service->captureAvailable());
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(LeasedMonitorInputTest, AFailingOfferIsReportedWithoutFailingTheStart)
{
    offerError = std::make_exception_ptr(wendl::StateError(QStringLiteral("Monitor contact unavailable")));
    build();
    // By the time the offer is sent the start no longer depends on it, so the error goes to
    // onFailure instead of the start's future.
    EXPECT_EQ(failureOf(start(BabyMonitorDelivery::liveAudio)), QString());
    settle();
    EXPECT_EQ(failures, QStringList{QStringLiteral("StateError: Monitor contact unavailable")});
}

} // namespace
} // namespace wendloper

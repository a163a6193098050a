// A monitoring session between two whole nodes over a LAN session on loopback, each installed as
// the page installs it, over real GStreamer media engines: the monitor's engine records the
// "vmic" of a sound server of its own, fed a tone; the listener's engine plays into the default
// output of another server, which the test records. Noise alerts go between two nodes linked only
// over the router hub, the monitor's recorder reading the process's default server.
#include "app/graph/baby_monitor_feature.h"
#include "app/notifications/notification_controller.h"
#include "app/notifications/notification_environment.h"
#include "controller/baby_monitor_runtime.h"
#include "platform/audio_recorder.h"
#include "platform/local_media_indicators.h"
#include "platform/media/gst_media_engine.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/monitor/leased_local_monitor_input.h"
#include "testing/contact_fingerprints.h"
#include "testing/fake_local_media_runner.h"
#include "testing/recording_notification_facility.h"
#include "testing/transport_service_test_access.h"
#include "transport/local/local_sessions.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/audio_output_monitor.h"
#include "support/private_audio_server.h"
#include "support/temp_dir.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::BabyMonitorDelivery;
using wendl::BabyMonitorEnd;
using wendl::BabyMonitorRole;
using wendl::BabyMonitorStage;

namespace {

using namespace std::chrono_literals;

// A ceiling in real milliseconds, not a delay: the waits below return as soon as their condition
// holds, so a passing run seldom comes near it. It also bounds the sox run in fedLevel().
constexpr int kWaitMs = 120'000;

// The per-node parts the lab does not supply, at the same index as the node. Member order matters:
// channels come first because the runner and the indicators are built over them, and reverse
// destruction then takes those two down before the channels.
struct Device {
    platform::InProcessPlatformChannels channels;
    std::unique_ptr<FakeLocalMediaRunner> runner;
    std::unique_ptr<LocalMediaIndicators> indicators;
    std::shared_ptr<RecordingNotificationFacility> facility = std::make_shared<RecordingNotificationFacility>();
    std::unique_ptr<platform::GstMediaEngine> engine;
    // Filled by the track callback in install(). The tests read it only to learn whether audio has
    // arrived at that side.
    std::vector<platform::LocalAudioTrack> tracks;
};

// The indicator texts handed to both roles by install().
BabyMonitorIndicatorCopy audioOnlyCopy()
{
    return {.title = QStringLiteral("Baby monitor"),
            .microphoneActive = QStringLiteral("Microphone active"),
            .listeningActive = QStringLiteral("Listening active"),
            .stopLabel = QStringLiteral("Stop"),
            .stoppingLabel = QStringLiteral("Stopping…"),
            .recordingLabel = QStringLiteral("Recording in progress"),
            .cameraActive = QString()};
}

// Fixture for both suites. Node b is always the monitor and node a the listener. The two sound
// servers live as long as the suite, while nodes, engines and feeds are made anew for each test,
// so a test must not leave a feed running for the next one.
class BabyMonitorLive : public MeshLab {
public:
    // The listener's server is made last: the process and its recorder talk to it by default.
    static void SetUpTestSuite()
    {
        monitorServer = new wendl::test::PrivateAudioServer;
        listenerServer = new wendl::test::PrivateAudioServer;
    }
    static void TearDownTestSuite()
    {
        delete listenerServer;
        delete monitorServer;
        // The derived noise suite inherits these static functions and the same two pointers, so it
        // makes its own pair of servers after this suite has dropped its own.
        listenerServer = monitorServer = nullptr;
    }

    void SetUp() override
    {
        // A server that failed to start ends the set-up here with its own message, rather than as
        // an unexplained timeout later.
        for (const wendl::test::PrivateAudioServer *server : {monitorServer, listenerServer})
            ASSERT_TRUE(server->failure().isEmpty()) << server->failure().toStdString();
        // This and the recorder factory below are set before add() makes the nodes. The link
        // between the nodes is the one SetUp makes explicitly further down.
        lanDiscovery = false;
        // Only the hub route needs a real recorder here: over the LAN the engine's own pulsesrc
        // captures the sound. This one opens the process's default server, which is
        // listenerServer.
        if (overHub())
            audioRecorder = [] { return createSystemAudioRecorder(); };
        for (int n = 0; n < 2; ++n) {
            TestNode &at = add();
            EXPECT_EQ(finish(at.policy().agree()), std::nullopt);
            // The birth date is counted back from the gate's own idea of today, so the user is
            // thirty whatever date the lab's clock shows.
            EXPECT_EQ(finish(at.ageGate().submit(at.ageGate().today().addYears(-30))), std::nullopt);
            Device &device = devices[n];
            device.runner = std::make_unique<FakeLocalMediaRunner>(device.channels, clock);
            device.indicators = std::make_unique<LocalMediaIndicators>(device.channels, true);
            device.indicators->initialize();
            // The registry only borrows the indicators; the Device keeps ownership, and
            // indicatorFree() reads the same object.
            at.services().add<LocalMediaIndicators>(unowned(*device.indicators));
            // A real controller over a recording facility. The lambda holds its own shared pointer
            // to the facility, so what the controller shows or cancels lands in the lists that the
            // tests count.
            at.services().add(std::make_shared<NotificationController>(NotificationController::Collaborators{
                registryNotificationEnvironment(at.services()), nullptr, time,
                [facility = device.facility] { return facility; }, Logger(QStringLiteral("Notifications"), false)}));
        }
        // b monitors from its own server's microphone; a plays to the default server.
        devices[b].engine = std::make_unique<platform::GstMediaEngine>(platform::GstMediaSources{
            .audio = QStringLiteral("pulsesrc server=%1 device=vmic").arg(monitorServer->address()),
            .video = QStringLiteral("videotestsrc is-live=true"),
            .localAddresses = {QStringLiteral("127.0.0.1")}});
        // No audio or video source is given, as this side only plays.
        devices[a].engine = std::make_unique<platform::GstMediaEngine>(
            platform::GstMediaSources{.localAddresses = {QStringLiteral("127.0.0.1")}});
        // Pairing comes before the ids and fingerprints are read, because the lookups below need
        // each node to hold the other as a contact.
        if (overHub()) {
            hubLink(a, b);
            ASSERT_TRUE(meshPair(b, a));
        } else {
            ASSERT_TRUE(lanPair(b, a));
        }
        ids[a] = node(a).contactIdOfSelf();
        ids[b] = node(b).contactIdOfSelf();
        // Each side's already known fingerprint for the other is put back as a verified one, so
        // both contacts count as verified before any session is installed.
        restoreVerifiedFingerprint(node(a).contacts(), ids[b], node(a).contacts().knownFingerprint(ids[b]));
        restoreVerifiedFingerprint(node(b).contacts(), ids[a], node(b).contacts().knownFingerprint(ids[a]));
        // Only the LAN suite gets the tone, on the monitor's server. The 440 is the frequency the
        // first test expects to hear back. The noise suite leaves tone empty, so fedLevel() has no
        // meaning there.
        if (!overHub()) {
            tone = monitorServer->makeTone(QStringLiteral("tone.wav"), 600, 440);
            ASSERT_FALSE(tone.isEmpty()) << "sox could not make the tone";
            ASSERT_TRUE(monitorServer->startFeed(tone));
        }
    }
    // Selects the recorder, the link and the feed in SetUp. A virtual call works there because
    // gtest runs SetUp after the whole object is constructed.
    virtual bool overHub() const { return false; }

    void TearDown() override
    {
        // The runtimes go first, and each removal is awaited: they were given the engines by
        // reference, and the engines are destroyed with the fixture right after this. The check
        // covers a test that failed before it installed one or both sides.
        for (int n = 0; n < 2; ++n) {
            if (node(n).services().contains<BabyMonitorRuntime>())
                wendl::test::run(node(n).services().remove<BabyMonitorRuntime>());
        }
        monitorServer->stopFeed();
        listenerServer->stopFeed();
        // Lets work still queued by the removal run out while the nodes and devices exist.
        wendl::test::settle();
    }

    // Installs one side of the session. The peer is the other index, so at 1 gives ids[0]. The
    // monitor passes no code and starts a new session; the listener passes the code that names it.
    // The track callback ignores the check it is handed and simply stores the track.
    QCoro::Task<std::shared_ptr<BabyMonitorRuntime>> install(int at, BabyMonitorRole role,
                                                            std::optional<wendl::BabyMonitorQr> code = std::nullopt)
    {
        return installBabyMonitorFeature(
            node(at).services(), audioOnlyCopy(), []() -> QCoro::Task<> { co_return; }, [] { return true; },
            std::move(code),
            [this, at](const platform::LocalAudioTrack &track, BabyMonitorCheck) { devices[at].tracks.push_back(track); },
            ids[1 - at], role, *devices[at].engine, time);
    }

    // The monitor granted to the listener, both prepared.
    std::pair<std::shared_ptr<BabyMonitorRuntime>, std::shared_ptr<BabyMonitorRuntime>> granted()
    {
        // The monitor has to come first: its session id goes into the code that the listener is
        // installed with.
        const std::shared_ptr<BabyMonitorRuntime> monitor = wendl::test::run(install(b, BabyMonitorRole::monitor));
        // The empty pair makes the caller's ASSERT on both pointers fail. This function returns a
        // value, so it cannot use ASSERT itself; its other checks are EXPECTs, which is why the
        // tests ask HasFailure() before they go on.
        if (!monitor)
            return {};
        const QString session = monitor->controller()->control().session();
        const std::shared_ptr<BabyMonitorRuntime> listener = wendl::test::run(install(
            a, BabyMonitorRole::listener, wendl::BabyMonitorQr(node(b).service().publicDiscoveryId(), session)));
        EXPECT_EQ(listener->controller()->control().session(), session) << "the invitation's id is the session's";
        // The order follows the handshake: the listener prepares and then asks, the request
        // crosses to the monitor and shows up there as a grant, and only then does the monitor
        // prepare.
        EXPECT_EQ(value(listener->prepareListening()), true);
        EXPECT_TRUE(settled(listener->controller()->requestListeningLocally()));
        EXPECT_TRUE(workUntil([&] { return monitor->controller()->grant() != nullptr; }, kWaitMs));
        EXPECT_EQ(value(monitor->prepareMonitoring()), true);
        return {monitor, listener};
    }
    // Counts every showing of a toast id since the start of the test. Cancelling is recorded in a
    // separate list and does not lower the count, so a value of 1 after a cancel means shown once,
    // not still visible.
    int shown(int at, int id) const
    {
        const std::vector<NotificationToast> &toasts = devices[at].facility->shown;
        return int(std::count_if(toasts.begin(), toasts.end(), [id](const NotificationToast &t) { return t.id == id; }));
    }
    // Real time passing while the lab's clock stands still.
    void waitReal(int ms)
    {
        QElapsedTimer passed;
        passed.start();
        ASSERT_TRUE(workUntil([&] { return passed.elapsed() >= ms; }, kWaitMs));
    }

    // The future's value once it settles; the media work runs in real time, the lab's clock
    // standing still.
    template<typename T>
    std::optional<T> value(wendl::Future<T> future)
    {
        // A timeout gives nullopt without a failure of its own, while an error also records its
        // text. Callers compare the result with true, so a timeout, an error and a plain false all
        // fail the check.
        if (!workUntil([&] { return future.isReady(); }, kWaitMs))
            return std::nullopt;
        if (future.hasError()) {
            ADD_FAILURE() << wendl::test::errorText(future.error()).toStdString();
            return std::nullopt;
        }
        return future.result();
    }

    bool settled(wendl::Future<void> future)
    {
        // The error is asked for only once the future is ready; a timeout and an error both come
        // back as false.
        return workUntil([&] { return future.isReady(); }, kWaitMs) && !future.hasError();
    }

    // The clients' record streams on the monitor's server (the remap of "vmic" left out).
    static QStringList monitorRecordStreams()
    {
        QByteArray listed;
        monitorServer->runTool(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"),
                                                         QStringLiteral("source-outputs")},
                               &listed);
        return QString::fromUtf8(listed).split(u'\n', Qt::SkipEmptyParts).filter(QStringLiteral("protocol-native"));
    }

    // The fed tone's RMS level in dBFS, read as the recorder's level is.
    double fedLevel() const
    {
        QProcess sox;
        // The stat effect prints its figures to standard error, hence the stream read below.
        sox.start(QStringLiteral("sox"), {tone, QStringLiteral("-n"), QStringLiteral("stat")});
        sox.waitForFinished(kWaitMs);
        const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("RMS\\s+amplitude:\\s*([0-9.eE+-]+)"))
                                                  .match(QString::fromUtf8(sox.readAllStandardError()));
        const double rms = match.hasMatch() ? match.captured(1).toDouble() : 0;
        // Amplitude to decibels relative to full scale: 0.5 gives about -6 and 0.1 gives -20. With
        // no match or a zero level the result is minus infinity, so a comparison against it fails
        // instead of passing by chance.
        return rms > 0 ? 20 * std::log10(rms) : -HUGE_VAL;
    }

    bool indicatorFree(int at) const { return !devices[at].indicators->current(); }

    static wendl::test::PrivateAudioServer *monitorServer;
    static wendl::test::PrivateAudioServer *listenerServer;
    Device devices[2];
    QString ids[2];
    QString tone;
    wendl::test::TempDir dir;
};

wendl::test::PrivateAudioServer *BabyMonitorLive::monitorServer = nullptr;
wendl::test::PrivateAudioServer *BabyMonitorLive::listenerServer = nullptr;

TEST_F(BabyMonitorLive, TheMonitorsToneIsHeardAtTheListenerUntilTheMonitorStops)
{
    const auto sides = granted();
    const std::shared_ptr<BabyMonitorRuntime> monitor = sides.first;
    const std::shared_ptr<BabyMonitorRuntime> listener = sides.second;
    ASSERT_TRUE(monitor && listener);
    // Stops here if a step inside granted() failed, since the waits below would otherwise run to
    // their limit.
    ASSERT_FALSE(HasFailure());
    // Granted but not started: nothing records at the monitor and nothing reaches the listener.
    EXPECT_TRUE(monitorRecordStreams().isEmpty());
    EXPECT_TRUE(devices[a].tracks.empty());

    ASSERT_EQ(value(monitor->controller()->startMonitoringLocally()), true);
    ASSERT_TRUE(workUntil(
        [&] {
            return monitor->controller()->control().stage() == BabyMonitorStage::active
                   && listener->controller()->control().stage() == BabyMonitorStage::active;
        },
        kWaitMs));
    EXPECT_EQ(listener->controller()->control().delivery(), BabyMonitorDelivery::liveAudio);
    EXPECT_EQ(monitor->controller()->control().delivery(), BabyMonitorDelivery::liveAudio);
    // A blank camera text: neither side announced video to the other.
    for (const std::shared_ptr<BabyMonitorRuntime> &side : {monitor, listener}) {
        const std::optional<std::int64_t> announced = side->controller()->control().remoteCapabilities();
        ASSERT_TRUE(announced);
        // Tests the single bit worth 16: an announced 7 would pass, while 23, which is 16 + 7,
        // would fail.
        EXPECT_EQ(*announced & 16, 0);
    }
    // Both waits come before the recording starts, so that it does not open with a stretch of
    // silence that would pull the measured level down.
    ASSERT_TRUE(workUntil([&] { return !devices[a].tracks.empty(); }, kWaitMs)) << "the listener gets the track";
    EXPECT_TRUE(workUntil([] { return !monitorRecordStreams().isEmpty(); }, kWaitMs)) << "the monitor records";

    // Three seconds of what the listener plays, in real time while the lab's clock stands still.
    wendl::test::AudioOutputMonitor heard(*listenerServer, dir.file(QStringLiteral("heard.wav")), kWaitMs);
    waitReal(3000);
    // The recording is ended before its frequency and level are read.
    const QString stats = heard.stop();
    // 22 Hz is 5 percent of 440, so 418 to 462 passes. The level below may differ by 6 dB, about a
    // factor of two in amplitude.
    EXPECT_NEAR(heard.peakFrequency(), 440.0, 22.0) << stats.toStdString();
    EXPECT_NEAR(heard.rmsDbfs(), fedLevel(), 6.0) << stats.toStdString();

    wendl::test::run(monitor->stop());
    ASSERT_TRUE(workUntil([&] { return listener->controller()->control().stage() == BabyMonitorStage::closed; }, kWaitMs));
    EXPECT_EQ(listener->controller()->control().end(), BabyMonitorEnd::remote);
    ASSERT_TRUE(workUntil([&] { return monitor->controller()->released() && listener->controller()->released(); }, kWaitMs));
    EXPECT_TRUE(workUntil([&] { return indicatorFree(a) && indicatorFree(b); }, kWaitMs));
    // The first check of this list found it empty and the second found it filled, so empty again
    // shows that the capture was really closed.
    EXPECT_TRUE(workUntil([] { return monitorRecordStreams().isEmpty(); }, kWaitMs)) << "the monitor's capture ends";
    for (const BabyMonitorAlarm alarm : {BabyMonitorAlarm::noise, BabyMonitorAlarm::linkLost,
                                         BabyMonitorAlarm::lowBattery, BabyMonitorAlarm::criticalBattery})
        EXPECT_FALSE(listener->alarmRaised(alarm));
    EXPECT_TRUE(devices[a].facility->shown.empty()) << "no alarm on a clean stop";
}

TEST_F(BabyMonitorLive, ALostLinkRaisesTheLinkAlarmThatStaysUntilThePagesStop)
{
    const auto sides = granted();
    const std::shared_ptr<BabyMonitorRuntime> monitor = sides.first;
    const std::shared_ptr<BabyMonitorRuntime> listener = sides.second;
    ASSERT_TRUE(monitor && listener);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(value(monitor->controller()->startMonitoringLocally()), true);
    ASSERT_TRUE(workUntil([&] { return listener->controller()->control().stage() == BabyMonitorStage::active; },
                          kWaitMs));
    ASSERT_TRUE(workUntil([&] { return !devices[a].tracks.empty(); }, kWaitMs));
    EXPECT_EQ(shown(a, 891), 0);

    // The LAN session goes and no mesh path is left between them.
    for (int at : {a, b}) {
        // Sessions are closed on both nodes, so neither end keeps one open that the other could
        // still use. Empty slots in the list are skipped.
        for (const auto &open : TransportServiceTestAccess::localSessions(node(at).service()).sessions()) {
            if (open)
                open->close();
        }
    }
    // The loss is noticed by the passing of the lab's time, so this uses runUntil with a lab
    // duration; workUntil would leave that clock standing.
    ASSERT_TRUE(runUntil([&] { return listener->controller()->control().stage() == BabyMonitorStage::closed; }, 120s));
    const std::optional<BabyMonitorEnd> end = listener->controller()->control().end();
    // Either end is accepted, as it depends on which the listener notices first, the missing route
    // or the expiry. The fallback value only serves the failure message when there is no end at
    // all.
    EXPECT_TRUE(end == BabyMonitorEnd::expired || end == BabyMonitorEnd::routeLost) << int(end.value_or(BabyMonitorEnd::local));
    ASSERT_TRUE(workUntil([&] { return shown(a, 891) == 1; }, kWaitMs));
    EXPECT_EQ(devices[a].facility->shown.back().body, QStringLiteral("Connection lost. Check the other phone now."));
    // The session's own stop leaves it up; the page's stop takes it down.
    ASSERT_TRUE(workUntil([&] { return listener->controller()->released(); }, kWaitMs));
    // Gives a wrongly scheduled cancel time to happen before the checks that there was none.
    pump(10s);
    EXPECT_TRUE(listener->alarmRaised(BabyMonitorAlarm::linkLost));
    // Counts cancels rather than asking whether there was one, so a repeated cancel would show up
    // too.
    const auto cancelled891 = [&] {
        const std::vector<int> &cancelled = devices[a].facility->cancelled;
        return std::count(cancelled.begin(), cancelled.end(), 891);
    };
    EXPECT_EQ(cancelled891(), 0);
    wendl::test::run(listener->stop());
    EXPECT_FALSE(listener->alarmRaised(BabyMonitorAlarm::linkLost));
    EXPECT_TRUE(workUntil([&] { return cancelled891() == 1; }, kWaitMs));
    // Still one showing in total: taking the alarm down did not raise it again.
    EXPECT_EQ(shown(a, 891), 1);
}

// The same fixture with the nodes linked through the hub, which changes the recorder, the pairing
// and the feed in SetUp.
class BabyMonitorNoiseAlerts : public BabyMonitorLive {
public:
    bool overHub() const override { return true; }
};

TEST_F(BabyMonitorNoiseAlerts, ABurstAfterTheCalibratedSilenceRaisesOneAlarmUntilAcknowledged)
{
    const auto sides = granted();
    const std::shared_ptr<BabyMonitorRuntime> monitor = sides.first;
    const std::shared_ptr<BabyMonitorRuntime> listener = sides.second;
    ASSERT_TRUE(monitor && listener);
    ASSERT_FALSE(HasFailure());
    // A precondition of the whole test: with a LAN route the session would deliver live audio, as
    // in the first suite, and not noise alerts.
    ASSERT_FALSE(listener->controller()->port().localRoute()) << "no LAN session between them";
    // Counts noise signals as they reach the listener's node, apart from the alarms raised from
    // them. That lets the test tell a second signal without an alarm from no signal at all. The
    // context is declared after the counter, so it is destroyed first.
    int noises = 0;
    QObject context;
    node(a).service()
        .babyMonitorPort(ids[b], listener->controller()->control().session())
        .listen(&context, [&noises](const wendl::BabyMonitorSignal &signal) {
            noises += signal.method() == wendl::BabyMonitorMethod::noise;
        });
    // Both feeds go to listenerServer although b is the monitor: over the hub its recorder reads
    // the default server.
    const QString silence = listenerServer->makeBurst(600, 0.1, 440, -90);
    const QString burst = listenerServer->makeBurst(0.5, 1.0, 440, -6);
    ASSERT_FALSE(silence.isEmpty() || burst.isEmpty()) << "sox could not make the feeds";
    // The silence plays before monitoring starts, so that the calibration measures it.
    ASSERT_TRUE(listenerServer->startFeed(silence));

    ASSERT_EQ(value(monitor->controller()->startMonitoringLocally()), true);
    // Unlike on the LAN route, starting does not make the session active at once; it waits here
    // until a calibration has been finished and confirmed.
    ASSERT_TRUE(workUntil([&] { return monitor->controller()->awaitingNoiseCalibration(); }, kWaitMs));
    EXPECT_EQ(monitor->controller()->control().delivery(), BabyMonitorDelivery::noiseAlerts);
    // The page's calibration: two seconds of the silence.
    monitor->input()->noise()->beginCalibration();
    waitReal(2000);
    // Finishing takes the measurement and confirming lets the session go on, in that order; both
    // sides become active only after that.
    ASSERT_TRUE(monitor->input()->noise()->finishCalibration());
    ASSERT_TRUE(monitor->controller()->confirmNoiseCalibration());
    ASSERT_TRUE(workUntil(
        [&] {
            return monitor->controller()->control().stage() == BabyMonitorStage::active
                   && listener->controller()->control().stage() == BabyMonitorStage::active;
        },
        kWaitMs));
    EXPECT_EQ(listener->controller()->control().delivery(), BabyMonitorDelivery::noiseAlerts);

    // More silence raises nothing.
    waitReal(2000);
    EXPECT_EQ(noises, 0);
    EXPECT_FALSE(listener->noiseAlarm());

    // The count is the total expected since the start of the test, not an increase: the third
    // burst passes 3. Signals are awaited in real time because the sound is.
    const auto burstHeard = [&](int count) {
        EXPECT_TRUE(listenerServer->startFeed(burst));
        return workUntil([&] { return noises >= count; }, kWaitMs);
    };
    ASSERT_TRUE(burstHeard(1));
    ASSERT_TRUE(workUntil([&] { return shown(a, 890) == 1; }, kWaitMs));
    EXPECT_TRUE(listener->noiseAlarm());
    // Past the detector's cooldown, another burst: a second signal, no second alarm.
    pump(6s);
    ASSERT_TRUE(burstHeard(2));
    // The signal has already been counted, so this leaves time for a wrong second toast to appear
    // before the count is checked.
    waitReal(500);
    EXPECT_EQ(shown(a, 890), 1);

    listener->acknowledgeNoise();
    EXPECT_FALSE(listener->noiseAlarm());
    // The cooldown has to pass again, or the third burst would send no signal whether or not the
    // alarm was acknowledged.
    pump(6s);
    ASSERT_TRUE(burstHeard(3));
    EXPECT_TRUE(workUntil([&] { return shown(a, 890) == 2; }, kWaitMs)) << "raised again once acknowledged";
    EXPECT_EQ(shown(b, 890), 0) << "the monitor raises no alarm of its own";
}

} // namespace

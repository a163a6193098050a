// The listener records a live session between two whole nodes over a LAN session on loopback,
// through every layer: the listener's page and runtime, the consent handshake with the monitor,
// the tray marks of both runners, the store and the native recorder on real GStreamer engines.
// The monitor's engine records the "vmic" of a sound server of its own, fed a tone, and sends
// pictures of videotestsrc; the listener plays into another server.
#include "app/graph/baby_monitor_feature.h"
#include "app/graph/baby_monitor_page_ports.h"
#include "app/graph/monitor_recording_feature.h"
#include "app/notifications/notification_controller.h"
#include "app/notifications/notification_environment.h"
#include "controller/baby_monitor_runtime.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "platform/local_media_indicators.h"
#include "platform/media/gst_media_engine.h"
#include "platform/media/local_audio_peer.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/core/logging_service.h"
#include "service/monitor/monitor_recording_session.h"
#include "testing/contact_fingerprints.h"
#include "testing/fake_foreground_probe.h"
#include "testing/fake_local_media_runner.h"
#include "testing/recording_notification_facility.h"
#include "view/pages/monitor/baby_monitor_page.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "l10n/generated/app_localizations.h"
#include "monitor/baby_monitor_recording_handshake.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/private_audio_server.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::BabyMonitorRole;
using wendl::BabyMonitorStage;

namespace {

// Two minutes, as the upper limit of a wait. The waits end as soon as their condition holds, so a
// generous limit costs time only when something fails, and a loaded machine still gets through.
constexpr int kWaitMs = 120'000;

// One node's platform side. The facility and the probe are shared pointers because callbacks
// handed to the node's services hold copies of them, and the engine is one because the page's
// ports take it as well.
struct Device {
    std::shared_ptr<platform::InProcessPlatformChannels> channels =
        std::make_shared<platform::InProcessPlatformChannels>();
    std::unique_ptr<FakeLocalMediaRunner> runner;
    std::unique_ptr<LocalMediaIndicators> indicators;
    std::shared_ptr<RecordingNotificationFacility> facility = std::make_shared<RecordingNotificationFacility>();
    std::shared_ptr<platform::GstMediaEngine> engine;
    std::shared_ptr<platform::FakeForegroundProbe> probe = std::make_shared<platform::FakeForegroundProbe>();
};

BabyMonitorIndicatorCopy englishCopy()
{
    return {.title = QStringLiteral("Baby monitor"),
            .microphoneActive = QStringLiteral("Microphone active"),
            .listeningActive = QStringLiteral("Listening active"),
            .stopLabel = QStringLiteral("Stop"),
            .stoppingLabel = QStringLiteral("Stopping…"),
            .recordingLabel = QStringLiteral("Recording in progress"),
            .cameraActive = QStringLiteral("Camera and microphone on")};
}

// The media files below the recordings' folder of this process, owner and lock files left out.
QStringList recordedFiles()
{
    // A folder that does not exist yet yields an empty list. Hidden files are included, so a
    // partly written file under a dotted name would be noticed too.
    QStringList found;
    QDirIterator it(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/WendloperRecordings"),
                    QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.endsWith(QStringLiteral(".owner")) && !path.endsWith(QStringLiteral(".lock")))
            found << path;
    }
    return found;
}

// Runs a tool and returns its standard output. A tool that cannot be started or does not finish in
// time gives an empty string, and the exit code is not looked at, so callers judge by what the
// output contains.
QString readTool(const QString &program, const QStringList &arguments)
{
    QProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForFinished(kWaitMs))
        return {};
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// The streams ffprobe reads, as "codec (facts)" in stream order, and its duration in seconds.
std::pair<QStringList, double> probed(const QString &path)
{
    // Output that is not JSON parses to an empty object, and the result is then no streams and a
    // duration of 0, which the checks on the streams reject.
    const QJsonObject probe =
        QJsonDocument::fromJson(readTool(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"),
                                                                     QStringLiteral("-show_streams"),
                                                                     QStringLiteral("-show_format"),
                                                                     QStringLiteral("-of"), QStringLiteral("json"), path})
                                    .toUtf8())
            .object();
    QStringList streams;
    for (const QJsonValue &value : probe.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        // A stream that is not sound is described by its picture size. Sound at 44100 Hz with one
        // channel becomes "aac (44100 Hz, 1 channel)", and a picture stream becomes "h264
        // (640x480)". ffprobe writes the sample rate as a JSON string but channels, width and
        // height as numbers, hence toString for the one and toInt for the others.
        streams << (stream.value(QStringLiteral("codec_type")) == QLatin1String("audio")
                        ? QStringLiteral("%1 (%2 Hz, %3 channel)")
                              .arg(stream.value(QStringLiteral("codec_name")).toString(),
                                   stream.value(QStringLiteral("sample_rate")).toString())
                              .arg(stream.value(QStringLiteral("channels")).toInt())
                        : QStringLiteral("%1 (%2x%3)")
                              .arg(stream.value(QStringLiteral("codec_name")).toString())
                              .arg(stream.value(QStringLiteral("width")).toInt())
                              .arg(stream.value(QStringLiteral("height")).toInt()));
    }
    // ffprobe also writes the duration as a string, so it is converted here; a missing one becomes
    // 0.
    return {streams, probe.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString().toDouble()};
}

// Two whole nodes with real engines, where b monitors and a listens. SetUp prepares everything up
// to the pairing and the tone, live() brings both sides to an active session, and recordAndCheck()
// does the recording on top of that. The page lives in the fixture, so TearDown can close it even
// when a test stops halfway.
class BabyMonitorRecordingLive : public MeshLab {
public:
    // The listener's server is made last: the process talks to it by default.
    static void SetUpTestSuite()
    {
        monitorServer = new wendl::test::PrivateAudioServer;
        listenerServer = new wendl::test::PrivateAudioServer;
    }
    static void TearDownTestSuite()
    {
        delete listenerServer;
        delete monitorServer;
        listenerServer = monitorServer = nullptr;
    }

    void SetUp() override
    {
        // A server that did not come up ends SetUp here with its own message, before a node or an
        // engine depends on it.
        for (const wendl::test::PrivateAudioServer *server : {monitorServer, listenerServer})
            ASSERT_TRUE(server->failure().isEmpty()) << server->failure().toStdString();
        lanDiscovery = false;
        for (int n = 0; n < 2; ++n) {
            TestNode &at = add();
            EXPECT_EQ(finish(at.policy().agree()), std::nullopt);
            EXPECT_EQ(finish(at.ageGate().submit(at.ageGate().today().addYears(-30))), std::nullopt);
            Device &device = devices[n];
            device.runner = std::make_unique<FakeLocalMediaRunner>(*device.channels, clock);
            device.indicators = std::make_unique<LocalMediaIndicators>(*device.channels, true);
            device.indicators->initialize();
            AppServices &services = at.services();
            services.add<LocalMediaIndicators>(unowned(*device.indicators));
            // The lambda keeps its own reference to the facility, so the controller can ask for it
            // for as long as the node's services live, independently of the fixture's Device.
            services.add(std::make_shared<NotificationController>(NotificationController::Collaborators{
                registryNotificationEnvironment(services), nullptr, time,
                [facility = device.facility] { return facility; }, Logger(QStringLiteral("Notifications"), false)}));
            // What the program's graph registers: the store, and the native recorder under the tray's mark.
            addMonitorRecordingStorage(services, device.channels, device.runner->recordingPermission(), logging);
            // The node comes with a foreground gate already, which has to be gone before another
            // is registered under the same type. The probe is set to focused first, so the new
            // gate finds that state when it is built.
            ASSERT_EQ(finish(services.remove<ForegroundGate>()), std::nullopt);
            device.probe->focused = true;
            // The gate refers to the probe without owning it. The deleter therefore captures the
            // shared pointer, which keeps the probe alive until the gate has been deleted,
            // whichever of the registry and the Device goes first.
            services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*device.probe, at.application, time),
                                                         [probe = device.probe](ForegroundGate *gate) { delete gate; }));
            at.application.setResumed(true);
        }
        // b monitors from its own server's microphone and sends test pictures; a listens.
        devices[b].engine = std::make_shared<platform::GstMediaEngine>(platform::GstMediaSources{
            .audio = QStringLiteral("pulsesrc server=%1 device=vmic").arg(monitorServer->address()),
            .video = QStringLiteral("videotestsrc is-live=true"),
            .localAddresses = {QStringLiteral("127.0.0.1")}});
        // The listener's engine names no source of its own for sound or pictures. Both engines are
        // given the loopback address, so the media between them stays on this machine.
        devices[a].engine = std::make_shared<platform::GstMediaEngine>(
            platform::GstMediaSources{.localAddresses = {QStringLiteral("127.0.0.1")}});
        // Only a opens a page, so only a needs the page's ports; b's runtime is installed directly
        // in live().
        addBabyMonitorPagePorts(node(a).services(), devices[a].engine);
        ASSERT_TRUE(lanPair(b, a));
        ids[a] = node(a).contactIdOfSelf();
        ids[b] = node(b).contactIdOfSelf();
        restoreVerifiedFingerprint(node(a).contacts(), ids[b], node(a).contacts().knownFingerprint(ids[b]));
        restoreVerifiedFingerprint(node(b).contacts(), ids[a], node(b).contacts().knownFingerprint(ids[a]));
        const QString tone = monitorServer->makeTone(QStringLiteral("tone.wav"), 600, 440);
        ASSERT_FALSE(tone.isEmpty()) << "sox could not make the tone";
        // The feed runs before any session starts, so the monitor's microphone carries sound from
        // the beginning of the recording.
        ASSERT_TRUE(monitorServer->startFeed(tone));
        // Files left by an earlier test would count as written before consent and would break the
        // check for exactly one file, so the folder is emptied first.
        for (const QString &file : recordedFiles())
            QFile::remove(file);
    }

    void TearDown() override
    {
        // dispose() starts the removal of the listener's runtime but does not wait for it. The
        // page object is kept until the registry no longer holds the runtime, and only then
        // destroyed.
        if (page) {
            page->dispose();
            ASSERT_TRUE(workUntil([&] { return !node(a).services().contains<BabyMonitorRuntime>(); }, kWaitMs));
            page.reset();
        }
        // This catches the monitor's runtime, which no page closes, and a runtime of the listener
        // that was left without a page.
        for (int n = 0; n < 2; ++n) {
            if (node(n).services().contains<BabyMonitorRuntime>())
                wendl::test::run(node(n).services().remove<BabyMonitorRuntime>());
        }
        monitorServer->stopFeed();
        wendl::test::settle();
    }

    // Waits for a future and hands over its result. Both a timeout and an error give nullopt, but
    // only the error is reported here with its text; a timeout shows in the caller, where nullopt
    // is not equal to the expected value. A T that is itself optional comes back nested.
    template<typename T>
    std::optional<T> value(wendl::Future<T> future)
    {
        if (!workUntil([&] { return future.isReady(); }, kWaitMs))
            return std::nullopt;
        if (future.hasError()) {
            ADD_FAILURE() << wendl::test::errorText(future.error()).toStdString();
            return std::nullopt;
        }
        return future.result();
    }

    // Real time passing while the lab's clock stands still.
    void waitReal(int ms)
    {
        // The time passes inside workUntil instead of a sleep, so queued work is still handled
        // meanwhile. The span asked for has to stay below kWaitMs, or the assertion fails.
        QElapsedTimer passed;
        passed.start();
        ASSERT_TRUE(workUntil([&] { return passed.elapsed() >= ms; }, kWaitMs));
    }

    // b monitors, a listens on its page; both live, a receiving b's pictures.
    std::pair<std::shared_ptr<BabyMonitorRuntime>, std::shared_ptr<BabyMonitorRuntime>> live()
    {
        // The monitor is installed first, because the listener's code needs its discovery id and
        // session. If either runtime is missing, the pair returned is empty and the caller has to
        // test both pointers.
        const std::shared_ptr<BabyMonitorRuntime> monitor = wendl::test::run(installBabyMonitorFeature(
            node(b).services(), englishCopy(), []() -> QCoro::Task<> { co_return; }, [] { return true; }, std::nullopt,
            [](const platform::LocalAudioTrack &, BabyMonitorCheck) {}, ids[a], BabyMonitorRole::monitor,
            *devices[b].engine, time));
        if (!monitor)
            return {};
        // The listener goes through its real page, and its runtime is fetched from there after the
        // preparation instead of being installed by hand.
        page = std::make_unique<BabyMonitorPage>();
        page->attach(node(a).services(), ids[b], QStringLiteral("Peer"), lookupAppLocalizations(u"en"),
                     QStringLiteral("en"));
        const wendl::BabyMonitorQr code(node(b).service().publicDiscoveryId(), monitor->controller()->control().session());
        wendl::test::run(page->_prepare(BabyMonitorRole::listener, code));
        const std::shared_ptr<BabyMonitorRuntime> listener = page->runtime();
        // On failure the message holds the page's error as a number, or -1 when the page has none.
        EXPECT_TRUE(listener) << (page->pageError() ? int(*page->pageError()) : -1);
        if (!listener)
            return {};
        // The monitor must have granted the listener before pictures are chosen and monitoring is
        // prepared and started; the steps below rely on this order.
        EXPECT_TRUE(workUntil([&] { return monitor->controller()->grant() != nullptr; }, kWaitMs));
        EXPECT_TRUE(monitor->chooseVideo(true)) << "the monitor sends pictures";
        EXPECT_EQ(value(monitor->prepareMonitoring()), true);
        EXPECT_EQ(value(monitor->controller()->startMonitoringLocally()), true);
        // Starting on the monitor's side is not enough: the listener learns of it over the
        // connection, so the wait is for both stages.
        EXPECT_TRUE(workUntil(
            [&] {
                return monitor->controller()->control().stage() == BabyMonitorStage::active
                       && listener->controller()->control().stage() == BabyMonitorStage::active;
            },
            kWaitMs));
        EXPECT_TRUE(listener->showVideo(true));
        EXPECT_TRUE(workUntil(
            [&] {
                // The peer can still be null while the connection forms, so it is tested first.
                // Besides the received pictures the wait asks for a target to record them from, so
                // that a recording with video can begin straight away.
                const std::shared_ptr<platform::LocalAudioPeer> peer = listener->controller()->listenerPeer();
                return peer && peer->receivedVideo() && peer->videoRecordingTarget();
            },
            kWaitMs))
            << "the listener receives the pictures";
        return {monitor, listener};
    }

    // Returns void because the ASSERT macros require it. A failed ASSERT leaves only this helper,
    // which is enough here, as the tests do nothing after calling it.
    void recordAndCheck(MonitorRecordingKind kind);

    // Static, so one pair of servers serves the whole suite; the tone is started and stopped for
    // each test.
    static wendl::test::PrivateAudioServer *monitorServer;
    static wendl::test::PrivateAudioServer *listenerServer;
    LoggingService logging{false};
    Device devices[2];
    QString ids[2];
    std::unique_ptr<BabyMonitorPage> page;
};

wendl::test::PrivateAudioServer *BabyMonitorRecordingLive::monitorServer = nullptr;
wendl::test::PrivateAudioServer *BabyMonitorRecordingLive::listenerServer = nullptr;

// Records about three seconds of `kind` from the listener's page, checking each layer on the way.
void BabyMonitorRecordingLive::recordAndCheck(MonitorRecordingKind kind)
{
    const bool video = kind == MonitorRecordingKind::audioVideo;
    const auto sides = live();
    const std::shared_ptr<BabyMonitorRuntime> monitor = sides.first;
    const std::shared_ptr<BabyMonitorRuntime> listener = sides.second;
    ASSERT_TRUE(monitor && listener);
    // The EXPECT checks in live() let it run on to its return, so a failure noted there is turned
    // into a stop here, before the recording adds errors that merely follow from it.
    ASSERT_FALSE(HasFailure());
    const std::shared_ptr<MonitorRecordingSession> recording = listener->recordingSession();
    ASSERT_TRUE(recording);
    // The session is asked before the start, so a kind that is unavailable shows up here and not
    // as a failed start.
    ASSERT_TRUE(recording->canStartKind(kind));

    // The file begins between the ask and its answer, which on a loaded machine can be a second
    // apart, and a file of sound and pictures only once both tracks reached the recorder, which
    // can lag each other by a second or more: its length is held below the time from the ask to
    // the stop's end, and above the time from the answer to the stop less that lag.
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    // Nothing is written while the monitor has not yet raised its mark and answered.
    const wendl::Future<bool> started = recording->startLocally(kind);
    bool writtenBeforeConsent = false;
    ASSERT_TRUE(workUntil(
        [&] {
            // The flag is latched: one poll that sees a file while the monitor's mark is down
            // keeps it true, even if the mark goes up before the next poll. The condition runs on
            // every poll, so the check covers the whole time between the ask and the answer.
            writtenBeforeConsent = writtenBeforeConsent || (!monitor->handshake()->indicated() && !recordedFiles().isEmpty());
            return started.isReady();
        },
        kWaitMs));
    EXPECT_FALSE(writtenBeforeConsent);
    ASSERT_EQ(value(started), true) << wendl::test::errorText(recording->lastError()).toStdString();
    // A second timer starts at the answer. The two together enclose the file's length, the later
    // one from below and the earlier one from above.
    QElapsedTimer sinceStarted;
    sinceStarted.start();
    ASSERT_TRUE(monitor->handshake()->indicated()) << "the monitor's handshake shows the recording";
    const auto &monitorShown = devices[b].runner->presentation();
    ASSERT_TRUE(monitorShown && monitorShown->recordingToken) << "the monitor's tray shows the mark";
    const auto &listenerShown = devices[a].runner->presentation();
    ASSERT_TRUE(listenerShown && listenerShown->recordingToken) << "the listener's tray shows its own mark";
    // The token in the tray must be that of this very attempt, so a mark left by another recording
    // would not pass.
    EXPECT_EQ(*listenerShown->recordingToken, recording->attempt()->token);
    EXPECT_EQ(listenerShown->recordingKind, video ? QStringLiteral("audioVideo") : QStringLiteral("audio"));
    EXPECT_EQ(recording->state(), wendl::BabyMonitorCaptureState::active);

    // The page redraws each second of its clock while the capture runs, for the time shown.
    int redrawn = 0;
    // The context object of the connection. It is declared after the counter and so destroyed
    // before it, which cuts the connection on every way out of this function, a failed ASSERT
    // included; otherwise the page, which outlives the call, could still run the lambda on a dead
    // counter.
    QObject watching;
    QObject::connect(page.get(), &BabyMonitorPage::changed, &watching, [&] { ++redrawn; });
    // Two clocks move in each round: a real second gives the native recorder something to record,
    // and a second on the lab's clock drives the time shown on the page.
    for (int second = 0; second < 3; ++second) {
        waitReal(1000);
        // Reset after the real wait, so that redraws with other causes during that second are not
        // counted; what counts comes from the step of the lab's clock and the work it sets off.
        redrawn = 0;
        clock.advance(std::chrono::seconds(1));
        wendl::test::settle();
        EXPECT_GE(redrawn, 1) << "second " << second;
    }

    // Read before the stop is asked for, while the longest time is read after the stop has
    // finished. With 3.2 and 4.0 seconds, for example, the file may last from 1.2 to 4.1 seconds.
    const double shortest = sinceStarted.elapsed() / 1000.0;
    // The result is nested: the outer optional is empty when the stop failed or timed out, the
    // inner one when the stop ended without a recording. Both are tested before the record is
    // used.
    const std::optional<std::optional<MonitorRecording>> finished = value(recording->stopLocally());
    const double longest = sinceAsked.elapsed() / 1000.0;
    ASSERT_TRUE(finished && *finished) << wendl::test::errorText(recording->lastError()).toStdString();
    const MonitorRecording &record = **finished;
    EXPECT_EQ(record.state(), MonitorRecordingState::ready);
    EXPECT_EQ(record.kind(), kind);
    const QStringList files = recordedFiles();
    // Exactly one file also means that no temporary or partial file stays beside the finished one.
    ASSERT_EQ(files.size(), 1) << files.join(u' ').toStdString();
    const QString file = files.front();
    EXPECT_TRUE(file.endsWith(video ? QStringLiteral("/video.mp4") : QStringLiteral("/audio.m4a"))) << file.toStdString();
    EXPECT_EQ(record.bytes(), QFileInfo(file).size());
    // sha256sum prints the sum, blanks and then the path, so the part before the first blank is
    // the sum.
    const QString sum = readTool(QStringLiteral("sha256sum"), {file}).section(u' ', 0, 0);
    EXPECT_EQ(record.sha256().value_or(QString()), sum);

    const auto probe = probed(file);
    const QStringList &streams = probe.first;
    const double duration = probe.second;
    // The lists are compared in order, with sound before pictures, so a swapped, missing or
    // surplus stream fails.
    EXPECT_EQ(streams, video ? (QStringList{"aac (44100 Hz, 1 channel)", "h264 (640x480)"})
                             : (QStringList{"aac (44100 Hz, 1 channel)"}));
    EXPECT_GE(duration, shortest - 2.0);
    EXPECT_LE(duration, longest + 0.1);
    ASSERT_TRUE(record.durationMs());
    // The record's length is in milliseconds and ffprobe's in seconds: 3200 ms has to match 3.2
    // within a tenth.
    EXPECT_NEAR(*record.durationMs() / 1000.0, duration, 0.1);
    // A second reader, independent of ffprobe, so the file is not merely something that one
    // demuxer tolerates.
    const QString found = readTool(QStringLiteral("gst-discoverer-1.0"), {file});
    QStringList facts{"audio #1: MPEG-4 AAC", "Channels: 1", "Sample rate: 44100"};
    if (video)
        facts << "video #2: H.264" << "Width: 640" << "Height: 480";
    else
        EXPECT_FALSE(found.contains(QStringLiteral("video #"))) << found.toStdString();
    for (const QString &fact : facts)
        EXPECT_TRUE(found.contains(fact)) << fact.toStdString() << "\n" << found.toStdString();
    // The discoverer prints hours, minutes and seconds with a fraction. A value of
    // 0:00:03.250000000 is captured as 0, 00 and 03.250000000 and adds up to 0 + 0 + 3.25 seconds.
    const QRegularExpressionMatch discovered =
        QRegularExpression(QStringLiteral("Duration: (\\d+):(\\d+):([\\d.]+)")).match(found);
    ASSERT_TRUE(discovered.hasMatch()) << found.toStdString();
    EXPECT_NEAR(discovered.captured(1).toDouble() * 3600 + discovered.captured(2).toDouble() * 60
                    + discovered.captured(3).toDouble(),
                duration, 0.1);

    // Stopped: both marks go, and listening goes on.
    EXPECT_TRUE(workUntil(
        [&] {
            // The monitor lowers its mark after it has heard of the stop, so the three conditions
            // are polled together instead of being read once.
            return !monitor->handshake()->indicated() && !devices[b].runner->presentation()->recordingToken
                   && !devices[a].runner->presentation()->recordingToken;
        },
        kWaitMs));
    EXPECT_EQ(listener->controller()->control().stage(), BabyMonitorStage::active);
    // The session must have let go of the finished recording, or it would not accept a new one.
    EXPECT_TRUE(recording->canStartKind(MonitorRecordingKind::audio));
}

TEST_F(BabyMonitorRecordingLive, TheListenerRecordsSoundAndPicturesOnlyAfterTheMonitorsConsent)
{
    recordAndCheck(MonitorRecordingKind::audioVideo);
}

TEST_F(BabyMonitorRecordingLive, AnAudioOnlyRecordingHoldsTheSoundAlone)
{
    recordAndCheck(MonitorRecordingKind::audio);
}

} // namespace

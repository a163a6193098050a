// Two monitoring sessions' controllers (and the listener's runtime) over in-memory ports on one
// manual clock: the monitor's held offer and candidates, the failures that end a session, the
// listener's noise, battery and link-lost alarms.
#include "controller/baby_monitor_controller.h"
#include "controller/baby_monitor_runtime.h"
#include "platform/local_media_indicators.h"
#include "testing/fake_local_media_runner.h"
#include "testing/fake_media_engine.h"

#include "core/async.h"
#include "core/errors.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using wendl::BabyMonitorDelivery;
using wendl::BabyMonitorEnd;
using wendl::BabyMonitorMethod;
using wendl::BabyMonitorRole;
using wendl::BabyMonitorSignal;
using wendl::BabyMonitorStage;
using wendl::test::errorText;
using wendl::test::settle;

// Two different ids, each 64 characters long, so the peer id handed to one side can never match
// the other's. The invitation in SetUp() admits listenerId alone.
const QString monitorId = QString(64, u'm');
const QString listenerId = QString(64, u'l');

// Each n gives a distinct text, so a test can tell which candidate came last. For example n = 14
// yields candidate number 14 on port 51014.
QString candidateText(int n)
{
    return QStringLiteral("candidate:%1 1 udp 100 192.168.1.20 %2 typ host generation 0").arg(n).arg(51000 + n);
}

// The monitor's capture steps, the start held until the test lets it go.
struct Backend final : wendl::BabyMonitorCaptureBackend {
    // Read when startCapture() runs, so a test sets it before asking the monitor to start.
    bool holdStart = false;
    // Empty until a held startCapture() has run. Tests therefore call settle() after starting the
    // monitor and only then complete it, since dereferencing the empty optional is undefined.
    std::optional<wendl::Completer<void>> started;
    bool available() const override { return true; }
    wendl::Future<void> showIndicator(BabyMonitorDelivery, Check) override { return wendl::Future<void>::ready(); }
    wendl::Future<void> startCapture(BabyMonitorDelivery, Check) override
    {
        if (!holdStart)
            return wendl::Future<void>::ready();
        // A fresh completer for every held start. The returned future stays pending, and the
        // monitor's start with it, until the test completes it.
        started.emplace();
        return started->future();
    }
    wendl::Future<void> stopCapture() override { return wendl::Future<void>::ready(); }
    wendl::Future<void> hideIndicator() override { return wendl::Future<void>::ready(); }
};

// One device: its port's flags, what it sent and the port's subscriber.
struct Device {
    // Read at the time of each call by both the port and the control, so changing it mid-test
    // takes effect on the next question or send.
    bool allowed = true;
    bool foreground = true;
    bool localRoute = false;
    // Gates only the delivery of what this device sends. While it is false, send still appends to
    // sent, and pump() leaves the signal waiting there instead of dropping it.
    bool linked = true;
    // No value stands for a device that has no battery reading to report.
    std::optional<std::int64_t> battery = 60;
    std::vector<BabyMonitorSignal> sent;
    // Holds a single subscriber: a second listen on any port made from this device replaces the
    // first.
    BabyMonitorPort::Listener listener;
    std::shared_ptr<wendl::BabyMonitorControl> control;
    std::shared_ptr<BabyMonitorController> controller;

    // Every lambda captures this device, so the port is usable only while the Device stays at its
    // address. The control and the controller each get a port of their own from here, yet both
    // append to the same sent list, which keeps one order over everything the device sends.
    BabyMonitorPort port(const QString &contact, const QString &session)
    {
        return {.contactId = contact,
                .sessionId = session,
                .listen = [this](QObject *, BabyMonitorPort::Listener listen) {
                    listener = std::move(listen);
                    return QMetaObject::Connection();
                },
                .send = [this](BabyMonitorSignal signal, StillWanted wanted) -> QCoro::Task<> {
                    // The refusal comes before the append, so a refused signal never shows up in
                    // sent. An empty wanted counts as still wanted.
                    if (!allowed || (wanted && !wanted()))
                        throw wendl::StateError("Monitor contact unavailable");
                    sent.push_back(std::move(signal));
                    co_return;
                },
                .allowed = [this] { return allowed; },
                .localRoute = [this] { return allowed && localRoute; },
                .changes = {}};
    }
    // Lists the methods sent from index from onwards. A test notes sent.size() first and passes it
    // here to see only what followed; an index at or past the end gives an empty list.
    std::vector<BabyMonitorMethod> methods(std::size_t from = 0) const
    {
        std::vector<BabyMonitorMethod> found;
        for (std::size_t i = from; i < sent.size(); ++i)
            found.push_back(sent[i].method());
        return found;
    }
};

// Holds both ends of one session and the clock they share. Nothing moves by itself: time passes
// only when a test advances it, and a signal crosses only when pump() carries it. The loops in
// some tests call TearDown() and SetUp() themselves to get a new session per case, so both must
// work more than once on one fixture.
struct BabyMonitorSession : ::testing::Test {
    wendl::ManualTimeSource time;
    platform::InProcessPlatformChannels channels;
    // Declared after the channels and the clock because it is constructed from them, and members
    // are initialised in declaration order.
    FakeLocalMediaRunner runner{channels, time};
    LocalMediaIndicators indicators{channels, true};
    // The listener's, when a case reserves it.
    std::shared_ptr<LocalMediaIndicator> indicator;
    wendloper::testing::FakeMediaEngine engine;
    Device monitor;
    Device listener;
    std::shared_ptr<wendl::BabyMonitorInvitation> invitation;
    // Shared with the capture built in SetUp(). A case that rebuilds the session replaces it
    // first, so that a held start from the previous case is not carried over.
    std::shared_ptr<Backend> backend = std::make_shared<Backend>();
    std::shared_ptr<wendl::BabyMonitorCapture> capture;
    std::shared_ptr<platform::LocalAudioPeer> peer;
    // What the runtime asked for, in call order, as "show 890", "clear 890" or "clear all".
    // takeAlarms() empties it.
    std::vector<QString> alarmLog;
    std::shared_ptr<BabyMonitorRuntime> runtime;
    // The monitor controller's answer to whether its noise level is calibrated.
    bool calibrated = true;
    bool presentFails = false;
    // Counts calls to hideIndicator, including those made when no indicator was reserved.
    int hides = 0;
    // Index of the next signal in monitor.sent to hand to the listener; toMonitor is the same for
    // the other direction. Both must return to 0 whenever the devices are emptied, otherwise
    // pump() would skip the first signals of the new session.
    std::size_t toListener = 0;
    std::size_t toMonitor = 0;

    wendl::Micros now() const { return time.elapsed(); }

    // The lambdas refer to device and to this fixture instead of copying their state, so the
    // control sees each flag as it is when it asks. The port is captured by value, but its own
    // lambdas still point at the same device.
    std::shared_ptr<wendl::BabyMonitorControl> control(Device &device, BabyMonitorRole role, const QString &peerId,
                                                       const QString &session, std::int64_t capabilities)
    {
        return std::make_shared<wendl::BabyMonitorControl>(wendl::BabyMonitorControlOptions{
            .allowed = [&device] { return device.allowed; },
            .battery = [&device] { return device.battery; },
            .capabilities = capabilities,
            .foreground = [&device] { return device.foreground; },
            .localRoute = [&device] { return device.allowed && device.localRoute; },
            .now = [this] { return now(); },
            .peer = peerId,
            .role = role,
            .send = [port = device.port(peerId, session)](BabyMonitorSignal signal,
                                                                   std::function<bool()> check) {
                return port.send(std::move(signal), std::move(check));
            },
            .session = session});
    }

    // The order matters. The invitation comes first because its QR id is the session id given to
    // both controls and both ports. The controls come before the controllers that share them, and
    // the capture and the audio peer come before the controller that receives each of them.
    void SetUp() override
    {
        // Only the listener's id is accepted as a peer, and the invitation follows the monitor's
        // allowed flag and the manual clock.
        invitation = std::make_shared<wendl::BabyMonitorInvitation>(
            monitorId, [](const QString &peer) { return peer == listenerId; }, [this] { return monitor.allowed; },
            [this] { return now(); });
        const QString session = invitation->qr().id();
        // The masks are 2 + 4 + 16 = 22 for the monitor and 1 + 16 = 17 for the listener, so 16 is
        // the only bit both sides announce.
        monitor.control = control(monitor, BabyMonitorRole::monitor, listenerId, session, 2 | 4 | 16);
        listener.control = control(listener, BabyMonitorRole::listener, monitorId, session, 1 | 16);
        // The capture is built before the controller it asks about, so its current check has to
        // accept a controller that is still null and answers false until then.
        capture = std::make_shared<wendl::BabyMonitorCapture>(wendl::BabyMonitorCaptureOptions{
            .backend = backend,
            .current = [this] { return monitor.controller && monitor.controller->current(); },
            .confirm = [this] { return monitor.foreground; },
            .liveAudio = [this] { return monitor.localRoute; }});
        monitor.controller = std::make_shared<BabyMonitorController>(BabyMonitorControllerOptions{
            .control = monitor.control,
            .port = monitor.port(listenerId, session),
            .foreground = [this] { return monitor.foreground; },
            .now = [this] { return now(); },
            .capture = capture,
            .invitation = invitation,
            .noiseCalibrated = [this] { return calibrated; }});
        // The same holds here: the peer exists before the listener's controller, and its check
        // answers false while there is none.
        peer = platform::LocalAudioPeer::create(
            engine, true, [this] { return listener.controller && listener.controller->current(); },
            platform::LocalAudioRole::listener);
        listener.controller = std::make_shared<BabyMonitorController>(BabyMonitorControllerOptions{
            .control = listener.control,
            .port = listener.port(monitorId, session),
            .foreground = [this] { return listener.foreground; },
            .now = [this] { return now(); },
            .listenerPeer = peer,
            .presentListening = [this](BabyMonitorCheck valid) -> QCoro::Task<> {
                if (presentFails)
                    throw BabyMonitorNotificationRequired();
                // Most tests reserve no indicator, and then presenting succeeds without doing
                // anything. With one, the texts are presented first and the indicator is marked
                // active only after that has finished; both steps get the caller's validity check.
                if (indicator) {
                    LocalMediaPresentation texts;
                    texts.title = QStringLiteral("Baby monitor");
                    texts.body = QStringLiteral("Listening active");
                    texts.stop = QStringLiteral("Stop");
                    texts.stopping = QStringLiteral("Stopping…");
                    co_await indicator->present(texts, valid);
                    co_await indicator->active(valid);
                }
            },
            .hideIndicator = [this]() -> QCoro::Task<> {
                // Counted before the release, so the count is right even if there is no indicator
                // or the release has not finished.
                ++hides;
                if (indicator)
                    co_await wendl::toTask(indicator->releaseAfterMediaStopped());
            },
            .closeVideoOutput = []() -> QCoro::Task<> { co_return; },
            .noiseReceived = [this] {
                // The runtime is made after this controller, and only in some tests, so it is
                // looked up at the moment noise arrives.
                if (runtime)
                    runtime->receivedNoise();
            }});
    }

    // The runtime is closed first because it works on the listener's controller. Both controllers
    // must exist here, so a loop that rebuilds the session calls this before it empties the
    // devices. The runtime pointer is kept, closed but not null.
    void TearDown() override
    {
        if (runtime)
            wendl::test::run(runtime->onClose());
        wendl::test::run(monitor.controller->onClose());
        wendl::test::run(listener.controller->onClose());
    }

    // The listener's runtime, registered as the installer does.
    void makeRuntime()
    {
        // Takes the listener's controller and the indicator as they are now, so SetUp() and any
        // reserve must come first. Giving it the manual clock lets run() drive it. Once the
        // runtime exists, join() no longer initialises the listener's controller and run() no
        // longer ticks it.
        runtime = std::make_shared<BabyMonitorRuntime>(BabyMonitorRuntimeOptions{
            .controller = listener.controller,
            .indicator = indicator,
            .showAlarm = [this](BabyMonitorAlarm alarm, BabyMonitorAlarmCheck) -> QCoro::Task<bool> {
                // The alarm's value is logged as an offset from 890. The tests meet 890 for noise,
                // 891 for a lost link, and 892 and 893 for the two battery bands.
                alarmLog.push_back(QStringLiteral("show %1").arg(890 + int(alarm)));
                co_return true;
            },
            .clearAlarms = [this](std::optional<BabyMonitorAlarm> alarm) -> QCoro::Task<> {
                alarmLog.push_back(alarm ? QStringLiteral("clear %1").arg(890 + int(*alarm)) : QStringLiteral("clear all"));
                co_return;
            },
            .time = &time});
        runtime->onInit();
    }

    // Settles first so that alarm calls still in flight reach the log. The exchange leaves the log
    // empty, so each expectation covers only what happened since the previous call, and an empty
    // result proves that nothing was shown or cleared.
    std::vector<QString> takeAlarms()
    {
        settle();
        return std::exchange(alarmLog, {});
    }

    // Delivers what each side sent to the other, while linked, until nothing is left.
    void pump()
    {
        // Each round lets pending work finish, then delivers in both directions. Handling a signal
        // may produce a reply, so it ends only after a round in which nothing moved. The limit of
        // 100 rounds turns two sides that answer each other forever into a failure instead of a
        // hang.
        for (int round = 0; round < 100; ++round) {
            settle();
            bool moved = false;
            // The size is read again on each turn, so signals the monitor sends during the loop
            // are delivered in the same round. It is the sender's linked flag that counts.
            while (monitor.linked && toListener < monitor.sent.size()) {
                // A signal that finds no subscriber is still counted as delivered and is lost,
                // unlike one held back by linked. A side must be listening before its peer's
                // signals are pumped.
                if (listener.listener)
                    listener.listener(monitor.sent[toListener]);
                ++toListener;
                moved = true;
            }
            while (listener.linked && toMonitor < listener.sent.size()) {
                if (monitor.listener)
                    monitor.listener(listener.sent[toMonitor]);
                ++toMonitor;
                moved = true;
            }
            if (!moved)
                return;
        }
        FAIL() << "the exchange did not settle";
    }

    // Both ticked every 5 s for `span`, the exchange delivered after each step.
    void run(wendl::Micros span)
    {
        // The clock moves before the ticks, so they already see the new time. Steps are whole, so
        // a span is rounded up: 60 s makes 12 steps, and 7 s would make 2 and move the clock by 10
        // s.
        for (wendl::Micros passed{0}; passed < span; passed += 5s) {
            time.advance(5s);
            // With a runtime present, the listener is left to it; ticking here as well would tick
            // the controller twice per step.
            if (!runtime)
                listener.controller->tick();
            monitor.controller->tick();
            pump();
        }
    }

    // The listener joined and the monitor is ready.
    void join()
    {
        // The monitor is initialised before the listener asks to join, so that it is there when
        // pump() delivers the request.
        monitor.controller->onInit();
        // makeRuntime() has already run the runtime's onInit(), so the listener's controller is
        // initialised here only for tests without one.
        if (!runtime)
            listener.controller->onInit();
        wendl::test::run(listener.controller->requestListeningLocally());
        pump();
        // The request has reached the monitor by now, and granting it is a separate step on the
        // monitor's side. Only then is the monitor ready to start.
        ASSERT_TRUE(monitor.controller->grant());
        ASSERT_EQ(monitor.control->stage(), BabyMonitorStage::ready);
    }

    // Both active in noise alerts.
    void startNoiseAlerts()
    {
        // Relies on localRoute being false on both devices, as a new Device has it. The session
        // then runs as noise alerts, where the tests that set localRoute start without any
        // calibration step.
        join();
        ASSERT_TRUE(wendl::test::run(monitor.controller->startMonitoringLocally()));
        // The start has already reported success here, although the calibration is still to be
        // confirmed. The listener's stage is checked only after pump(), since it learns of the
        // change by signal.
        ASSERT_TRUE(monitor.controller->awaitingNoiseCalibration());
        ASSERT_TRUE(monitor.controller->confirmNoiseCalibration());
        pump();
        ASSERT_EQ(listener.control->stage(), BabyMonitorStage::active);
        ASSERT_EQ(listener.control->delivery(), BabyMonitorDelivery::noiseAlerts);
    }
};

// Sixteen candidates, the most that may wait, are queued behind a start that is held open. The
// seventeenth is tried in the next test, among the other faults.
TEST_F(BabyMonitorSession, HeldCandidatesAndOfferGoAfterTheReadyAndTheSeventeenthEndsTheSession)
{
    monitor.localRoute = true;
    backend->holdStart = true;
    join();
    // Marks the end of the joining exchange, so the later comparison sees only what the start
    // itself sends.
    const std::size_t before = monitor.sent.size();
    const auto starting = monitor.controller->startMonitoringLocally();
    settle();
    ASSERT_EQ(monitor.control->stage(), BabyMonitorStage::starting);
    monitor.controller->localOffer(QString::fromUtf8(wendl::test::readVector(QStringLiteral("monitor/webrtcbin-video-offer.sdp"))));
    // n = 3, 7, 11 and 15 go to media index 1 and the other twelve to index 0. This is where the
    // expected counts come from: all 16 are sent when video was negotiated, and only the 12 of
    // index 0 when it was not.
    for (int n = 0; n < 16; ++n)
        monitor.controller->localAudioEvent(platform::LocalAudioCandidate{n % 4 == 3 ? 1 : 0, candidateText(n), {}});
    EXPECT_EQ(monitor.sent.size(), before) << "nothing leaves before the capture is confirmed";
    // The settle() above has let the start reach the backend, so the completer exists. Completing
    // it confirms the capture and releases the queue: ready first, then the offer, then the
    // candidates.
    backend->started->complete();
    EXPECT_TRUE(wendl::test::run(starting));
    ASSERT_EQ(monitor.control->stage(), BabyMonitorStage::active);
    std::vector<BabyMonitorMethod> expected = {BabyMonitorMethod::ready, BabyMonitorMethod::offer};
    // The listener announced video and so did the monitor: every candidate goes.
    expected.insert(expected.end(), monitor.control->videoNegotiated() ? 16 : 12, BabyMonitorMethod::candidate);
    EXPECT_EQ(monitor.methods(before), expected);
    EXPECT_FALSE(monitor.controller->error());
}

// Every fault is injected while the capture start is still held, so offers and candidates are
// queued and not sent. Each must leave its own error text but the same end, unavailable.
TEST_F(BabyMonitorSession, FaultsOfTheMonitorsLocalMediaEndTheSessionAsUnavailable)
{
    struct Case {
        const char *name;
        std::function<void(BabyMonitorController &)> fault;
        QString error;
    };
    const std::vector<Case> cases = {
        {"17 candidates",
         [](BabyMonitorController &c) {
             for (int n = 0; n < 17; ++n)
                 c.localAudioEvent(platform::LocalAudioCandidate{0, candidateText(n), {}});
         },
         "StateError: Local monitor candidate queue full"},
        {"two offers",
         [](BabyMonitorController &c) {
             c.localOffer(QStringLiteral("v=0 a"));
             c.localOffer(QStringLiteral("v=0 b"));
         },
         "StateError: Duplicate local monitor offer"},
        {"a received track",
         [](BabyMonitorController &c) { c.localAudioEvent(platform::LocalAudioTrack{}); },
         "StateError: Unexpected monitor input"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Closes the session that the test framework or the previous pass set up, while its
        // controllers still exist. Only then may the cursors, the devices and the backend be
        // replaced and SetUp() build the next session. The last case is closed by the framework's
        // own TearDown().
        TearDown();
        toListener = toMonitor = 0;
        monitor = {};
        listener = {};
        backend = std::make_shared<Backend>();
        SetUp();
        monitor.localRoute = true;
        backend->holdStart = true;
        join();
        const auto starting = monitor.controller->startMonitoringLocally();
        settle();
        c.fault(*monitor.controller);
        settle();
        EXPECT_EQ(errorText(monitor.controller->error()), c.error);
        EXPECT_EQ(monitor.control->end(), BabyMonitorEnd::unavailable);
        // The session has already ended, yet the capture start is still pending. Once it
        // completes, the start must report false instead of making the session active, and the
        // monitor can count as released.
        backend->started->complete();
        EXPECT_FALSE(wendl::test::run(starting));
        pump();
        EXPECT_TRUE(monitor.controller->released());
        // The listener did nothing wrong and hears of the end through pump(), so its own end is
        // remote.
        EXPECT_EQ(listener.control->end(), BabyMonitorEnd::remote);
    }
}

// The listener applies the monitor's offer and candidates one at a time: with its engine holding
// them, sixteen wait their turn and a seventeenth ends the session.
TEST_F(BabyMonitorSession, SixteenRemoteMediaSignalsWaitTheirTurnAndASeventeenthEndsTheSession)
{
    monitor.localRoute = listener.localRoute = true;
    engine.answerSdp = QString::fromUtf8(wendl::test::readVector(QStringLiteral("monitor/webrtcbin-audio-answer.sdp")));
    join();
    ASSERT_TRUE(wendl::test::run(monitor.controller->startMonitoringLocally()));
    pump();
    ASSERT_EQ(listener.control->stage(), BabyMonitorStage::active);
    // Optional so that emplace() can make a second gate later; a completer that has been completed
    // cannot hold anything back again.
    std::optional<wendl::Completer<void>> gate{std::in_place};
    engine.remoteGate = gate->future();
    monitor.controller->localOffer(
        QString::fromUtf8(wendl::test::readVector(QStringLiteral("monitor/webrtcbin-audio-offer.sdp"))));
    // The offer and these 15 candidates make the 16 pending signals expected below; the one being
    // held by the engine is among them.
    for (int n = 0; n < 15; ++n)
        monitor.controller->localAudioEvent(platform::LocalAudioCandidate{0, candidateText(n), {}});
    pump();
    EXPECT_EQ(listener.controller->mediaPending(), 16);
    EXPECT_FALSE(listener.controller->error());

    // Let go, they all apply in their order and the session stays up.
    gate->complete();
    // Removed before pump() so that later operations meet no gate at all.
    engine.remoteGate.reset();
    pump();
    EXPECT_EQ(listener.controller->mediaPending(), 0);
    // The offer is not a candidate, so 16 signals leave 15 added ones. The last being number 14
    // shows that the order was kept.
    ASSERT_EQ(engine.connection().added.size(), 15u);
    EXPECT_EQ(engine.connection().added.back().candidate, candidateText(14));
    EXPECT_FALSE(listener.controller->error());
    EXPECT_EQ(listener.control->stage(), BabyMonitorStage::active);

    gate.emplace();
    engine.remoteGate = gate->future();
    // n runs from 15 to 31, which is 17 candidates and no offer this time. The queue was empty
    // before, so it is the seventeenth that does not fit.
    for (int n = 15; n < 32; ++n)
        monitor.controller->localAudioEvent(platform::LocalAudioCandidate{0, candidateText(n), {}});
    pump();
    EXPECT_EQ(errorText(listener.controller->error()), QStringLiteral("StateError: Local media operation queue full"));
    EXPECT_EQ(listener.control->end(), BabyMonitorEnd::unavailable);
    // The held operation has to finish before the listener can be expected to be released, even
    // though its session has already ended.
    gate->complete();
    pump();
    EXPECT_TRUE(listener.controller->released());
    EXPECT_EQ(monitor.control->end(), BabyMonitorEnd::remote);
}

// The listener's video: fresh until 30 s after its last decoded frame, ended (the session kept)
// once its stream's id changes.
TEST_F(BabyMonitorSession, VideoIsFreshUntilThirtySecondsAfterItsLastFrameAndEndsWhenItsStreamChanges)
{
    monitor.localRoute = listener.localRoute = true;
    engine.answerSdp = QString::fromUtf8(wendl::test::readVector(QStringLiteral("monitor/webrtcbin-video-answer.sdp")));
    join();
    ASSERT_TRUE(wendl::test::run(monitor.controller->startMonitoringLocally()));
    monitor.controller->localOffer(
        QString::fromUtf8(wendl::test::readVector(QStringLiteral("monitor/webrtcbin-video-offer.sdp"))));
    pump();
    ASSERT_EQ(listener.control->stage(), BabyMonitorStage::active);
    ASSERT_TRUE(peer->hasVideo());
    wendloper::testing::FakePeerConnection &connection = engine.connection();
    // The fake connection decodes nothing, so the test announces the video track itself and later
    // writes the matching statistics by hand.
    const auto video = std::make_shared<wendloper::testing::FakeMediaTrack>(QStringLiteral("v1"), QStringLiteral("video"));
    connection.track(platform::MediaTrackEvent{
        video, std::make_shared<wendloper::testing::FakeMediaReceiver>(QStringLiteral("r-v1"), video),
        {std::make_shared<wendloper::testing::FakeMediaStream>(
            QStringLiteral("s1"), QStringLiteral("pc-%1").arg(engine.connections.size()),
            std::vector<std::shared_ptr<platform::MediaTrack>>{video})}});
    // Five seconds on, the sound still arriving and the video at `count` frames of stream `id`.
    qint64 audioBytes = 0;
    const auto step = [&](const char *id, int count) {
        // The byte count grows with every step, 4000, 8000 and so on, so that the sound never
        // looks stalled and only the video's numbers decide the outcome.
        audioBytes += 4000;
        connection.reports = {
            {QStringLiteral("in-a"), QStringLiteral("inbound-rtp"),
             QVariantMap{{QStringLiteral("kind"), QStringLiteral("audio")}, {QStringLiteral("bytesReceived"), audioBytes}}},
            {QString::fromLatin1(id), QStringLiteral("inbound-rtp"),
             QVariantMap{{QStringLiteral("kind"), QStringLiteral("video")}, {QStringLiteral("framesDecoded"), count}}}};
        // A span of 5 s is exactly one step, so each set of reports is in place for one tick of
        // the listener.
        run(5s);
    };
    // The count of 30 is new here, so this step marks the last decoded frame. The steps that
    // follow repeat it.
    step("in-v1", 30);
    ASSERT_TRUE(listener.controller->videoFresh());

    // No frame after that one: still fresh at 29.9 s, stale at 30 s.
    for (int n = 0; n < 5; ++n)
        step("in-v1", 30);
    // Five steps without a new frame are 25 s, and 4.9 s more make 29.9 s. The clock is advanced
    // directly because run() only moves in steps of 5 s.
    time.advance(4900ms);
    EXPECT_TRUE(listener.controller->videoFresh());
    EXPECT_FALSE(listener.controller->videoStale());
    time.advance(100ms);
    EXPECT_FALSE(listener.controller->videoFresh());
    EXPECT_TRUE(listener.controller->videoStale());

    // The count rises from 30 to 40, which would be fresh video under the old id. Under a new id
    // it ends the video instead.
    step("in-v2", 40);
    EXPECT_TRUE(listener.controller->videoEnded());
    EXPECT_FALSE(listener.controller->videoFresh());
    EXPECT_FALSE(listener.controller->error());
    EXPECT_EQ(listener.control->stage(), BabyMonitorStage::active) << "the session goes on with its sound";
}

// The runtime is made before the session is joined, so that it follows the listener from the
// beginning. The monitor's battery starts at 60, which raises nothing.
TEST_F(BabyMonitorSession, NoiseRaisesOneAlarmUntilAcknowledgedAndBatteryReportsRaiseTheirBands)
{
    makeRuntime();
    startNoiseAlerts();
    // Three reports of noise must still give a single "show 890", since the alarm is already
    // raised when the later ones arrive.
    for (int n = 0; n < 3; ++n)
        monitor.controller->localNoise(true);
    pump();
    EXPECT_TRUE(runtime->noiseAlarm());
    EXPECT_EQ(takeAlarms(), std::vector<QString>{"show 890"});
    runtime->acknowledgeNoise();
    monitor.controller->localNoise(false);
    pump();
    EXPECT_EQ(takeAlarms(), std::vector<QString>{"clear 890"});

    struct Step {
        std::optional<std::int64_t> battery;
        std::vector<QString> expected;
    };
    // A trace of the two bands. 15 raises 892, and 8 replaces it with 893. Going back up to 15
    // changes nothing: 893 stays until 25 clears it. A missing reading neither raises nor clears,
    // and the next 15 raises 892 afresh.
    const std::vector<Step> steps = {
        {15, {"show 892"}},
        {8, {"clear 892", "show 893"}},
        {15, {}},
        {25, {"clear 893"}},
        {std::nullopt, {}},
        {15, {"show 892"}},
    };
    for (const Step &step : steps) {
        monitor.battery = step.battery;
        // Two steps per reading, enough for the monitor to report the new level and for the
        // listener to act on it.
        run(10s);
        EXPECT_EQ(takeAlarms(), step.expected) << (step.battery ? *step.battery : -1);
        ASSERT_EQ(listener.control->stage(), BabyMonitorStage::active);
    }

    // The link goes: the listener ends expired, raises 891 and keeps it after its own stop.
    monitor.linked = listener.linked = false;
    // Both sides keep ticking and sending, but nothing is delivered, so the listener hears nothing
    // for 12 steps and expires within them.
    run(60s);
    EXPECT_EQ(listener.control->end(), BabyMonitorEnd::expired);
    EXPECT_TRUE(listener.controller->released());
    EXPECT_EQ(takeAlarms(), std::vector<QString>{"show 891"});
    EXPECT_TRUE(runtime->alarmRaised(BabyMonitorAlarm::linkLost));
    // The ended session left its alarms standing. The explicit stop takes them all down with one
    // call, both 891 and the 892 raised by the last battery step.
    wendl::test::run(runtime->stop());
    EXPECT_EQ(takeAlarms(), std::vector<QString>{"clear all"});
}

TEST_F(BabyMonitorSession, APeersStopSilencesTheAlarmsAndASessionThatNeverBecameActiveRaisesNoLinkLoss)
{
    makeRuntime();
    startNoiseAlerts();
    monitor.controller->localNoise(true);
    pump();
    EXPECT_EQ(takeAlarms(), std::vector<QString>{"show 890"});
    // A stop sent by the monitor is an orderly end. The listener ends as remote, and the log must
    // hold "clear all" with no "show 891" beside it.
    wendl::test::run(monitor.controller->stop());
    pump();
    EXPECT_EQ(listener.control->end(), BabyMonitorEnd::remote);
    EXPECT_TRUE(listener.controller->released());
    EXPECT_TRUE(runtime->halted());
    EXPECT_FALSE(runtime->alarmsEnabled());
    EXPECT_EQ(takeAlarms(), std::vector<QString>{"clear all"});
    // No indicator was reserved in this test, so the count shows only that the controller asked
    // for it to be hidden, and did so once.
    EXPECT_EQ(hides, 1) << "the listening indicator went";
}

// The same expiry that raises 891 after an active session must stay silent here, because the
// listener never got past its request.
TEST_F(BabyMonitorSession, ASessionExpiringBeforeItWasActiveRaisesNoLinkLoss)
{
    makeRuntime();
    monitor.controller->onInit();
    // Cut before the request is made, so the request stays in listener.sent and the monitor never
    // has anything to grant.
    monitor.linked = listener.linked = false;
    wendl::test::run(listener.controller->requestListeningLocally());
    // 26 steps of 5 s, long enough for a listener whose request goes unanswered to expire.
    run(130s);
    EXPECT_EQ(listener.control->end(), BabyMonitorEnd::expired);
    EXPECT_TRUE(listener.controller->released());
    EXPECT_EQ(takeAlarms(), std::vector<QString>{});
}

// Neither way calls the runtime's stop directly from the test: the tray reaches it through the
// callback given to reserve(), and the other through the platform's answer about its state. Both
// must end in the same way.
TEST_F(BabyMonitorSession, TheTraysStopAndAStateThatNoLongerHoldsEachStopTheSessionWithAlarmsSilenced)
{
    for (const bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "tray stop" : "state false");
        TearDown();
        toListener = toMonitor = 0;
        monitor = {};
        listener = {};
        // TearDown() closes the runtime but keeps it, and it still holds the previous listener's
        // controller.
        runtime.reset();
        backend = std::make_shared<Backend>();
        SetUp();
        alarmLog.clear();
        indicators.initialize();
        // Reserved after SetUp(), whose session id it needs, and before makeRuntime(), which
        // copies the pointer. The callback looks up runtime only when the stop is pressed, so it
        // may be handed over before the runtime exists.
        indicator = indicators.reserve(QStringLiteral("account-1"), false,
                                       [this]() -> QCoro::Task<> { co_await wendl::toTask(runtime->stop()); },
                                       listener.control->session());
        ASSERT_TRUE(indicator);
        makeRuntime();
        startNoiseAlerts();
        ASSERT_TRUE(indicator->presented());
        monitor.controller->localNoise(true);
        pump();
        EXPECT_EQ(takeAlarms(), std::vector<QString>{"show 890"});

        if (tray) {
            wendl::test::run(runner.pressStop());
        } else {
            // The platform now answers false when asked for the indicator's state. One step of the
            // clock is enough for that to be noticed and to stop the session.
            runner.replies.insert(QStringLiteral("state"), false);
            run(5s);
        }
        pump();
        EXPECT_TRUE(runtime->halted());
        // The stop came from the listener's own device, so its end is local, and the monitor
        // learns of it as remote.
        EXPECT_EQ(listener.control->end(), BabyMonitorEnd::local);
        EXPECT_EQ(monitor.control->end(), BabyMonitorEnd::remote);
        EXPECT_TRUE(listener.controller->released());
        EXPECT_EQ(takeAlarms(), std::vector<QString>{"clear all"});
        EXPECT_FALSE(indicators.current()) << "the indicator was released";
        indicator.reset();
        // The false answer must not outlive its case, as the runner is shared by every pass of the
        // loop.
        runner.replies.clear();
    }
}

} // namespace
} // namespace wendloper

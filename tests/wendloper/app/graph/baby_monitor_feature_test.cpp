// Installing a monitoring session on two lab nodes: the checks before anything is reserved, the
// indicator given back on a later failure, a second session replacing the first, and the video probe.
#include "app/graph/baby_monitor_feature.h"
#include "controller/baby_monitor_runtime.h"
#include "platform/local_media_indicators.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "service/monitor/leased_local_monitor_input.h"
#include "service/monitor/monitor_recording_session.h"
#include "service/monitor/monitor_recording_store.h"
#include "testing/contact_fingerprints.h"
#include "testing/fake_platform_channels.h"
#include "testing/fake_local_media_runner.h"
#include "testing/fake_media_engine.h"
#include "testing/transport_service_test_access.h"
#include "transport/stack/transport_stack.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "codec/inventory_ids.h"
#include "core/bytes.h"
#include "identity/discovery_identity.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::BabyMonitorRole;

namespace {

// Counts the video probes the installation runs.
QCoro::Task<std::vector<platform::MediaCodec>> afterGate(wendl::Future<void> gate,
                                                        std::vector<platform::MediaCodec> codecs)
{
    // Both arguments are taken by value, so they live in the coroutine frame across this wait. The
    // codecs are thus those of the moment of the query, not of the moment the gate opens.
    co_await wendl::toTask(std::move(gate));
    co_return codecs;
}

// A media engine that counts video queries in both directions together, so a count of one means
// that an installation asked for one direction, once. Failure and gate act on the sender query
// alone, which is the one the monitor role makes.
class CountingEngine final : public wendloper::testing::FakeMediaEngine {
public:
    int videoProbes = 0;
    bool videoQueryFails = false;
    // When set, the video query answers once it is completed.
    std::optional<wendl::Completer<void>> videoGate;
    wendl::Future<std::vector<platform::MediaCodec>> senderCapabilities(QString kind) override
    {
        videoProbes += kind == QLatin1String("video");
        // Throws from the call itself instead of returning a failed future, so the installation
        // has to cope with an exception at the point of the query.
        if (videoQueryFails && kind == QLatin1String("video"))
            throw wendl::StateError(QStringLiteral("Media engine unavailable"));
        if (videoGate && kind == QLatin1String("video"))
            return wendl::share(afterGate(videoGate->future(), videoSend));
        return FakeMediaEngine::senderCapabilities(kind);
    }
    wendl::Future<std::vector<platform::MediaCodec>> receiverCapabilities(QString kind) override
    {
        videoProbes += kind == QLatin1String("video");
        return FakeMediaEngine::receiverCapabilities(kind);
    }
};

// What one node's installation needs from its platform. The runner and the indicators are built on
// channels, which is declared first and therefore destroyed last.
struct Device {
    platform::InProcessPlatformChannels channels;
    std::unique_ptr<FakeLocalMediaRunner> runner;
    std::unique_ptr<LocalMediaIndicators> indicators;
    CountingEngine engine;
};

// Texts that switch every feature on. Tests blank cameraActive to rule out video and
// recordingLabel to rule out recording.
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

// Two paired nodes that verified each other, each with a platform, indicators and engine of its
// own. install() runs the feature on one node with the other as its contact, and failure() turns
// an error into text that can be compared.
class BabyMonitorFeature : public MeshLab {
public:
    Device devices[2];
    QString ids[2];

    void SetUp() override
    {
        for (int n = 0; n < 2; ++n) {
            TestNode &at = add();
            EXPECT_EQ(finish(at.policy().agree()), std::nullopt);
            EXPECT_EQ(finish(at.ageGate().submit(at.ageGate().today().addYears(-30))), std::nullopt);
            Device &device = devices[n];
            device.runner = std::make_unique<FakeLocalMediaRunner>(device.channels, clock);
            device.indicators = std::make_unique<LocalMediaIndicators>(device.channels, true);
            device.indicators->initialize();
            // Registered without ownership: the indicators belong to devices, and the node's
            // services just refer to them.
            at.services().add<LocalMediaIndicators>(unowned(*device.indicators));
        }
        ASSERT_TRUE(lanPair(b, a));
        ids[a] = node(a).contactIdOfSelf();
        ids[b] = node(b).contactIdOfSelf();
        // Each side verified the other.
        restoreVerifiedFingerprint(node(a).contacts(), ids[b], node(a).contacts().knownFingerprint(ids[b]));
        restoreVerifiedFingerprint(node(b).contacts(), ids[a], node(b).contacts().knownFingerprint(ids[a]));
    }

    void TearDown() override
    {
        // The runtime uses the engine and indicators in devices, and members of this class are
        // destroyed before the MeshLab base. So it is removed here, while they still exist; a test
        // that installed nothing is skipped.
        for (int n = 0; n < 2; ++n) {
            if (node(n).services().contains<BabyMonitorRuntime>())
                wendl::test::run(node(n).services().remove<BabyMonitorRuntime>());
        }
    }

    QCoro::Task<std::shared_ptr<BabyMonitorRuntime>>
    install(int at, BabyMonitorRole role, std::optional<wendl::BabyMonitorQr> code = std::nullopt,
            std::function<bool()> foreground = [] { return true; }, BabyMonitorIndicatorCopy copy = englishCopy(),
            std::shared_ptr<platform::PlatformChannels> media = {})
    {
        // The contact is the other node, ids[1 - at], while engine and services are those of the
        // node itself. The defaults describe an installation in the foreground with all texts, no
        // invitation and no recording channels.
        return installBabyMonitorFeature(
            node(at).services(), std::move(copy), []() -> QCoro::Task<> { co_return; }, std::move(foreground),
            std::move(code), [](const platform::LocalAudioTrack &, BabyMonitorCheck) {}, ids[1 - at], role,
            devices[at].engine, time, std::move(media));
    }

    // The installation's error as "<type>: <message>", or empty when it succeeded.
    QString failure(QCoro::Task<std::shared_ptr<BabyMonitorRuntime>> task)
    {
        // Awaits the task to its end, so a comparison with the text also covers whatever the
        // installation gave back while failing.
        try {
            wendl::test::run(std::move(task));
        } catch (...) {
            return wendl::test::errorText(std::current_exception());
        }
        return {};
    }

    bool indicatorFree(int at) const { return !devices[at].indicators->current(); }
};

// A session token of another owner.
QString otherToken()
{
    return wendl::base64UrlEncode(QByteArray(wendl::InventoryIds::idBytes, '\x07'));
}

// The two refusals are told apart by their text: this one concerns the standing of node, contact
// or indicator, the next one the invitation.
const QString unavailable = QStringLiteral("StateError: Baby monitor unavailable");
const QString matching = QStringLiteral("ArgumentError: Baby monitor requires its matching invitation");

TEST_F(BabyMonitorFeature, TheListenerNeedsTheInvitationOfItsContactAndTheMonitorNone)
{
    const std::shared_ptr<BabyMonitorRuntime> monitor = wendl::test::run(install(b, BabyMonitorRole::monitor));
    ASSERT_TRUE(monitor);
    EXPECT_EQ(node(b).services().readShared<BabyMonitorRuntime>(), monitor);
    const QString session = monitor->controller()->control().session();
    // A valid invitation names the monitor's public discovery id and its running session. The
    // codes refused below keep the session and change the id, so the id alone decides.
    const wendl::BabyMonitorQr real(node(b).service().publicDiscoveryId(), session);

    EXPECT_EQ(failure(install(a, BabyMonitorRole::listener)), matching) << "no code";
    EXPECT_EQ(failure(install(a, BabyMonitorRole::listener, wendl::BabyMonitorQr(QString(64, u'f'), session))),
              matching)
        << "a code of nobody known";
    EXPECT_EQ(failure(install(a, BabyMonitorRole::listener, wendl::BabyMonitorQr(node(a).service().publicDiscoveryId(),
                                                                                 session))),
              matching)
        << "a code of another identity";
    // The three refusals reserved nothing, otherwise the valid installation below would find the
    // indicator taken.
    EXPECT_TRUE(indicatorFree(a));

    const std::shared_ptr<BabyMonitorRuntime> listener =
        wendl::test::run(install(a, BabyMonitorRole::listener, real));
    ASSERT_TRUE(listener);
    // The listener joins the session named in the code instead of opening one of its own.
    EXPECT_EQ(listener->controller()->control().session(), session);
    EXPECT_EQ(listener->controller()->role(), BabyMonitorRole::listener);
    EXPECT_TRUE(listener->controller()->listenerPeer());
    EXPECT_FALSE(indicatorFree(a));

    // A monitor handed a code fails before it reserves anything, and leaves the running one alone.
    wendl::test::run(node(b).services().remove<BabyMonitorRuntime>());
    // Removing the runtime gives its indicator back, so the next check is not met by an old
    // reservation.
    EXPECT_TRUE(indicatorFree(b));
    EXPECT_EQ(failure(install(b, BabyMonitorRole::monitor, real)), matching);
    EXPECT_TRUE(indicatorFree(b));
    EXPECT_FALSE(node(b).services().contains<BabyMonitorRuntime>());
}

TEST_F(BabyMonitorFeature, NoSessionWithoutForegroundAccessOrAFreeIndicator)
{
    // Each obstacle in this test is removed before the next one is set up, so each refusal has a
    // single cause. The installation at the end shows that they were all undone.
    EXPECT_EQ(failure(install(b, BabyMonitorRole::monitor, std::nullopt, [] { return false; })), unavailable)
        << "in the background";

    // b's contact loses its verified identity.
    wendl::test::run(node(b).service().clearVerification(ids[a]));
    ASSERT_FALSE(node(b).service().hasVerifiedIdentity(ids[a]));
    EXPECT_EQ(failure(install(b, BabyMonitorRole::monitor)), unavailable) << "an unverified contact";
    restoreVerifiedFingerprint(node(b).contacts(), ids[a], node(b).contacts().knownFingerprint(ids[a]));

    node(b).contactAccess.setLoaded(false);
    ASSERT_FALSE(node(b).loginController().communicationAllowed());
    EXPECT_EQ(failure(install(b, BabyMonitorRole::monitor)), unavailable) << "communication not allowed";
    node(b).contactAccess.setLoaded(true);

    // b's verified contact no longer has conversation consent: recognition of it was turned off.
    const auto recognise = [&](bool enabled) {
        TransportStack &stack = TransportServiceTestAccess::stack(node(b).service());
        return finish(wendl::toTask(stack.discoveryIdentity()->setRecognition(ids[a], enabled)));
    };
    // Recognition goes off before the consent is ended. Turning it on again further down brings
    // the consent back without another call.
    ASSERT_EQ(recognise(false), std::nullopt);
    node(b).contacts().endConversationConsent(ids[a]);
    ASSERT_FALSE(node(b).service().hasConversationConsent(ids[a]));
    // Verification has survived, so the refusal that follows can come from the missing consent
    // alone.
    ASSERT_TRUE(node(b).service().hasVerifiedIdentity(ids[a]));
    EXPECT_EQ(failure(install(b, BabyMonitorRole::monitor)), unavailable) << "a contact without consent";
    EXPECT_TRUE(indicatorFree(b));
    ASSERT_EQ(recognise(true), std::nullopt);
    ASSERT_TRUE(node(b).service().hasConversationConsent(ids[a]));

    const std::shared_ptr<LocalMediaIndicator> held =
        devices[b].indicators->reserve(QStringLiteral("someone"), false, []() -> QCoro::Task<> { co_return; },
                                       otherToken());
    ASSERT_TRUE(held);
    // An indicator held from the start gives the general refusal. One taken during the probe gives
    // another message, as the next test shows.
    EXPECT_EQ(failure(install(b, BabyMonitorRole::monitor)), unavailable) << "the indicator already held";
    // The refused installation left the other owner's reservation in place.
    EXPECT_EQ(devices[b].indicators->current(), held);
    wendl::test::run(held->releaseAfterMediaStopped());

    EXPECT_EQ(failure(install(b, BabyMonitorRole::monitor)), QString()) << "all of it back";
}

TEST_F(BabyMonitorFeature, ChangesDuringTheProbesRetireTheInstallation)
{
    // The foreground goes while the video probe runs: nothing is reserved.
    int checks = 0;
    // The foreground is asked once before the video probe and once after it. Answering true to the
    // first question and false to the second retires the installation between probe and
    // reservation.
    EXPECT_EQ(failure(install(b, BabyMonitorRole::monitor, std::nullopt, [&checks] { return ++checks == 1; })),
              QStringLiteral("StateError: Baby monitor preparation retired"));
    EXPECT_TRUE(indicatorFree(b));
    EXPECT_FALSE(node(b).services().contains<BabyMonitorRuntime>());

    // Another owner takes the indicator meanwhile.
    std::shared_ptr<LocalMediaIndicator> other;
    checks = 0;
    const auto takeIndicator = [&] {
        // Reserving inside the second foreground question places the other owner after the early
        // check for a free indicator and before the installation's own reservation, which then
        // fails.
        if (++checks == 2)
            other = devices[b].indicators->reserve(QStringLiteral("someone"), false,
                                                   []() -> QCoro::Task<> { co_return; }, otherToken());
        return true;
    };
    EXPECT_EQ(failure(install(b, BabyMonitorRole::monitor, std::nullopt, takeIndicator)),
              QStringLiteral("StateError: Another local media owner"));
    ASSERT_TRUE(other);
    // The failing installation must give back just what it reserved itself, and here that is
    // nothing.
    EXPECT_EQ(devices[b].indicators->current(), other);
    EXPECT_FALSE(node(b).services().contains<BabyMonitorRuntime>());
}

TEST_F(BabyMonitorFeature, ASecondInstallationClosesTheFirstSession)
{
    const std::shared_ptr<BabyMonitorRuntime> first = wendl::test::run(install(b, BabyMonitorRole::monitor));
    // Kept until the end of the test, so the old indicator stays alive and the later comparison of
    // pointers cannot meet a reused address.
    const std::shared_ptr<LocalMediaIndicator> firstIndicator = devices[b].indicators->current();
    ASSERT_TRUE(firstIndicator);
    // Installing reserves the indicator but does not take the microphone lease yet.
    EXPECT_FALSE(first->input()->leaseHeld()) << "idle until the start";

    const std::shared_ptr<BabyMonitorRuntime> second = wendl::test::run(install(b, BabyMonitorRole::monitor));
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    // The first runtime has to be gone before the second registers, as a type that is already
    // registered is refused. Its owner still holds the object and finds it halted and released.
    EXPECT_TRUE(first->halted());
    EXPECT_TRUE(first->controller()->released());
    EXPECT_NE(devices[b].indicators->current(), firstIndicator);
    EXPECT_TRUE(devices[b].indicators->current());
    EXPECT_EQ(node(b).services().readShared<BabyMonitorRuntime>(), second);
    // Each monitor opens a session of its own, so an invitation from the first does not fit the
    // second.
    EXPECT_NE(second->controller()->control().session(), first->controller()->control().session());
}

// Two installations overlap: the second registers while the first probes, then its session stops
// (its indicator free again, its runtime still registered). The first then fails to register and
// must give its reservation back.
TEST_F(BabyMonitorFeature, AFailureAfterTheReservationLeavesTheIndicatorFree)
{
    devices[b].engine.videoGate.emplace();
    // Runs as far as the gated video query and waits there, past the point where an earlier
    // runtime would be replaced. Shared as a future, it can be awaited later while the second
    // installation goes ahead.
    const wendl::Future<std::shared_ptr<BabyMonitorRuntime>> first = wendl::share(install(b, BabyMonitorRole::monitor));
    BabyMonitorIndicatorCopy noCamera = englishCopy();
    // Without a camera text the second installation makes no video query, so it does not get stuck
    // at the same gate.
    noCamera.cameraActive.clear();
    const std::shared_ptr<BabyMonitorRuntime> second =
        wendl::test::run(install(b, BabyMonitorRole::monitor, std::nullopt, [] { return true; }, noCamera));
    // Stopping frees the indicator but leaves the runtime registered. The first installation can
    // therefore reserve and then fails at the registration.
    wendl::test::run(second->stop());
    ASSERT_TRUE(indicatorFree(b));

    devices[b].engine.videoGate->complete();
    // Had the first looked for a running session only now, it would have replaced the second
    // instead of failing.
    const QString error = failure(wendl::toTask(first));
    EXPECT_TRUE(error.startsWith(QStringLiteral("ArgumentError: Service already registered"))) << error.toStdString();
    EXPECT_TRUE(indicatorFree(b));
    EXPECT_EQ(node(b).services().readShared<BabyMonitorRuntime>(), second);

    devices[b].engine.videoGate.reset();
    // The second runtime is still registered, though stopped; a fresh installation finds it at its
    // start and replaces it.
    EXPECT_EQ(failure(install(b, BabyMonitorRole::monitor)), QString()) << "a next installation";
    EXPECT_FALSE(indicatorFree(b));
}

TEST_F(BabyMonitorFeature, VideoNeedsACameraTextAndVp8)
{
    struct Case {
        const char *name;
        bool cameraText;
        std::vector<platform::MediaCodec> codecs;
        bool supported;
        int probes;
    };
    const platform::MediaCodec vp8{QStringLiteral("video/VP8"), 90000, 0, {}};
    const platform::MediaCodec h264{QStringLiteral("video/H264"), 90000, 0, {}};
    const platform::MediaCodec vp8Slow{QStringLiteral("VIDEO/vp8"), 48000, 0, {}};
    // H264 stands before VP8 in two of the lists, so VP8 has to be found wherever it stands. The
    // last case offers VP8 too, and its count of 0 shows that the engine is not even asked without
    // a camera text.
    const std::vector<Case> cases = {
        {"VP8 at 90 kHz", true, {h264, vp8}, true, 1},
        {"no VP8", true, {h264}, false, 1},
        {"VP8 at another rate", true, {vp8Slow}, false, 1},
        {"blank camera text", false, {h264, vp8}, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int at : {a, b}) {
            // Both directions get the same codecs, so the expectation holds for whichever one a
            // role asks about.
            devices[at].engine.videoSend = devices[at].engine.videoReceive = c.codecs;
            // The devices outlive the cases, so the counter starts again for each of them.
            devices[at].engine.videoProbes = 0;
        }
        BabyMonitorIndicatorCopy copy = englishCopy();
        if (!c.cameraText)
            copy.cameraActive = QStringLiteral("  ");
        const std::shared_ptr<BabyMonitorRuntime> monitor =
            wendl::test::run(install(b, BabyMonitorRole::monitor, std::nullopt, [] { return true; }, copy));
        // Built anew in each case, because the installation above replaced the previous monitor
        // and its session.
        const wendl::BabyMonitorQr code(node(b).service().publicDiscoveryId(), monitor->controller()->control().session());
        const std::shared_ptr<BabyMonitorRuntime> listener =
            wendl::test::run(install(a, BabyMonitorRole::listener, code, [] { return true; }, copy));
        for (const std::shared_ptr<BabyMonitorRuntime> &runtime : {monitor, listener}) {
            EXPECT_EQ(runtime->videoSupported(), c.supported);
            // The negotiation exists exactly when video is supported, on both ends.
            EXPECT_EQ(bool(runtime->videoNegotiation()), c.supported);
        }
        EXPECT_EQ(devices[b].engine.videoProbes, c.probes);
        EXPECT_EQ(devices[a].engine.videoProbes, c.probes);
    }
}

TEST_F(BabyMonitorFeature, AFailingCapabilityQueryMeansNoVideo)
{
    devices[b].engine.videoQueryFails = true;
    // run() would pass an error on, so the failed query must have been absorbed: the session is
    // installed and merely lacks video.
    const std::shared_ptr<BabyMonitorRuntime> monitor = wendl::test::run(install(b, BabyMonitorRole::monitor));
    EXPECT_FALSE(monitor->videoSupported());
}

TEST_F(BabyMonitorFeature, RecordingNeedsTheRecordingTextTheRecorderAndTheStore)
{
    const QString media = QStringLiteral("wendloper_native/media");
    const QString recorder = QStringLiteral("wendlWindowsRecordingCapabilities");
    auto channels = std::make_shared<FakePlatformChannels>();
    channels->answerWith(media, QStringLiteral("wendlWindowsInspectCapabilities"), 3);
    // The store goes to the listener's node alone, since the listener is the side that records.
    installMonitorRecordingStorage(node(a).services(), channels);
    struct Case {
        const char *name;
        bool recordingText;
        QVariant recorderVersion;
        bool store;
        bool recording;
    };
    // Version 5 of the recorder is accepted and 4 is not. The case without a store has to stay
    // last: it removes the store, and nothing in the loop puts it back.
    const std::vector<Case> cases = {
        {"recorder and store", true, 5, true, true},
        {"another recorder version", true, 4, true, false},
        {"no recording text", false, 5, true, false},
        {"no store", true, 5, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.store)
            wendl::test::run(node(a).services().remove<MonitorRecordingStore>());
        channels->answerWith(media, recorder, c.recorderVersion);
        // Clears the log, so the counts below belong to this case alone.
        channels->calls.clear();
        BabyMonitorIndicatorCopy copy = englishCopy();
        if (!c.recordingText)
            copy.recordingLabel = QStringLiteral(" ");
        const std::shared_ptr<BabyMonitorRuntime> monitor =
            wendl::test::run(install(b, BabyMonitorRole::monitor, std::nullopt, [] { return true; }, copy));
        const wendl::BabyMonitorQr code(node(b).service().publicDiscoveryId(), monitor->controller()->control().session());
        const std::shared_ptr<BabyMonitorRuntime> listener =
            wendl::test::run(install(a, BabyMonitorRole::listener, code, [] { return true; }, copy, channels));
        // Text, recorder version and store must all be there; if one is missing, the listener has
        // neither handshake nor recording session.
        EXPECT_EQ(bool(listener->handshake()), c.recording);
        EXPECT_EQ(bool(listener->recordingSession()), c.recording);
        // With recorder version 4, for instance, the monitor still has its handshake while the
        // listener has none.
        EXPECT_EQ(bool(monitor->handshake()), c.recordingText) << "the monitor only needs its indicators";
        EXPECT_FALSE(monitor->recordingSession());
        // The recorder is asked once whenever there is a recording text, even without a store; a
        // blank text saves the query.
        EXPECT_EQ(channels->methods(media).count(recorder), c.recordingText ? 1 : 0);
        EXPECT_EQ(channels->methods(media).count(QStringLiteral("wendlWindowsRecordingStop")), 0)
            << "the probe recorder claimed nothing, so its close calls nothing";
        if (listener->recordingSession())
            EXPECT_FALSE(listener->recordingSession()->canStart()) << "not before the session is live";
    }
}

} // namespace

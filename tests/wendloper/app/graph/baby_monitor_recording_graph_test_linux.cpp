// The monitor's recordings in the program's graph on this platform: the graph answers the media
// plug-in in process, so a listener on the real engine offers recording and recorded video.
#include "app/graph/baby_monitor_feature.h"
#include "app/graph/monitor_recording_feature.h"
#include "controller/baby_monitor_runtime.h"
#include "platform/local_media_indicators.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "platform/media/gst_media_engine.h"
#include "service/core/logging_service.h"
#include "service/monitor/monitor_recording_session.h"
#include "testing/contact_fingerprints.h"
#include "testing/fake_local_media_runner.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::BabyMonitorRole;
namespace Capability = wendl::BabyMonitorCapability;

namespace {

// The platform side of one node. The runner and the indicators are built on the channels by
// reference, so the channels are declared first: members are destroyed in reverse order, and the
// users go before what they use.
struct Device {
    std::shared_ptr<platform::InProcessPlatformChannels> channels =
        std::make_shared<platform::InProcessPlatformChannels>();
    std::unique_ptr<FakeLocalMediaRunner> runner;
    std::unique_ptr<LocalMediaIndicators> indicators;
    platform::GstMediaEngine engine;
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

// A pair of nodes, each with its own media device. The node indexes a and b also index devices and
// ids, so the two arrays have to be filled in the order in which add() creates the nodes.
class BabyMonitorRecordingGraph : public MeshLab {
public:
    Device devices[2];
    QString ids[2];
    LoggingService logging{false};

    void SetUp() override
    {
        for (int n = 0; n < 2; ++n) {
            TestNode &at = add();
            EXPECT_EQ(finish(at.policy().agree()), std::nullopt);
            // The birth date is counted back from the gate's own today, so the age given is thirty
            // whatever day the lab's clock stands at.
            EXPECT_EQ(finish(at.ageGate().submit(at.ageGate().today().addYears(-30))), std::nullopt);
            Device &device = devices[n];
            device.runner = std::make_unique<FakeLocalMediaRunner>(*device.channels, clock);
            device.indicators = std::make_unique<LocalMediaIndicators>(*device.channels, true);
            device.indicators->initialize();
            // The Device owns the indicators through its unique_ptr, so the registry gets a handle
            // that must not delete them.
            at.services().add<LocalMediaIndicators>(unowned(*device.indicators));
            // What the program's graph registers on the bootstrap's channels.
            addMonitorRecordingStorage(at.services(), device.channels, device.runner->recordingPermission(), logging);
        }
        ASSERT_TRUE(lanPair(b, a));
        ids[a] = node(a).contactIdOfSelf();
        ids[b] = node(b).contactIdOfSelf();
        // Both sides restore as verified the fingerprint they already know for the other. This
        // needs the ids read above, which in turn exist for the peer only once the pairing is
        // done.
        restoreVerifiedFingerprint(node(a).contacts(), ids[b], node(a).contacts().knownFingerprint(ids[b]));
        restoreVerifiedFingerprint(node(b).contacts(), ids[a], node(b).contacts().knownFingerprint(ids[a]));
    }

    void TearDown() override
    {
        // The runtimes leave the registries here because the fixture's devices and engines are
        // destroyed before the MeshLab base that keeps the nodes. The check covers a test that
        // stopped before it installed both.
        for (int n = 0; n < 2; ++n) {
            if (node(n).services().contains<BabyMonitorRuntime>())
                wendl::test::run(node(n).services().remove<BabyMonitorRuntime>());
        }
    }

    // Installed without channels of its own: the graph's are used.
    std::shared_ptr<BabyMonitorRuntime> install(int at, BabyMonitorRole role,
                                                std::optional<wendl::BabyMonitorQr> code = std::nullopt)
    {
        return wendl::test::run(installBabyMonitorFeature(
            node(at).services(), englishCopy(), []() -> QCoro::Task<> { co_return; }, [] { return true; },
            std::move(code), [](const platform::LocalAudioTrack &, BabyMonitorCheck) {}, ids[1 - at], role,
            devices[at].engine, time));
    }
};

TEST_F(BabyMonitorRecordingGraph, AListenerOnTheRealEngineOffersRecordingAndRecordedVideo)
{
    // The monitor comes first, since the listener's code carries the monitor's running session.
    const std::shared_ptr<BabyMonitorRuntime> monitor = install(b, BabyMonitorRole::monitor);
    const wendl::BabyMonitorQr code(node(b).service().publicDiscoveryId(), monitor->controller()->control().session());
    const std::shared_ptr<BabyMonitorRuntime> listener = install(a, BabyMonitorRole::listener, code);

    // The listener's set is compared whole, so a missing or an additional capability fails. The
    // monitor's set is masked further down, which checks the recording bit and leaves its other
    // bits open.
    EXPECT_EQ(listener->controller()->control().capabilities(),
              Capability::listen | Capability::recording | Capability::video | Capability::videoRecording);
    EXPECT_TRUE(listener->handshake());
    EXPECT_TRUE(listener->recordingSession());
    EXPECT_EQ(monitor->controller()->control().capabilities() & Capability::recording, Capability::recording);
}

} // namespace

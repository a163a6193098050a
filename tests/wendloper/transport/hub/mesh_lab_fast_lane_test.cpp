// A disk-size file over a hotspot fast lane between two whole nodes that are contacts over the
// mesh only: A joins over the Windows driver and its in-memory WLAN, B hosts over an in-memory
// driver, and the hotspot sockets are the real ones on the hotspot addresses of a network
// namespace of their own (tests/support/in_hotspot_namespace.sh; skipped outside one).

#include "testing/transport_service_test_access.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "media/attachment_file.h"
#include "model/message.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_repository.h"
#include "service/transfers/file_transfer_state.h"
#include "transport/features/composite_fast_lane_backend.h"
#include "transport/features/fast_lane_coordinator.h"
#include "transport/lanes/fast_lanes.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "lan/lan_transport.h"
#include "support/async_test_support.h"
#include "support/pattern_bytes.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstdlib>

namespace wendloper::test {
namespace {

using namespace std::chrono_literals;

class HotspotLab : public MeshLab {
public:
    void SetUp() override
    {
        if (!std::getenv("WENDL_HOTSPOT_NAMESPACE")) {
            GTEST_SKIP() << "runs only in a network namespace of its own (tests/support/in_hotspot_namespace.sh)";
        }
        waitForWorkers = true;
        // Neighbours over the mesh only: no LAN host is found.
        lanDiscovery = false;
        hotspot = Hotspot::joining;
        add();
        hotspot = Hotspot::hosting;
        add();
        hubLink(a, b);
        ASSERT_TRUE(meshPair(a, b));
        aId = node(a).contactIdOfSelf();
        bId = node(b).contactIdOfSelf();
    }

    std::optional<Message> row(int at, const QString &uniqueId)
    {
        return wendl::test::run(node(at).repository().getMessageByUniqueId(uniqueId));
    }
    bool delivered(int at, const QString &uniqueId)
    {
        const std::optional<Message> stored = row(at, uniqueId);
        return stored && stored->status == MessageStatus::delivered;
    }
    // A sends `bytes` to B as a disk-size file; its id once B holds the offer awaiting consent.
    std::optional<QString> offerToB(const QByteArray &bytes, const QString &name)
    {
        wendl::Future<Message> sending = wendl::share(node(a).messages().files().sendPortableFile(
            std::make_shared<NamedMemoryFile>(bytes, name), bId, node(b).setup.name));
        if (!runUntil([&] { return sending.isReady(); }, 120s) || sending.hasError()) {
            return std::nullopt;
        }
        const QString id = sending.result().uniqueId;
        const bool held = runUntil([&] {
            return node(b).messages().files().largeFileAccepted().value() == MessageFiles::FlagMap{{id, false}};
        }, 60s);
        return held ? std::optional<QString>(id) : std::nullopt;
    }
    bool lanHosting(int at) { return !TransportServiceTestAccess::lanTransport(node(at).service()).hostingPaused() && TransportServiceTestAccess::lanPort(node(at).service()); }
    bool laneOpen(int at) { return bool(TransportServiceTestAccess::fastLanes(node(at).service()).lane(at == a ? bId : aId)); }

    QString aId;
    QString bId;
};

QString sha256Hex(const QByteArray &bytes)
{
    return wendl::hexEncode(wendl::crypto::sha256(bytes));
}

TEST_F(HotspotLab, AHundredMegabyteFileCrossesTheLaneAndLeavesNothingBehind)
{
    ASSERT_TRUE(lanHosting(a));
    ASSERT_TRUE(lanHosting(b));
    const QByteArray bytes = wendl::test::patternBytes(100'000'000, 100);
    const QString hash = sha256Hex(bytes);
    const std::optional<QString> offered = offerToB(bytes, QStringLiteral("hundred.bin"));
    ASSERT_TRUE(offered);
    const QString id = *offered;
    EXPECT_FALSE(row(b, id)->filePath);

    EXPECT_EQ(finish(node(b).messages().files().acceptLargeFile(id)), std::nullopt);
    bool sawLane = false;
    bool hostsPausedMeanwhile = true;
    ASSERT_TRUE(runUntil([&] {
        if (laneOpen(a) && laneOpen(b)) {
            sawLane = true;
            hostsPausedMeanwhile = hostsPausedMeanwhile && !lanHosting(a) && !lanHosting(b);
        }
        return delivered(a, id) && delivered(b, id);
    }, 1200s));
    EXPECT_TRUE(sawLane);
    EXPECT_TRUE(hostsPausedMeanwhile);
    const std::optional<Message> received = row(b, id);
    ASSERT_TRUE(received && received->filePath);
    QFile file(*received->filePath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.size(), 100'000'000);
    EXPECT_EQ(sha256Hex(file.readAll()), hash);

    // Afterwards: no lane, no attempt, no radio owner or driver token, both LAN hosts back.
    ASSERT_TRUE(runUntil([&] {
        return !laneOpen(a) && !laneOpen(b) && !node(a).service().messagingTransport().fastLaneBusy() &&
               !node(b).service().messagingTransport().fastLaneBusy() && lanHosting(a) && lanHosting(b);
    }, 60s));
    EXPECT_FALSE(TransportServiceTestAccess::fastLanes(node(a).service()).backend()->ownedToken());
    EXPECT_FALSE(TransportServiceTestAccess::fastLanes(node(b).service()).backend()->ownedToken());
    ASSERT_TRUE(hostingDriver(b));
    EXPECT_TRUE(hostingDriver(b)->active.isEmpty());
    EXPECT_FALSE(hostingDriver(b)->calls.isEmpty());
}

TEST_F(HotspotLab, ALostHotspotMidFileEndsTheLaneAndANewLaneResumesFromWhatBHolds)
{
    const QByteArray bytes = wendl::test::patternBytes(100'000'000, 7);
    const QString hash = sha256Hex(bytes);
    const std::optional<QString> offered = offerToB(bytes, QStringLiteral("lost.bin"));
    ASSERT_TRUE(offered);
    const QString id = *offered;
    EXPECT_EQ(finish(node(b).messages().files().acceptLargeFile(id)), std::nullopt);

    // Part of the file is at B when B's driver reports its hotspot lost.
    const auto progress = [&]() -> double {
        const MessageFiles::TransferMap map = node(b).messages().files().fileTransfers().value();
        const auto found = map.find(id);
        return found == map.end() ? 0.0 : found->second->progress().value();
    };
    ASSERT_TRUE(workUntil([&] { return laneOpen(b) && progress() > 0.2; }));
    const std::optional<QString> token = TransportServiceTestAccess::fastLanes(node(b).service()).backend()->ownedToken();
    ASSERT_TRUE(token);
    const double atLoss = progress();
    ASSERT_LT(atLoss, 1.0);
    hostingDriver(b)->lost.add(*token);
    ASSERT_TRUE(runUntil([&] { return !laneOpen(a) && !laneOpen(b); }, 30s));

    // A new lane under a new token carries the rest; B's progress never starts over (a transfer
    // record made anew shows 0 until it has read what B holds).
    double lowest = 1.0;
    bool sawNewLane = false;
    ASSERT_TRUE(runUntil([&] {
        if (laneOpen(b)) {
            sawNewLane = sawNewLane || TransportServiceTestAccess::fastLanes(node(b).service()).backend()->ownedToken() != token;
            if (progress() > 0.0) {
                lowest = std::min(lowest, progress());
            }
        }
        return delivered(a, id) && delivered(b, id);
    }, 1200s));
    EXPECT_TRUE(sawNewLane);
    EXPECT_GE(lowest, atLoss - 0.01);
    const std::optional<Message> received = row(b, id);
    ASSERT_TRUE(received && received->filePath);
    QFile file(*received->filePath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(sha256Hex(file.readAll()), hash);
    ASSERT_TRUE(runUntil([&] { return !laneOpen(a) && !laneOpen(b) && lanHosting(a) && lanHosting(b); }, 60s));
}

} // namespace
} // namespace wendloper::test

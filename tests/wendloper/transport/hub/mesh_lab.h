#pragma once

// Whole nodes in one process on one manual clock: each a TestNode over its own SQLite file and
// stores that survive a restart. Links are real LAN sessions over loopback, the simulated
// Bluetooth LE radio, or the router link hub; DNS-SD runs on one in-memory network.

#include "repository/sqlite_connection.h"
#include "service/diagnostics/field_diagnostics_service.h"
#include "testing/counting_time_source.h"
#include "testing/fake_ble_air.h"
#include "testing/fake_ble_plugin.h"
#include "testing/fake_fast_lane_backend.h"
#include "testing/fake_hotspot_network_dialog.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_transport_ports.h"
#include "testing/fake_url_launcher.h"
#include "testing/memory_hotspot_native.h"
#include "testing/test_node.h"

#include "service/groups/group_media_service.h"

#include "core/async.h"
#include "core/time_source.h"
#include "features/social/profile_thumbnail.h"
#include "platform/in_memory_service_bus.h"
#include "support/mesh_link_hub.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper::test {

// The nodes by their letters, in the order they were added.
inline constexpr int a = 0;
inline constexpr int b = 1;
inline constexpr int c = 2;

// How many of `received` carry `uniqueId`.
inline int receivedCount(const std::vector<TestNode::Received> &received, const QString &uniqueId)
{
    return int(std::count_if(received.begin(), received.end(),
                             [&](const TestNode::Received &entry) { return entry.uniqueId == uniqueId; }));
}

class MeshLab : public ::testing::Test {
public:
    static constexpr wendl::Micros kStep = std::chrono::milliseconds(10);

    MeshLab();
    ~MeshLab() override;

    // Adds and starts a node "Node-<letter>", its radio on the air when `ble` is set.
    TestNode &add(bool ble = false);
    TestNode &node(int index) { return *slots_[index]->node; }
    int size() const { return int(slots_.size()); }
    // Stops the node and starts it again from its stores; with `newIdentity` its secure store is
    // emptied first, so it comes back as someone else. `whileDown` runs between the two.
    TestNode &restart(int index, bool newIdentity = false, const std::function<void()> &whileDown = {});

    // Moves the clock in steps until `done` holds or `timeout` of virtual time passed; answers
    // `done`. With `waitForWorkers` set, the clock also waits while a worker (an import, a digest,
    // disk I/O) still runs.
    bool runUntil(const std::function<bool()> &done, wendl::Micros timeout = std::chrono::seconds(10));
    void pump(wendl::Micros total);
    // Lets the real work run (sockets, workers, deferred steps) without moving the clock until
    // `done` holds; answers `done`. `limitMs` only bounds the wait, in real time.
    bool workUntil(const std::function<bool()> &done, int limitMs = 60'000);
    bool waitForWorkers = false;
    // Nodes added from now on get a field test recorder of their own.
    bool recorders = false;
    // Nodes added from now on build the area voice service (as the start-up does).
    bool areaVoice = true;
    // Nodes added from now on install the Bitchat feature, as the start-up does.
    bool bitchat = false;
    // Nodes added from now on record through this recorder; none: a fake one.
    std::function<std::unique_ptr<AudioRecorder>()> audioRecorder;
    // The hotspot of nodes added from now on: none (a driver that can neither host nor join), a joining one
    // over the Windows driver and its in-memory WLAN (joined as 192.168.49.2/24 at once), or a
    // hosting one over an in-memory driver (192.168.49.1). Its sockets are the real ones, which
    // need the hotspot network namespace. The dialog answers yes unless told otherwise.
    enum class Hotspot { none, joining, hosting };
    Hotspot hotspot = Hotspot::none;
    // Nodes added from now on open their fast lanes over the lab's one in-memory medium in place of
    // the hotspot: the first such node joins, the next hosts, and so on. A lane is real: its two
    // ends authenticate over the medium's link, which a test can close or fail.
    bool memoryFastLanes = false;
    // The in-memory medium's backend of a node, once its fast lanes were first used; none otherwise.
    FakeFastLaneBackend *fastLaneBackend(int index) const { return slots_[index]->fastLaneBackend.get(); }
    // Nodes added from now on announce and browse the local network, so contacts also meet over
    // LAN sessions; without it hub links are their only way, which a test can cut.
    bool lanDiscovery = true;
    // Nodes added from now on also bind these addresses (a hotspot's, in its network namespace).
    QStringList interfaceAddresses;
    // Nodes added from now on host on the port of their first start again after a restart, as
    // the program comes back on its default port.
    bool keepLanPort = false;
    FakeHotspotNetworkDialog &hotspotDialog(int index) { return slots_[index]->dialog; }
    FakeUrlLauncher &urlLauncher(int index) { return slots_[index]->launcher; }
    // The in-memory driver of a hosting node while it runs; none otherwise.
    MemoryHotspotNative *hostingDriver(int index) const { return slots_[index]->hostingDriver; }
    FieldDiagnosticsService &recorder(int index) { return *slots_[index]->recorder; }
    // Runs a task to its end while the clock moves; its error comes back as its text.
    template<typename T>
    std::optional<QString> finish(QCoro::Task<T> task, wendl::Micros timeout = std::chrono::seconds(20))
    {
        wendl::Future<T> future = wendl::share(std::move(task));
        if (!runUntil([&] { return future.isReady(); }, timeout)) {
            return QStringLiteral("pending");
        }
        if (future.hasError()) {
            return wendl::exceptionMessage(future.error());
        }
        return std::nullopt;
    }

    // Joins two routers on the link hub as "hub:<a><b>" ("hub:ab") and lets presence travel.
    void hubLink(int a, int b);
    static QString hubLinkId(int a, int b);
    // Joins two routers over the "ble:<a><b>" hub link ("ble:ab"), written through one guarded
    // writer as the Bluetooth LE transport writes, and lets presence travel.
    void bleLink(int a, int b);
    static QString bleLinkId(int a, int b);
    // Cuts every hub link, "hub:" and "ble:", between running nodes: a node still running must not
    // write to the router of one stopped.
    void cutLinks();
    // Turns the sociable mode of a node on which `installSociable` ran on or off, as a live gesture.
    std::optional<QString> setSociableMode(int at, bool on);
    // A second connection holding the write lock of the node's database: every transaction of the
    // node begins immediate, so each fails until the lock goes ("ROLLBACK" on it, or its end).
    std::unique_ptr<SqliteConnection> lockDatabase(int at);
    // The node, in sociable mode, saves `photo` with the "Everyone" choice; true once it is approved.
    bool approvePublicPhoto(int at, const wendl::ProfileThumbnail &photo);
    // Adds `count` nodes, each joined on the link hub to the one added before it.
    void addLine(int count);
    // `from` connects to `to`'s LAN host (at `url` when given, a relay to it say); answers the
    // endpoint id `from` gave the session.
    std::optional<QString> lanConnect(int from, int to, const std::optional<QString> &url = std::nullopt);
    // `from` connects to `to`'s LAN host and `to` accepts; true once both know each other, with
    // conversation consent, and `from` maps `to` to the session's endpoint.
    bool lanPair(int from, int to, const std::optional<QString> &url = std::nullopt);
    // Pairs `from` with `to` over the mesh: `from` asks, `to` accepts; true once both hold a
    // private session.
    bool meshPair(int from, int to);
    // `from`, with memoryFastLanes, opens a fast lane to `to` for a file `to` has not heard of; the
    // lease once both hold the lane, or none.
    std::shared_ptr<FastLaneLease> openFastLane(int from, int to);
    // The node's group media service, as its start-up built it.
    GroupMediaService &groupMedia(int index) { return node(index).groupMedia(); }

    wendl::ManualTimeSource clock;
    CountingTimeSource time{clock};
    wendl::InMemoryServiceBus bus;
    platform::FakeBleAir air{clock, 7};
    // Let go after the nodes stopped and before they go.
    std::unique_ptr<wendl::MeshLinkHub> hub = std::make_unique<wendl::MeshLinkHub>(time);

private:
    struct Slot {
        QString folder;
        QString name;
        QString deviceId;
        FakeSecureStore secureStore;
        FakePreferenceStore preferences;
        std::unique_ptr<platform::FakeBlePlugin> radio;
        std::unique_ptr<FieldDiagnosticsService> recorder;
        Hotspot hotspot = Hotspot::none;
        bool lanDiscovery = true;
        QStringList interfaceAddresses;
        bool keepLanPort = false;
        quint16 lanPort = 0;
        FakeHotspotNetworkDialog dialog;
        FakeUrlLauncher launcher;
        MemoryHotspotNative *hostingDriver = nullptr;
        bool memoryFastLanes = false;
        int fastLaneSide = 0;
        std::shared_ptr<FakeFastLaneBackend> fastLaneBackend;
        std::unique_ptr<TestNode> node;
    };
    void open(Slot &slot);
    // One turn of real work: deferred steps, posted events and (when asked) the workers.
    void turn();

    QTemporaryDir root_;
    std::shared_ptr<FakeFastLaneBackend::Medium> fastLaneMedium_ = std::make_shared<FakeFastLaneBackend::Medium>();
    int fastLaneNodes_ = 0;
    std::vector<std::unique_ptr<Slot>> slots_;
};

} // namespace wendloper::test

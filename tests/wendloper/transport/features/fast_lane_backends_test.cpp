// The composite and hotspot fast-lane backends over an in-memory driver (and the Windows driver
// over its in-memory WLAN), a real LAN transport whose hosting the preparation pauses, and
// in-memory hotspot links: ownership of the radio, every failure path leaving nothing behind.

#include "transport/features/composite_fast_lane_backend.h"
#include "transport/features/hotspot_fast_lane_backend.h"

#include "platform/windows_hotspot_native.h"
#include "platform/windows_wlan_worker.h"
#include "testing/fake_windows_wlan_api.h"
#include "testing/fake_wlan_worker.h"
#include "testing/memory_hotspot_native.h"
#include "wendl_transport/lan/lan_node.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include "lan/hotspot_lan_reservation.h"
#include "lan/hotspot_parameters.h"

#include <gtest/gtest.h>

#include <deque>

namespace wendloper {
namespace {

using wendl::FastLaneMedium;
using wendl::FastLaneRole;
using wendl::Json;
using wendl::test::expectError;
using wendl::test::run;

const QString kToken = QStringLiteral("abcdefghijklmnopqrstuvwx");

Json peerParameters()
{
    return Json{{"ssid", "DIRECT-peer"}, {"password", "peer-hotspot-pass"}, {"host", "192.168.49.1"}, {"port", 40123}};
}

wendl::FastLanePreparation preparation(FastLaneRole role = FastLaneRole::connector, Json parameters = peerParameters())
{
    wendl::FastLanePreparation p;
    p.token = kToken;
    p.medium = FastLaneMedium::hotspot;
    p.physicalRole = role;
    p.peerId = QStringLiteral("peer");
    p.parameters = std::move(parameters);
    p.parameterUpdates = std::make_shared<wendl::FastLaneParameterUpdates>();
    return p;
}

// A hotspot backend over the given driver, with every callback scriptable and counted.
struct Hotspot {
    explicit Hotspot(std::shared_ptr<wendl::HotspotNative> native = std::make_shared<MemoryHotspotNative>())
        : driver(std::move(native))
    {
        run(lan.transport->host());
        HotspotFastLaneBackendDeps deps;
        deps.platform = wendl::FastLanePlatform::windows;
        deps.driver = driver;
        deps.sockets = sockets;
        deps.reservations = [this] {
            ++reservations;
            return std::make_shared<wendl::HotspotLanReservation>(
                *lan.transport,
                [this]() -> QCoro::Task<> {
                    ++paused;
                    co_return;
                },
                [this]() -> QCoro::Task<> {
                    ++resumed;
                    co_await lan.transport->host();
                });
        };
        deps.approval = [this](wendl::FastLanePreparation, std::function<bool()>,
                               wendl::Future<void>) -> QCoro::Task<bool> {
            ++approvals;
            if (heldApproval) {
                const wendl::Future<bool> answer = heldApproval->future();
                co_return co_await answer;
            }
            co_return approve;
        };
        deps.prepareRadios = [this](HotspotRadioRequest request) -> QCoro::Task<bool> {
            radioPrompts.push_back(request.mayPrompt);
            co_return radiosReady;
        };
        deps.available = [this] { return available; };
        deps.sharedNetworkInUse = [this] { return sharedInUse; };
        deps.permissionHelp = [this](const wendl::FastLanePreparation &) { ++permissionHelps; };
        deps.publicNetworkHelp = [this](const wendl::FastLanePreparation &) { ++publicHelps; };
        backend = std::make_shared<HotspotFastLaneBackend>(std::move(deps));
    }
    ~Hotspot()
    {
        run(backend->close());
        run(lan.transport->dispose());
    }

    MemoryHotspotNative &memory() { return static_cast<MemoryHotspotNative &>(*driver); }

    // Nothing of an attempt is left: no preparation, no driver token, LAN hosting back.
    void expectNothingLeft()
    {
        EXPECT_FALSE(backend->hasCurrentPreparation());
        if (auto *native = dynamic_cast<MemoryHotspotNative *>(driver.get())) {
            EXPECT_TRUE(native->active.isEmpty());
        }
        EXPECT_EQ(paused, resumed);
        EXPECT_FALSE(lan.transport->hostingPaused());
        EXPECT_TRUE(lan.transport->port().has_value());
    }

    wendl::test::LanNode lan{QStringLiteral("Ada"), QStringLiteral("127.0.0.2")};
    std::shared_ptr<wendl::HotspotNative> driver;
    std::shared_ptr<MemoryHotspotSockets> sockets = std::make_shared<MemoryHotspotSockets>();
    std::shared_ptr<HotspotFastLaneBackend> backend;
    bool approve = true;
    std::optional<wendl::Completer<bool>> heldApproval;
    bool radiosReady = true;
    bool available = true;
    bool sharedInUse = false;
    int approvals = 0;
    int reservations = 0;
    int paused = 0;
    int resumed = 0;
    int permissionHelps = 0;
    int publicHelps = 0;
    std::vector<bool> radioPrompts;
};

// A backend whose prepare and cancel wait until the test lets them go.
class HeldBackend final : public wendl::FastLaneBackend {
public:
    class Lane final : public wendl::PreparedFastLane {
    public:
        wendl::Future<std::shared_ptr<wendl::FastLaneLink>> connection() override { return link.future(); }
        Json parameters() const override { return Json::object(); }
        QCoro::Task<> close() override
        {
            ++closes;
            co_return;
        }
        wendl::Completer<std::shared_ptr<wendl::FastLaneLink>> link;
        int closes = 0;
    };

    QCoro::Task<wendl::FastLaneCapabilities> capabilities() override
    {
        if (failCapabilities) {
            wendl::raise<wendl::StateError>("No radio");
        }
        co_return wendl::FastLaneCapabilities(wendl::FastLanePlatform::windows, media, flags);
    }
    QCoro::Task<std::shared_ptr<wendl::PreparedFastLane>> prepare(wendl::FastLanePreparation) override
    {
        const wendl::Future<void> released = prepared.future();
        co_await released;
        co_return std::shared_ptr<wendl::PreparedFastLane>(lane);
    }
    QCoro::Task<> cancel(QString token) override
    {
        cancels.push_back(token);
        if (holdCancel) {
            const wendl::Future<void> released = holdCancel->future();
            co_await released;
        }
    }
    QCoro::Task<> close() override
    {
        ++closes;
        co_return;
    }

    std::set<FastLaneMedium> media{FastLaneMedium::wifiAware};
    wendl::FastLaneCapabilityFlags flags;
    bool failCapabilities = false;
    wendl::Completer<void> prepared;
    std::optional<wendl::Completer<void>> holdCancel;
    std::shared_ptr<Lane> lane = std::make_shared<Lane>();
    std::vector<QString> cancels;
    int closes = 0;
};

TEST(CompositeFastLaneBackend, OneTokenOwnsTheRadioAndAnUnservedMediumIsRefused)
{
    Hotspot hotspot;
    hotspot.heldApproval.emplace();
    CompositeFastLaneBackend composite(wendl::FastLanePlatform::windows, {{FastLaneMedium::hotspot, hotspot.backend}});

    wendl::Future<std::shared_ptr<wendl::PreparedFastLane>> first = wendl::share(composite.prepare(preparation()));
    wendl::test::settle();
    EXPECT_EQ(composite.ownedToken(), kToken);
    wendl::FastLanePreparation second = preparation();
    second.token = QStringLiteral("zyxwvutsrqponmlkjihgfedc");
    expectError<wendl::StateError>([&] { run(composite.prepare(second)); },
                                   QStringLiteral("Temporary radio already owned or unavailable"));

    // Cancelling the owner while the hotspot still waits for the approval fails that prepare.
    run(composite.cancel(kToken));
    expectError<wendl::StateError>([&] { run(first); }, QStringLiteral("Hotspot cancelled"));
    hotspot.heldApproval->complete(true); // a late answer changes nothing
    wendl::test::settle();
    EXPECT_FALSE(composite.ownedToken());
    hotspot.expectNothingLeft();

    wendl::FastLanePreparation aware = preparation();
    aware.medium = FastLaneMedium::wifiAware;
    expectError<wendl::StateError>([&] { run(composite.prepare(aware)); },
                                   QStringLiteral("Temporary radio already owned or unavailable"));
    run(composite.close());
    expectError<wendl::StateError>([&] { run(composite.prepare(preparation())); },
                                   QStringLiteral("Temporary radio already owned or unavailable"));
}

TEST(CompositeFastLaneBackend, ALaneThatArrivesWhileItsTokenStopsIsClosed)
{
    auto held = std::make_shared<HeldBackend>();
    held->holdCancel.emplace();
    CompositeFastLaneBackend composite(wendl::FastLanePlatform::windows, {{FastLaneMedium::wifiAware, held}});
    wendl::FastLanePreparation aware = preparation();
    aware.medium = FastLaneMedium::wifiAware;

    wendl::Future<std::shared_ptr<wendl::PreparedFastLane>> preparing = wendl::share(composite.prepare(aware));
    wendl::test::settle();
    wendl::Future<void> stopping = wendl::share(composite.cancel(kToken));
    wendl::test::settle();
    held->prepared.complete(); // the backend finishes while the stop waits for its cancel
    wendl::test::settle();
    held->holdCancel->complete();
    expectError<wendl::StateError>([&] { run(preparing); }, QStringLiteral("Temporary preparation cancelled"));
    run(stopping);
    EXPECT_GE(held->lane->closes, 1);
    EXPECT_FALSE(composite.ownedToken());
}

TEST(CompositeFastLaneBackend, CapabilitiesLeaveOutAFailingBackendAndListNothingOnceClosed)
{
    auto aware = std::make_shared<HeldBackend>();
    aware->flags.awareModes = {wendl::FastLaneAwareMode::pairedR4};
    aware->flags.wifiAwareInUse = true;
    auto failing = std::make_shared<HeldBackend>();
    failing->media = {FastLaneMedium::nearby};
    failing->failCapabilities = true;
    auto hotspot = std::make_shared<HeldBackend>();
    hotspot->media = {FastLaneMedium::hotspot};
    hotspot->flags.canJoinHotspot = true;
    CompositeFastLaneBackend composite(wendl::FastLanePlatform::windows, {{FastLaneMedium::wifiAware, aware},
                                                                         {FastLaneMedium::nearby, failing},
                                                                         {FastLaneMedium::hotspot, hotspot}});

    const wendl::FastLaneCapabilities merged = run(composite.capabilities());
    EXPECT_EQ(merged.media(), (std::set<FastLaneMedium>{FastLaneMedium::wifiAware, FastLaneMedium::hotspot}));
    EXPECT_EQ(merged.awareModes(), (std::set<wendl::FastLaneAwareMode>{wendl::FastLaneAwareMode::pairedR4}));
    EXPECT_TRUE(merged.canJoinHotspot());
    EXPECT_FALSE(merged.canHostHotspot());
    EXPECT_TRUE(merged.wifiAwareInUse());
    EXPECT_FALSE(merged.nearbyInUse());
    EXPECT_EQ(run(composite.createOfferParameters(FastLaneMedium::hotspot)), Json::object());

    run(composite.close());
    EXPECT_TRUE(run(composite.capabilities()).media().empty());
    EXPECT_EQ(aware->closes + failing->closes + hotspot->closes, 3);
}

TEST(HotspotFastLaneBackend, RefusesWhileTheLanIsInUseUnavailableOrForABadToken)
{
    Hotspot hotspot;
    hotspot.sharedInUse = true;
    const QString refused = QStringLiteral("Hotspot unavailable or already owned");
    expectError<wendl::StateError>([&] { run(hotspot.backend->prepare(preparation())); }, refused);
    hotspot.sharedInUse = false;
    hotspot.available = false;
    expectError<wendl::StateError>([&] { run(hotspot.backend->prepare(preparation())); }, refused);
    hotspot.available = true;
    wendl::FastLanePreparation bad = preparation();
    bad.token = QStringLiteral("short");
    expectError<wendl::StateError>([&] { run(hotspot.backend->prepare(bad)); }, refused);
    EXPECT_EQ(hotspot.reservations, 0);
    EXPECT_TRUE(run(hotspot.backend->capabilities()).sharedNetworkInUse() == false);
}

TEST(HotspotFastLaneBackend, OnTheWindowsDriverItJoinsOnlyAndAListenerIsRefused)
{
    Hotspot hotspot(std::make_shared<WindowsHotspotNative>(fakeWlanWorker));
    const wendl::FastLaneCapabilities capabilities = run(hotspot.backend->capabilities());
    EXPECT_EQ(capabilities.media(), std::set<FastLaneMedium>{FastLaneMedium::hotspot});
    EXPECT_TRUE(capabilities.canJoinHotspot());
    EXPECT_FALSE(capabilities.canHostHotspot());
    EXPECT_EQ(capabilities.platform(), wendl::FastLanePlatform::windows);

    expectError<wendl::StateError>([&] { run(hotspot.backend->prepare(preparation(FastLaneRole::listener))); },
                                   QStringLiteral("Hotspot role unavailable"));
    EXPECT_EQ(hotspot.reservations, 0);
    hotspot.expectNothingLeft();
}

struct FailureCase {
    const char *name;
    std::function<void(Hotspot &)> script;
    bool mayPrompt;
    // The state error's text; empty: FastLaneApprovalRequired.
    QString stateError;
    int permissionHelps;
    int publicHelps;
};

TEST(HotspotFastLaneBackend, EveryFailureLeavesNoTokenNoReservationAndHostingBack)
{
    const std::vector<FailureCase> cases{
        {"refused approval", [](Hotspot &h) { h.approve = false; }, true, {}, 0, 0},
        {"public network required",
         [](Hotspot &h) { h.memory().joinFailure = std::make_exception_ptr(wendl::HotspotPublicNetworkRequired()); },
         true, {}, 0, 1},
        {"permission required",
         [](Hotspot &h) { h.memory().joinFailure = std::make_exception_ptr(wendl::HotspotPermissionRequired()); },
         true, {}, 1, 0},
        {"radios refused while prompting", [](Hotspot &h) { h.radiosReady = false; }, true, {}, 0, 0},
        {"radios refused without prompting", [](Hotspot &h) { h.radiosReady = false; }, false,
         QStringLiteral("Hotspot permission unavailable"), 0, 0},
        {"join failure",
         [](Hotspot &h) { h.memory().joinFailure = std::make_exception_ptr(wendl::StateError("No network")); }, true,
         QStringLiteral("No network"), 0, 0},
        {"unavailable midway",
         [](Hotspot &h) { h.memory().hold.emplace(); }, true, QStringLiteral("Hotspot cancelled"), 0, 0},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        Hotspot hotspot;
        c.script(hotspot);
        wendl::FastLanePreparation p = preparation();
        p.mayPrompt = c.mayPrompt;
        wendl::Future<std::shared_ptr<wendl::PreparedFastLane>> preparing =
            wendl::share(hotspot.backend->prepare(p));
        wendl::test::settle();
        if (hotspot.memory().hold) {
            hotspot.available = false;
            hotspot.memory().hold->complete();
        }
        if (c.stateError.isEmpty()) {
            expectError<wendl::FastLaneApprovalRequired>([&] { run(preparing); },
                                                         QStringLiteral("Fast lane approval required"));
        } else {
            expectError<wendl::StateError>([&] { run(preparing); }, c.stateError);
        }
        EXPECT_EQ(hotspot.permissionHelps, c.permissionHelps);
        EXPECT_EQ(hotspot.publicHelps, c.publicHelps);
        hotspot.available = true;
        hotspot.expectNothingLeft();
        EXPECT_TRUE(hotspot.memory().stopped.contains(kToken));
    }
}

TEST(HotspotFastLaneBackend, AConnectorJoinsWithThePeersParametersAndCarriesItsMessages)
{
    Hotspot hotspot;
    // The parameters arrive after the preparation began.
    wendl::FastLanePreparation p = preparation(FastLaneRole::connector, Json::object());
    const std::shared_ptr<wendl::FastLaneParameterUpdates> updates = p.parameterUpdates;
    wendl::Future<std::shared_ptr<wendl::PreparedFastLane>> preparing = wendl::share(hotspot.backend->prepare(p));
    wendl::test::settle();
    EXPECT_FALSE(preparing.isReady());
    EXPECT_TRUE(hotspot.lan.transport->hostingPaused());
    updates->publish(peerParameters());
    const std::shared_ptr<wendl::PreparedFastLane> lane = run(preparing);
    EXPECT_EQ(lane->parameters(), Json::object());
    ASSERT_EQ(hotspot.memory().joined.size(), 1u);
    EXPECT_EQ(hotspot.memory().joined[0].host(), QStringLiteral("192.168.49.1"));
    EXPECT_EQ(hotspot.memory().joined[0].port(), 40123);

    const std::shared_ptr<wendl::FastLaneLink> link = run(lane->connection());
    std::vector<QByteArray> received;
    QObject::connect(&link->incoming(), &wendl::SessionIncoming::received, [&](const wendl::SessionLinkMessage &m) {
        received.push_back(std::get<QByteArray>(m));
    });
    link->incoming().replay();
    run(hotspot.sockets->peers[0]->write(QByteArray("hello")));
    run(link->write(QByteArray("there")));
    wendl::test::settle();
    EXPECT_EQ(received, std::vector<QByteArray>{QByteArray("hello")});
    EXPECT_EQ(run(hotspot.sockets->peers[0]->next()), QByteArray("there"));

    run(hotspot.backend->cancel(kToken));
    EXPECT_TRUE(hotspot.sockets->links[0]->isClosed());
    EXPECT_TRUE(link->incoming().isEnded());
    hotspot.expectNothingLeft();
}

TEST(HotspotFastLaneBackend, TheOwnTokenReportedLostEndsThePreparation)
{
    Hotspot hotspot;
    hotspot.sockets->hold.emplace();
    const std::shared_ptr<wendl::PreparedFastLane> lane = run(hotspot.backend->prepare(preparation()));
    hotspot.memory().lost.add(QStringLiteral("zyxwvutsrqponmlkjihgfedc")); // another token: nothing
    wendl::test::settle();
    EXPECT_FALSE(lane->connection().isReady());
    hotspot.memory().lost.add(kToken);
    expectError<wendl::FastLaneConnectionException>([&] { run(lane->connection()); },
                                                    QStringLiteral("Hotspot network lost"));
    hotspot.sockets->hold->complete();
    wendl::test::settle();
    run(hotspot.backend->cancel(kToken));
    hotspot.expectNothingLeft();
    // The link that arrived after the end was closed.
    ASSERT_EQ(hotspot.sockets->links.size(), 1u);
    EXPECT_TRUE(hotspot.sockets->links[0]->isClosed());
}

} // namespace
} // namespace wendloper

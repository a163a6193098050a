// The app-sharing hotspot over an in-memory hosting driver (and the Windows driver over its real
// worker, which never hosts) and a real LAN transport whose hosting its reservation pauses: the
// start's steps and refusals, currency, network loss and the one teardown.

#include "transport/features/app_sharing_hotspot.h"

#include "platform/windows_hotspot_native.h"
#include "testing/fake_wlan_worker.h"
#include "testing/memory_hotspot_native.h"
#include "wendl_transport/lan/lan_node.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include "lan/hotspot_lan_reservation.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::expectError;
using wendl::test::run;

// Runs the loop until the future settles (the worker thread and the LAN transport work for real).
template<typename T>
void settle(const wendl::Future<T> &future)
{
    EXPECT_TRUE(wendl::test::waitInEventLoop([&] { return future.isReady(); }, 30000, 5));
}

// One sharing hotspot with every callback scripted and counted.
struct Sharing {
    explicit Sharing(std::shared_ptr<wendl::HotspotNative> native = std::make_shared<MemoryHotspotNative>())
        : driver(std::move(native))
    {
        run(lan.transport->host());
        hotspot = std::make_unique<AppSharingHotspot>(
            [this](std::function<bool()>, wendl::Future<void>) -> QCoro::Task<bool> {
                ++confirmations;
                co_return confirm;
            },
            [this]() -> QCoro::Task<> {
                ++teardowns;
                if (teardownFailure) {
                    std::rethrow_exception(std::exchange(teardownFailure, nullptr));
                }
                co_return;
            },
            [this] {
                ++reservations;
                return std::make_shared<wendl::HotspotLanReservation>(
                    *lan.transport, []() -> QCoro::Task<> { co_return; },
                    [this]() -> QCoro::Task<> { co_await lan.transport->host(); });
            },
            [this] { return owned; }, driver,
            [this](std::function<bool()>, wendl::Future<void>) -> QCoro::Task<bool> {
                ++radioRequests;
                co_return radios;
            });
    }
    ~Sharing()
    {
        settle(hotspot->close());
        run(lan.transport->dispose());
    }

    MemoryHotspotNative &memory() { return static_cast<MemoryHotspotNative &>(*driver); }
    wendl::Future<wendl::HotspotHostNetwork> started()
    {
        const wendl::Future<wendl::HotspotHostNetwork> start = hotspot->start();
        settle(start);
        return start;
    }

    wendl::test::LanNode lan{QStringLiteral("Ada"), QStringLiteral("127.0.0.2")};
    std::shared_ptr<wendl::HotspotNative> driver;
    std::unique_ptr<AppSharingHotspot> hotspot;
    bool confirm = true;
    bool radios = true;
    bool owned = true;
    std::exception_ptr teardownFailure;
    int confirmations = 0;
    int teardowns = 0;
    int reservations = 0;
    int radioRequests = 0;
};

template<typename Error>
void expectFailed(const wendl::Future<wendl::HotspotHostNetwork> &start, const QString &message)
{
    ASSERT_TRUE(start.isReady());
    expectError<Error>([&] { start.result(); }, message);
}

TEST(AppSharingHotspotTest, ADriverThatCannotHostIsRefusedBeforeAnyQuestion)
{
    {
        // The Windows driver's lost tokens end at once: the hotspot retires before the state comes.
        Sharing windows(std::make_shared<WindowsHotspotNative>(fakeWlanWorker));
        EXPECT_EQ(windows.hotspot->token().size(), 24);
        expectFailed<wendl::StateError>(windows.started(), QStringLiteral("Sharing network ended"));
        EXPECT_TRUE(windows.hotspot->isRetired());
        EXPECT_EQ(windows.confirmations, 0);
        EXPECT_EQ(windows.reservations, 0);
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return windows.hotspot->isClosed(); }, 10000, 10));
        run(windows.driver->close());
    }
    Sharing joining;
    joining.memory().answer = wendl::HotspotNativeState{false, true};
    expectFailed<wendl::StateError>(joining.started(), QStringLiteral("Sharing network unavailable"));
    EXPECT_EQ(joining.confirmations, 0);
    EXPECT_EQ(joining.reservations, 0);
}

TEST(AppSharingHotspotTest, OneStartHostsUnderTheTokenWithLanHostingPaused)
{
    Sharing sharing;
    sharing.memory().hold.emplace();
    const wendl::Future<wendl::HotspotHostNetwork> first = sharing.hotspot->start();
    const wendl::Future<wendl::HotspotHostNetwork> second = sharing.hotspot->start();
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !sharing.memory().calls.isEmpty(); }, 10000, 10));
    expectError<wendl::StateError>([&] { sharing.hotspot->reservation(); },
                                   QStringLiteral("Sharing network is not ready"));
    EXPECT_FALSE(sharing.hotspot->network());
    sharing.memory().hold->complete();
    sharing.memory().hold.reset();
    settle(first);
    settle(second);
    EXPECT_EQ(first.result().ssid(), QStringLiteral("DIRECT-wendl"));
    EXPECT_EQ(second.result().ssid(), QStringLiteral("DIRECT-wendl"));
    EXPECT_EQ(sharing.memory().calls, QStringList{QStringLiteral("host ") + sharing.hotspot->token()});
    EXPECT_EQ(sharing.confirmations, 1);
    EXPECT_EQ(sharing.radioRequests, 1);
    EXPECT_TRUE(sharing.lan.transport->hostingPaused());
    EXPECT_TRUE(sharing.hotspot->reservation());
    ASSERT_TRUE(sharing.hotspot->network());

    // The owner no longer wants it: not current, no network, no reservation.
    sharing.owned = false;
    EXPECT_FALSE(sharing.hotspot->current());
    EXPECT_FALSE(sharing.hotspot->network());
    expectError<wendl::StateError>([&] { sharing.hotspot->reservation(); }, QStringLiteral("Sharing network ended"));
    expectFailed<wendl::StateError>(sharing.hotspot->start(), QStringLiteral("Sharing network ended"));
}

TEST(AppSharingHotspotTest, ARefusedConfirmationOrRadiosFailTheStart)
{
    Sharing declined;
    declined.confirm = false;
    expectFailed<wendl::StateError>(declined.started(), QStringLiteral("Sharing network was not approved"));
    EXPECT_EQ(declined.reservations, 0);

    Sharing radios;
    radios.radios = false;
    const wendl::Future<wendl::HotspotHostNetwork> refused = radios.started();
    ASSERT_TRUE(refused.isReady());
    try {
        refused.result();
        ADD_FAILURE() << "the start succeeded";
    } catch (const wendl::HotspotPermissionRequired &error) {
        EXPECT_STREQ(error.typeName(), "HotspotPermissionRequired");
    }
    EXPECT_TRUE(radios.memory().calls.isEmpty());
    // Closing gives LAN hosting back.
    settle(radios.hotspot->close());
    EXPECT_FALSE(radios.lan.transport->hostingPaused());
}

TEST(AppSharingHotspotTest, OnlyTheOwnLostTokenRetiresAndClosesItOnce)
{
    Sharing sharing;
    ASSERT_FALSE(sharing.started().hasError());
    sharing.memory().lost.add(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWX"));
    EXPECT_TRUE(sharing.hotspot->current());
    sharing.memory().lost.add(sharing.hotspot->token());
    sharing.memory().lost.add(sharing.hotspot->token());
    EXPECT_TRUE(sharing.hotspot->isRetired());
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return sharing.hotspot->isClosed(); }, 10000, 10));
    EXPECT_EQ(sharing.teardowns, 1);
    EXPECT_TRUE(sharing.memory().active.isEmpty());
    EXPECT_FALSE(sharing.lan.transport->hostingPaused());
    EXPECT_TRUE(sharing.lan.transport->port().has_value());
}

TEST(AppSharingHotspotTest, ACloseDuringTheStartStopsTheHotspotAndAFailedTeardownKeepsTheReservation)
{
    Sharing sharing;
    sharing.memory().hold.emplace();
    const wendl::Future<wendl::HotspotHostNetwork> start = sharing.hotspot->start();
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !sharing.memory().calls.isEmpty(); }, 10000, 10));
    sharing.teardownFailure = std::make_exception_ptr(wendl::StateError(QStringLiteral("Page still open")));
    const wendl::Future<void> first = sharing.hotspot->close();
    const wendl::Future<void> second = sharing.hotspot->close();
    sharing.memory().hold->complete();
    sharing.memory().hold.reset();
    settle(first);
    settle(second);
    ASSERT_TRUE(start.isReady());
    EXPECT_TRUE(start.hasError());
    // The teardown's failure is reported; the driver was stopped twice around the start, but the
    // reservation stays so LAN hosting does not come back.
    expectError<wendl::StateError>([&] { first.result(); }, QStringLiteral("Page still open"));
    EXPECT_EQ(sharing.teardowns, 1);
    const QString token = sharing.hotspot->token();
    EXPECT_EQ(sharing.memory().calls,
              (QStringList{QStringLiteral("host ") + token, QStringLiteral("stop ") + token,
                           QStringLiteral("stop ") + token}));
    EXPECT_TRUE(sharing.memory().active.isEmpty());
    EXPECT_TRUE(sharing.lan.transport->hostingPaused());
    EXPECT_FALSE(sharing.hotspot->isClosed());

    // The next close runs the whole teardown again, and this time gives hosting back.
    const wendl::Future<void> retried = sharing.hotspot->close();
    settle(retried);
    EXPECT_FALSE(retried.hasError());
    EXPECT_EQ(sharing.teardowns, 2);
    EXPECT_TRUE(sharing.hotspot->isClosed());
    EXPECT_FALSE(sharing.lan.transport->hostingPaused());
    const wendl::Future<void> again = sharing.hotspot->close();
    EXPECT_TRUE(again.isReady());
    EXPECT_EQ(sharing.teardowns, 2);
}

} // namespace
} // namespace wendloper

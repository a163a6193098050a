// The Windows hotspot driver over the real WLAN worker thread and an in-memory WLAN.

#include "platform/windows_hotspot_native.h"
#include "platform/windows_wlan_worker.h"

#include "testing/fake_windows_wlan_api.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// Both tokens are well formed and differ in letter case alone, so the tests that treat them as
// different owners also show that case counts.
const QString kToken = QStringLiteral("abcdefghijklmnopqrstuvwx");
const QString kOtherToken = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWX");
const wendl::HotspotParameters kParameters(QStringLiteral("192.168.49.1"), QStringLiteral("correct horse"), 8443,
                                           QStringLiteral("DIRECT-wendl"));

// Sets up the in-memory WLAN on the worker thread; copied there with plain values only.
using WlanSetup = std::function<void(FakeWindowsWlanApi &)>;

// Shared by the spawning function and the test, so the test can count workers and read their
// request ids. The pointer does not own the worker and must not be used once the driver is gone.
struct Spawned {
    WindowsWlanWorker *worker = nullptr; // the driver keeps it until it is destroyed
    int spawns = 0;
};

// The parameters are taken by value because a coroutine copies them into its frame; references
// could dangle once it suspends.
QCoro::Task<std::unique_ptr<WindowsWlanClient>> spawnWorker(WlanSetup setup, std::shared_ptr<Spawned> spawned)
{
    std::unique_ptr<WindowsWlanWorker> worker = co_await WindowsWlanWorker::spawn([setup] {
        auto api = std::make_unique<FakeWindowsWlanApi>();
        // Home is the default and is set first, so that a test's setup can replace it.
        api->current = FakeWindowsWlanApi::saved(QStringLiteral("Home"));
        if (setup) {
            setup(*api);
        }
        return std::unique_ptr<WindowsWlanApi>(std::move(api));
    });
    // Taken before the ownership moves on, since the moved-from pointer is null afterwards.
    spawned->worker = worker.get();
    ++spawned->spawns;
    std::unique_ptr<WindowsWlanClient> client = std::move(worker);
    co_return client;
}

struct Driver {
    explicit Driver(WlanSetup setup = {})
        : spawned(std::make_shared<Spawned>()),
          native([setup, spawned = spawned] { return spawnWorker(setup, spawned); })
    {
    }
    // Waits for the close to finish before the members are destroyed. A test may have closed the
    // driver already, so closing again has to work.
    ~Driver() { wendl::test::run(native.close()); }

    wendl::HotspotNativeState state() { return wendl::test::run(native.state()); }
    wendl::HotspotJoinedNetwork join(const QString &token = kToken)
    {
        return wendl::test::run(native.join(token, kParameters));
    }
    void stop(const QString &token = kToken) { wendl::test::run(native.stop(token)); }

    // Must stay declared before native: the spawning function copies this pointer while native is
    // being initialised, and in the other order it would copy a pointer not yet constructed.
    std::shared_ptr<Spawned> spawned;
    WindowsHotspotNative native;
};

TEST(WindowsHotspotNativeTest, JoinsButNeverHosts)
{
    {
        Driver driver;
        // The second flag follows the presence of a Wi-Fi interface, as the driver without one
        // shows below; the first is false in both cases.
        EXPECT_EQ(driver.state(), (wendl::HotspotNativeState{false, true}));
        EXPECT_EQ(driver.join().sourceAddress, QStringLiteral("192.168.49.20"));
        driver.stop();
        // The stop gave the token back but kept the worker: the second join succeeds and the spawn
        // count stays at one.
        EXPECT_EQ(driver.join().sourceAddress, QStringLiteral("192.168.49.20"));
        EXPECT_EQ(driver.spawned->spawns, 1);
        // The first request got id 1: state, join, stop, join.
        EXPECT_EQ(driver.spawned->worker->lastRequestId(), 4);
        wendl::test::expectError<wendl::UnsupportedError>(
            [&] { wendl::test::run(driver.native.host(kToken)); }, QStringLiteral("Windows does not host this hotspot"));
    }
    Driver empty([](FakeWindowsWlanApi &api) { api.interfaceIds.clear(); });
    EXPECT_EQ(empty.state(), (wendl::HotspotNativeState{false, false}));
}

TEST(WindowsHotspotNativeTest, PermissionFailuresBecomeApprovalsAndKeepTheTokenUntilStopped)
{
    // Both failures arise inside the worker; publicNetwork says which of the two exception types
    // the driver has to make of them.
    struct Case {
        const char *name;
        WlanSetup setup;
        bool publicNetwork;
    };
    const Case cases[] = {
        {"public network",
         [](FakeWindowsWlanApi &api) { api.publicAnswers = {{0, 0}}; },
         true},
        {"permission",
         [](FakeWindowsWlanApi &api) {
             // Makes the fake fail at the connect step, after the session has looked at the
             // current network.
             api.failingCall = QStringLiteral("connectTemporary");
             api.failureCode = QStringLiteral("PERMISSION");
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Driver driver(c.setup);
        try {
            driver.join();
            ADD_FAILURE() << "the join succeeded";
        } catch (const wendl::HotspotPermissionRequired &error) {
            // The public network error derives from the permission error, so one handler catches
            // both and the cast tells them apart.
            EXPECT_EQ(dynamic_cast<const wendl::HotspotPublicNetworkRequired *>(&error) != nullptr, c.publicNetwork);
        }
        // Request ids rise by one per request, so an unchanged id proves that the driver decided
        // without asking the worker.
        const qint64 sent = driver.spawned->worker->lastRequestId();
        wendl::test::expectError<wendl::StateError>([&] { driver.join(kOtherToken); },
                                                    QStringLiteral("Windows WLAN unavailable or already owned"));
        EXPECT_EQ(driver.spawned->worker->lastRequestId(), sent);
        driver.stop(kOtherToken); // not the owned token: nothing is sent
        EXPECT_EQ(driver.spawned->worker->lastRequestId(), sent);
        driver.stop();
        EXPECT_EQ(driver.spawned->worker->lastRequestId(), sent + 1);
        // The setup still fails, so the same permission error shows that this join reached the
        // worker; a token still held would give the StateError instead.
        EXPECT_THROW(driver.join(kOtherToken), wendl::HotspotPermissionRequired); // the token is free again
    }
}

// Answers every request with one value, as a worker that misbehaves would.
class AnsweringClient final : public WindowsWlanClient {
public:
    explicit AnsweringClient(QCborValue answer) : answer_(std::move(answer)) {}
    QCoro::Task<QCborValue> request(QString, QCborMap) override { co_return answer_; }
    QCoro::Task<> close() override { co_return; }

private:
    QCborValue answer_;
};

TEST(WindowsHotspotNativeTest, RefusesMalformedTokensAndBadBindings)
{
    // The token is checked before a worker is made, which is why the spawn count below is still
    // zero.
    Driver driver;
    wendl::test::expectError<wendl::StateError>([&] { driver.join(QStringLiteral("short")); },
                                                QStringLiteral("Windows WLAN unavailable or already owned"));
    EXPECT_EQ(driver.spawned->spawns, 0);

    // In turn a loopback address, a number in place of text, a missing key, and plain text in
    // place of a map.
    const QCborValue answers[] = {
        QCborMap{{QStringLiteral("sourceAddress"), QStringLiteral("127.0.0.1")}},
        QCborMap{{QStringLiteral("sourceAddress"), 12}},
        QCborMap{},
        QCborValue(QStringLiteral("192.168.49.20")),
    };
    for (const QCborValue &answer : answers) {
        SCOPED_TRACE(answer.toDiagnosticNotation().toStdString());
        WindowsHotspotNative native([answer]() -> QCoro::Task<std::unique_ptr<WindowsWlanClient>> {
            co_return std::make_unique<AnsweringClient>(answer);
        });
        // The token is well formed, so the join gets as far as the answer and fails on its
        // content.
        wendl::test::expectError<wendl::FormatError>([&] { wendl::test::run(native.join(kToken, kParameters)); },
                                                     QStringLiteral("Invalid WLAN interface binding"));
        // There is no Driver here to close it, so the test does so before native goes out of
        // scope.
        wendl::test::run(native.close());
    }
}

TEST(WindowsHotspotNativeTest, AStopWhileJoiningCancelsThePreparation)
{
    // With -1 the fake never switches to the hotspot, so the join is still polling when the stop
    // arrives.
    Driver driver([](FakeWindowsWlanApi &api) { api.joinAfterReads = -1; });
    // QCoro tasks start at once, so the join already holds the token here although its task is
    // awaited further down. Started lazily, the stop would find nothing to cancel.
    QCoro::Task<wendl::HotspotJoinedNetwork> join = driver.native.join(kToken, kParameters);
    driver.stop();
    wendl::test::expectError<wendl::StateError>([&] { wendl::test::run(std::move(join)); },
                                                QStringLiteral("Windows WLAN preparation cancelled"));
    EXPECT_EQ(driver.spawned->worker->lastRequestId(), 2); // "join", then "stop"
    driver.stop(); // the token was released: nothing more is sent
    EXPECT_EQ(driver.spawned->worker->lastRequestId(), 2);
}

TEST(WindowsHotspotNativeTest, AfterCloseEverythingIsClosed)
{
    Driver driver;
    // Read before any join or close: the sequence of lost tokens is finished from the start.
    bool ended = driver.native.lostTokens().isEnded();
    EXPECT_TRUE(ended);
    // Makes the driver spawn its worker; without it the worker pointer used at the end would be
    // null.
    driver.join();
    wendl::test::run(driver.native.close());
    wendl::test::run(driver.native.close());
    // A closed driver still answers a state query, with both flags false, while a join is refused.
    EXPECT_EQ(driver.state(), (wendl::HotspotNativeState{false, false}));
    wendl::test::expectError<wendl::StateError>([&] { driver.join(kOtherToken); },
                                                QStringLiteral("Windows WLAN unavailable or already owned"));
    // Goes past the driver to the worker itself, which reports the closed state with an error type
    // and code of its own.
    wendl::test::expectError<WindowsWlanFailure>(
        [&] { wendl::test::run(driver.spawned->worker->request(QStringLiteral("state"))); },
        QStringLiteral("Windows WLAN unavailable (CLOSED)"));
}

} // namespace

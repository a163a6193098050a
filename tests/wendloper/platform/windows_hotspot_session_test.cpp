/*
 * Runs hotspot sessions against an in-memory WLAN and a clock moved by hand. A start notes the
 * current network, connects the temporary one and polls every 500 ms until it has a usable address
 * on a network that is not public, giving up after 15 seconds; a stop brings the earlier network
 * back. Both are coroutines that begin at once, so a test starts one, keeps its outcome in a
 * shared record and moves the clock to let the waits end. The fake records its calls, which shows
 * whether and in what order the Wi-Fi was touched.
 */
#include "platform/windows_hotspot_session.h"

#include "testing/fake_windows_wlan_api.h"
#include "support/expect_error.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>

using namespace std::chrono_literals;
using namespace wendloper;
using wendl::Micros;

namespace {

const QString kToken = QStringLiteral("abcdefghijklmnopqrstuvwx");
const wendl::HotspotParameters kParameters(QStringLiteral("192.168.49.1"), QStringLiteral("correct horse"), 8443,
                                           QStringLiteral("DIRECT-wendl"));

// A started task whose outcome the test reads as time moves.
struct Watched {
    // Set last, after the value or the error, so while it is false the task is still waiting.
    bool done = false;
    QString value;
    std::exception_ptr error;
};

// Callers drop the returned task and the coroutine runs on by itself. Its parameters are therefore
// values held in its own frame, and the shared pointer keeps the record alive for both sides.
QCoro::Task<> watch(QCoro::Task<QString> task, std::shared_ptr<Watched> watched)
{
    try {
        watched->value = co_await std::move(task);
    } catch (...) {
        // Kept for the test to rethrow; an exception leaving this coroutine would end up in the
        // dropped task, where nobody reads it.
        watched->error = std::current_exception();
    }
    watched->done = true;
}

// Gives a task without a result the QString that watch expects, so starts and stops share one
// record type.
QCoro::Task<QString> asText(QCoro::Task<> task)
{
    co_await std::move(task);
    co_return QString();
}

// Requires that the task has ended and ended with an error, then rethrows it to compare type and
// message. A failed ASSERT leaves this function but not the calling test.
template <typename Error> void expectFailure(const Watched &watched, const QString &message)
{
    ASSERT_TRUE(watched.done);
    ASSERT_TRUE(watched.error) << "succeeded with " << watched.value.toStdString();
    wendl::test::expectError<Error>([&] { std::rethrow_exception(watched.error); }, message);
}

class WindowsHotspotSessionTest : public testing::Test {
protected:
    WindowsHotspotSessionTest() { api.current = FakeWindowsWlanApi::saved(QStringLiteral("Home")); }

    // The record may already be done on return, because the task runs until its first real wait.
    std::shared_ptr<Watched> start(bool confirmed = true)
    {
        auto watched = std::make_shared<Watched>();
        watch(session.start(confirmed), watched);
        return watched;
    }
    std::shared_ptr<Watched> stop()
    {
        auto watched = std::make_shared<Watched>();
        watch(asText(session.stop()), watched);
        return watched;
    }
    void advance(Micros delta) { time.advance(delta); }
    int callsOf(const QString &name) const { return int(api.calls.count(name)); }
    // The connection a successful join leaves behind: its profile name is derived from the token,
    // and the last flag marks it as temporary, unlike a saved network.
    static WindowsWlanConnection ours()
    {
        return WindowsWlanConnection{WindowsHotspotSession::profileName(kToken), kParameters.ssid(), true, true};
    }

    // The clock and the WLAN are declared before the session that is built on them, so they are
    // also destroyed after it.
    wendl::ManualTimeSource time;
    FakeWindowsWlanApi api;
    WindowsHotspotSession session{api, kParameters, kToken, time};
};

TEST_F(WindowsHotspotSessionTest, UnconfirmedStartLeavesTheWiFiAloneAndALaterConfirmedStartJoins)
{
    // The refusal is thrown by the call itself and not through the task, so nothing has to be
    // awaited. It does not use the session up: the confirmed start below runs on the same object.
    wendl::test::expectError<wendl::StateError>([&] { session.start(false); },
                                                QStringLiteral("Wi-Fi change requires confirmation"));
    EXPECT_TRUE(api.calls.isEmpty());

    const auto joined = start();
    ASSERT_TRUE(joined->done);
    ASSERT_FALSE(joined->error);
    EXPECT_EQ(joined->value, QStringLiteral("192.168.49.20"));
    EXPECT_EQ(api.current, ours());
}

TEST_F(WindowsHotspotSessionTest, ASessionStartsOnce)
{
    start();
    wendl::test::expectError<wendl::StateError>([&] { session.start(true); },
                                                QStringLiteral("Hotspot session already owned"));

    // A stop claims a session too: one that was stopped before it ever started cannot be started
    // afterwards.
    WindowsHotspotSession stopped(api, kParameters, kToken, time);
    QCoro::Task<> stopping = stopped.stop();
    wendl::test::expectError<wendl::StateError>([&] { stopped.start(true); },
                                                QStringLiteral("Hotspot session already owned"));
}

TEST_F(WindowsHotspotSessionTest, AMalformedTokenIsRefused)
{
    wendl::test::expectError<wendl::FormatError>(
        [&] { WindowsHotspotSession(api, kParameters, QStringLiteral("short"), time); },
        QStringLiteral("Invalid hotspot token"));
}

// Stopping reconnects the earlier network by its profile name, so a temporary or nameless
// connection could not be brought back and the join is refused.
TEST_F(WindowsHotspotSessionTest, JoinRefusesWhatItCannotRestore)
{
    const struct {
        const char *name;
        QStringList interfaces;
        std::optional<WindowsWlanConnection> previous;
        const char *message;
    } cases[] = {
        {"no interface", {}, FakeWindowsWlanApi::saved(QStringLiteral("Home")), "No Wi-Fi interface available"},
        {"temporary previous", {FakeWindowsWlanApi::kInterface},
         WindowsWlanConnection{QStringLiteral("Other"), QStringLiteral("Other"), true, true},
         "Existing temporary Wi-Fi connection is in use"},
        {"unnamed previous", {FakeWindowsWlanApi::kInterface},
         WindowsWlanConnection{QString(), QStringLiteral("Other"), true, false},
         "Existing temporary Wi-Fi connection is in use"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake per case keeps the recorded calls apart, so the count below belongs to this
        // case.
        FakeWindowsWlanApi fake;
        fake.interfaceIds = c.interfaces;
        fake.current = c.previous;
        WindowsHotspotSession refused(fake, kParameters, kToken, time);
        auto watched = std::make_shared<Watched>();
        watch(refused.start(true), watched);
        expectFailure<wendl::StateError>(*watched, QString::fromLatin1(c.message));
        // The refusal comes before the connect, so the user's connection has not been disturbed.
        EXPECT_EQ(fake.calls.count(QStringLiteral("connectTemporary")), 0);
    }
}

TEST_F(WindowsHotspotSessionTest, AThirdNetworkDuringTheJoinIsTheUsersChoice)
{
    api.joinAfterReads = 3;
    // From the third read on the interface is on Cafe, neither the earlier network nor the
    // hotspot. The join then ends at once instead of polling on to its time limit.
    api.onConnectionRead = [this](int read) {
        if (read == 3) {
            api.current = FakeWindowsWlanApi::saved(QStringLiteral("Cafe"));
        }
    };
    const auto joined = start();
    EXPECT_FALSE(joined->done); // still on Home: the switch has not happened yet
    advance(500ms);
    expectFailure<wendl::StateError>(*joined, QStringLiteral("Wi-Fi changed by user"));
}

TEST_F(WindowsHotspotSessionTest, ANetworkNeverCategorisedEndsTheJoinAtFifteenSeconds)
{
    // This answer keeps the join polling, and as the sole entry it is given for each question.
    api.publicAnswers = {{1168, 0}};
    const auto joined = start();
    advance(14500ms);
    EXPECT_FALSE(joined->done);
    const int asked = callsOf(QStringLiteral("readWindowsPublicNetwork"));
    EXPECT_EQ(asked, 30); // every 500 ms from the connect on, the one at 14.5 s included
    advance(500ms);
    expectFailure<wendl::TimeoutError>(*joined, QStringLiteral("Temporary Wi-Fi address unavailable"));
    // The time limit is checked before another question: at 15 s the count is still the 30 reached
    // at 14.5 s.
    EXPECT_EQ(callsOf(QStringLiteral("readWindowsPublicNetwork")), asked);
}

TEST_F(WindowsHotspotSessionTest, HelperAnswersDecideBetweenPollingAndThePublicNetworkFailure)
{
    // Two codes mean "ask again". Code 0 is an answer whose value decides, with 1 accepted and 0
    // or 2 refused. Other codes refuse whatever the value, as 87 with value 1 shows.
    const struct {
        std::uint32_t code;
        std::int32_t value;
        bool keepsPolling;
    } cases[] = {
        {1168, 0, true}, {2250, 0, true}, {0, 0, false}, {0, 2, false}, {5, 0, false}, {50, 0, false}, {87, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << "/" << c.value);
        FakeWindowsWlanApi fake;
        fake.current = FakeWindowsWlanApi::saved(QStringLiteral("Home"));
        // The second answer is the accepted one. A case that keeps polling reaches it on the next
        // question 500 ms later, while the others have already failed on the first.
        fake.publicAnswers = {{c.code, c.value}, {0, 1}};
        // Uses the fixture's clock, so advance() moves this session as well.
        WindowsHotspotSession joining(fake, kParameters, kToken, time);
        auto watched = std::make_shared<Watched>();
        watch(joining.start(true), watched);
        if (c.keepsPolling) {
            EXPECT_FALSE(watched->done);
            advance(500ms);
            ASSERT_TRUE(watched->done);
            EXPECT_FALSE(watched->error);
            EXPECT_EQ(watched->value, QStringLiteral("192.168.49.20"));
        } else {
            ASSERT_TRUE(watched->done);
            ASSERT_TRUE(watched->error);
            EXPECT_THROW(std::rethrow_exception(watched->error), WindowsPublicNetworkRequired);
        }
    }
}

TEST_F(WindowsHotspotSessionTest, AnAddressOutsideTheHotspotSubnetIsIgnored)
{
    api.hotspotAddress = WindowsWlanAddress{QStringLiteral("192.168.50.20"), 24};
    const auto joined = start();
    advance(15s);
    expectFailure<wendl::TimeoutError>(*joined, QStringLiteral("Temporary Wi-Fi address unavailable"));
    // The network's category is asked for only after a fitting address was found, so here it is
    // never asked.
    EXPECT_EQ(callsOf(QStringLiteral("readWindowsPublicNetwork")), 0);
}

TEST_F(WindowsHotspotSessionTest, AFailureOfTheWlanPassesAsItIs)
{
    api.failingCall = QStringLiteral("connectTemporary");
    api.failureCode = wlan_code::permission;
    const auto joined = start();
    // The session does not translate the failure; turning a permission code into an approval
    // request happens in the driver above it.
    expectFailure<WindowsWlanFailure>(*joined, QStringLiteral("Windows WLAN unavailable (PERMISSION)"));
}

TEST_F(WindowsHotspotSessionTest, StopAfterAJoinReconnectsThePreviousNetworkAndWaitsForIt)
{
    ASSERT_TRUE(start()->done);
    // Home comes back after two more reads, so the stop has to poll and is still pending until the
    // clock moves.
    api.restoreAfterReads = 2;
    // Drops the calls of the join so that positions in the list count from the stop.
    api.calls.clear();
    const auto stopped = stop();
    EXPECT_FALSE(stopped->done);
    advance(1s);
    ASSERT_TRUE(stopped->done);
    EXPECT_FALSE(stopped->error);
    // Entry 0 is the read that confirms the interface is still on the hotspot. The disconnect has
    // to precede the reconnect to Home.
    EXPECT_EQ(api.calls.mid(1, 2), (QStringList{"disconnect", "connectProfile Home"}));
    EXPECT_EQ(api.current, FakeWindowsWlanApi::saved(QStringLiteral("Home")));
}

TEST_F(WindowsHotspotSessionTest, APreviousNetworkThatNeverReturnsFailsTheStopWhichCanBeTriedAgain)
{
    ASSERT_TRUE(start()->done);
    // With -1 Home never returns, and the stop runs into the same 15 second limit as a join.
    api.restoreAfterReads = -1;
    const auto first = stop();
    advance(14500ms);
    EXPECT_FALSE(first->done);
    advance(500ms);
    expectFailure<wendl::TimeoutError>(*first, QStringLiteral("Previous Wi-Fi connection unavailable"));

    api.restoreAfterReads = 0;
    // Makes a new attempt rather than repeating the first failure, so the session must still know
    // which network to restore.
    const auto second = stop();
    ASSERT_TRUE(second->done);
    EXPECT_FALSE(second->error);
}

TEST_F(WindowsHotspotSessionTest, StopLeavesANetworkTheUserMovedTo)
{
    ASSERT_TRUE(start()->done);
    api.current = FakeWindowsWlanApi::saved(QStringLiteral("Cafe"));
    api.calls.clear();
    const auto stopped = stop();
    ASSERT_TRUE(stopped->done);
    EXPECT_FALSE(stopped->error);
    // One look at the connection is enough: it is no longer the session's own, so nothing is
    // disconnected or reconnected.
    EXPECT_EQ(api.calls, QStringList{"connection"});
    EXPECT_EQ(api.current, FakeWindowsWlanApi::saved(QStringLiteral("Cafe")));
}

TEST_F(WindowsHotspotSessionTest, WithoutAPreviousNetworkStopLeavesTheInterfaceDisconnected)
{
    // Must come before the start, which is when the session notes the network to return to.
    api.current.reset();
    ASSERT_TRUE(start()->done);
    const auto stopped = stop();
    ASSERT_TRUE(stopped->done);
    EXPECT_FALSE(stopped->error);
    EXPECT_EQ(api.current, std::nullopt);
    EXPECT_EQ(callsOf(QStringLiteral("disconnect")), 1);
    // filter() matches part of the text, so this rules out a reconnect to a profile of any name.
    EXPECT_EQ(api.calls.filter(QStringLiteral("connectProfile")), QStringList());
}

TEST_F(WindowsHotspotSessionTest, StoppingAJoinThatNeverLeftThePreviousNetworkCancelsAndReconnectsIt)
{
    // The interface stays on Home for the whole test, so the join is still waiting when the stop
    // is called.
    api.joinAfterReads = -1;
    const auto joined = start();
    const auto stopped = stop();
    // One polling interval is enough for the join to end as cancelled and for the stop to finish.
    advance(500ms);
    expectFailure<wendl::StateError>(*joined, QStringLiteral("Hotspot session cancelled"));
    ASSERT_TRUE(stopped->done);
    EXPECT_FALSE(stopped->error);
    // The interface never left Home, yet the stop disconnects and reconnects it once: the
    // temporary connect had already been requested and could otherwise still take effect.
    EXPECT_EQ(callsOf(QStringLiteral("disconnect")), 1);
    EXPECT_EQ(callsOf(QStringLiteral("connectProfile Home")), 1);
    EXPECT_EQ(api.current, FakeWindowsWlanApi::saved(QStringLiteral("Home")));
}

} // namespace

// The relay channel over a fake power source and lease.
#include "relay_channel.h"

#include <gtest/gtest.h>

#include <vector>

using wendloper::host::ChannelMap;
using wendloper::host::ChannelReply;
using wendloper::host::ChannelValue;
using wendloper::runner::PowerApi;
using wendloper::runner::RelayChannel;

namespace {

// Keeps what was asked apart from what was granted: leaseCalls also records refused requests,
// while leaseHeld changes only with accepted ones.
class FakePower final : public PowerApi {
public:
    // Empty stands for a power source that can't be read.
    std::optional<bool> mains = true;
    bool refuse = false;
    bool leaseHeld = false;
    std::vector<bool> leaseCalls;

    std::optional<bool> mainsPowered() override { return mains; }
    bool setKeepAwake(bool held) override
    {
        leaseCalls.push_back(held);
        if (refuse) {
            return false;
        }
        leaseHeld = held;
        return true;
    }
};

// The channel is declared last because it is built from the power source and its callback writes
// to the list; both exist before it and outlive it.
struct RelayFixture : ::testing::Test {
    FakePower power;
    std::vector<std::pair<std::string, ChannelValue>> sent;
    RelayChannel channel{power, [this](const std::string &method, const ChannelValue &arguments) {
                             sent.emplace_back(method, arguments);
                         }};

    ChannelReply active(ChannelValue enabled) { return channel.handle("active", ChannelMap{{"enabled", enabled}}); }
};

TEST_F(RelayFixture, StateAnswersThePowerSourceOrNullWhenUnknownAndLeavesTheLease)
{
    // Unknown power is answered with null and not with false, so the application can tell it from
    // battery.
    const struct {
        std::optional<bool> mains;
        ChannelValue powered;
    } cases[] = {{true, true}, {false, false}, {std::nullopt, ChannelValue()}};
    for (const auto &c : cases) {
        power.mains = c.mains;
        EXPECT_EQ(channel.handle("state", {}), ChannelReply::success(ChannelMap{{"powered", c.powered}}));
    }
    // Asking for the state neither takes nor drops the lease.
    EXPECT_TRUE(power.leaseCalls.empty());
}

TEST_F(RelayFixture, ActiveHoldsTheLeaseOnlyOnMainsWithTheBoolTrue)
{
    // The rows share one channel and their order matters: the first takes the lease, so the
    // battery row also shows that a held lease is dropped. A request that can't be met is still a
    // success reply, with the value false.
    const struct {
        const char *name;
        std::optional<bool> mains;
        ChannelValue arguments;
        bool held;
    } cases[] = {
        {"mains, enabled", true, ChannelMap{{"enabled", true}}, true},
        {"battery, enabled", false, ChannelMap{{"enabled", true}}, false},
        {"unknown power", std::nullopt, ChannelMap{{"enabled", true}}, false},
        {"a string", true, ChannelMap{{"enabled", "yes"}}, false},
        {"an integer", true, ChannelMap{{"enabled", 1}}, false},
        {"no key", true, ChannelMap{}, false},
        {"not a map", true, ChannelValue(true), false},
        {"disabled", true, ChannelMap{{"enabled", false}}, false},
    };
    for (const auto &c : cases) {
        // Reply, channel and power source must agree in each row.
        SCOPED_TRACE(c.name);
        power.mains = c.mains;
        EXPECT_EQ(channel.handle("active", c.arguments), ChannelReply::success(c.held));
        EXPECT_EQ(channel.keepAwakeHeld(), c.held);
        EXPECT_EQ(power.leaseHeld, c.held);
    }
}

TEST_F(RelayFixture, GoingOnBatteryDropsTheLeaseAndSendsChangedButMainsDoesNotTakeItAgain)
{
    ASSERT_EQ(active(true), ChannelReply::success(true));
    power.mains = false;
    // The notice itself carries no value; the channel reads the power source again.
    channel.powerNotice();
    EXPECT_FALSE(channel.keepAwakeHeld());
    EXPECT_FALSE(power.leaseHeld);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "changed");
    // "changed" has no arguments; the power source is what "state" answers.
    EXPECT_TRUE(sent[0].second.isNull());

    power.mains = true;
    channel.powerNotice();
    // Back on mains the application is told, but it must call "active" again to hold the lease.
    EXPECT_FALSE(power.leaseHeld);
    EXPECT_EQ(sent.size(), 2u);
    // An unreadable power source drops a held lease too.
    ASSERT_EQ(active(true), ChannelReply::success(true));
    power.mains = std::nullopt;
    channel.powerNotice();
    EXPECT_FALSE(power.leaseHeld);
}

TEST_F(RelayFixture, ARefusedLeaseIsUnavailableAndKeepsTheState)
{
    ASSERT_EQ(active(true), ChannelReply::success(true));
    // Makes the release fail. The channel must go on reporting the lease as held, because it still
    // is.
    power.refuse = true;
    EXPECT_EQ(active(false), ChannelReply::error("UNAVAILABLE", "Suspend lease unavailable"));
    EXPECT_TRUE(channel.keepAwakeHeld());
    power.refuse = false;
    // The same request succeeds later, so the failed one left the channel usable.
    EXPECT_EQ(active(false), ChannelReply::success(false));
    EXPECT_FALSE(channel.keepAwakeHeld());
}

TEST_F(RelayFixture, OtherMethodsAreNotImplemented)
{
    // Names are case-sensitive, and "changed" exists only in the direction of the application.
    for (const char *method : {"State", "ACTIVE", "changed", ""}) {
        EXPECT_EQ(channel.handle(method, {}), ChannelReply::notImplemented()) << method;
    }
}

TEST_F(RelayFixture, CloseEndsAHeldLeaseOnceAndAnswersNothingMore)
{
    ASSERT_EQ(active(true), ChannelReply::success(true));
    channel.close();
    EXPECT_FALSE(power.leaseHeld);
    channel.close();
    // The second close() asks for nothing: one call took the lease and one ended it.
    EXPECT_EQ(power.leaseCalls, (std::vector<bool>{true, false}));
    EXPECT_EQ(channel.handle("state", {}), ChannelReply::notImplemented());
    // A notice that comes after the close sends nothing.
    channel.powerNotice();
    EXPECT_TRUE(sent.empty());
}

} // namespace

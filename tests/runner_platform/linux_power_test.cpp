// The Linux power source and lease against test UPower and login1 servers on a private system
// bus, and the relay channel over them.
#include "linux_power.h"
#include "relay_channel.h"
#include "system_bus_fixture.h"

#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

using wendl::test::PrivateSystemBus;
using wendl::test::TempDir;
using wendloper::host::ChannelMap;
using wendloper::host::ChannelReply;
using wendloper::runner::LinuxPower;
using wendloper::runner::RelayChannel;

namespace {

// Exercises LinuxPower through both places it can learn about power: servers on a private bus,
// whose battery flag and refusal the tests switch, and a directory with one folder per supply,
// each holding a type file and sometimes an online file. The battery flag is set before a change
// is announced, because the announcement copies the flag into its signal. Signals reach the code
// through the main event loop, so the tests spin it with qWaitFor, while queries and lease calls
// are checked as soon as they return.
void writeSupply(const TempDir &root, const QString &name, const QByteArray &type, const QByteArray &online)
{
    ASSERT_TRUE(QDir(root.path()).mkpath(name));
    QFile typeFile(root.file(name + QStringLiteral("/type")));
    ASSERT_TRUE(typeFile.open(QIODevice::WriteOnly));
    typeFile.write(type + "\n");
    if (!online.isEmpty()) {
        QFile onlineFile(root.file(name + QStringLiteral("/online")));
        ASSERT_TRUE(onlineFile.open(QIODevice::WriteOnly));
        onlineFile.write(online + "\n");
    }
}

TEST(LinuxPower, UPowerAnswersFirstAndTheInhibitorIsHeldUntilReleased)
{
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.ready());
    TempDir supplies; // a mains supply that UPower's answer overrides
    writeSupply(supplies, QStringLiteral("AC"), "Mains", "1");
    int notices = 0;
    LinuxPower power(bus.client(), supplies.path(), [&notices] { ++notices; });

    // The supply folder says mains is online, so false here can only have come from UPower.
    bus.upower().battery = true;
    EXPECT_EQ(power.mainsPowered(), false);
    bus.upower().battery = false;
    EXPECT_EQ(power.mainsPowered(), true);

    ASSERT_TRUE(power.setKeepAwake(true));
    EXPECT_EQ(bus.logind().lastInhibit(),
              (QStringList{QStringLiteral("sleep:idle"), QStringLiteral("wendloper"),
                           QStringLiteral("Relaying messages for nearby devices"), QStringLiteral("block")}));
    EXPECT_TRUE(bus.leaseOpen());
    ASSERT_TRUE(power.setKeepAwake(false));
    EXPECT_TRUE(bus.leaseClosed());

    // The count is cumulative: the power signal must bring it to 1 before the sleep signal brings
    // it to 2. Waiting in between ties each notice to its own signal.
    bus.announcePowerChange();
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices == 1; }, 10000));
    bus.announceSleep(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices == 2; }, 10000));
}

TEST(LinuxPower, RelayChannelOverTheBusDropsTheLeaseOnBatteryAndAtClose)
{
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.ready());
    std::vector<std::string> sent;
    // Declared before the power source because the notice callback captures it by reference. It is
    // null until the channel is built, and a notice arriving earlier is dropped.
    std::unique_ptr<RelayChannel> channel;
    LinuxPower power(bus.client(), QString(), [&channel] {
        if (channel) {
            channel->powerNotice();
        }
    });
    channel = std::make_unique<RelayChannel>(power, [&sent](const std::string &method, const auto &) {
        sent.push_back(method);
    });

    EXPECT_EQ(channel->handle("active", ChannelMap{{"enabled", true}}), ChannelReply::success(true));
    EXPECT_TRUE(power.leaseHeld());
    bus.upower().battery = true;
    bus.announcePowerChange();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sent.empty(); }, 10000));
    EXPECT_EQ(sent.front(), "changed");
    EXPECT_TRUE(bus.leaseClosed());

    // The login1 server replaces its read end for each lease it grants, so the check after close
    // concerns the lease taken here and not the one dropped on battery.
    bus.upower().battery = false;
    EXPECT_EQ(channel->handle("active", ChannelMap{{"enabled", true}}), ChannelReply::success(true));
    channel->close();
    EXPECT_TRUE(bus.leaseClosed());

    // A refused inhibitor is the channel's error, and the state stays released.
    RelayChannel refused(power, {});
    bus.logind().refuse = true;
    EXPECT_EQ(refused.handle("active", ChannelMap{{"enabled", true}}),
              ChannelReply::error("UNAVAILABLE", "Suspend lease unavailable"));
    EXPECT_FALSE(refused.keepAwakeHeld());
    // Locals are destroyed in reverse order, which would take the power source down before the
    // channel built on it, so the channel is released by hand first.
    channel.reset();
}

TEST(LinuxPower, WithoutUPowerAMainsSupplyAnswersElseThePowerIsUnknown)
{
    // No socket exists at this path, so the connection is never established and neither UPower nor
    // login1 can be reached through it.
    QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                         QStringLiteral("wendl-test-no-bus"));
    const struct {
        const char *name;
        QByteArray online;
        std::optional<bool> mains;
    } cases[] = {{"online", "1", true}, {"offline", "0", false}, {"no mains", QByteArray(), std::nullopt}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir supplies;
        // The battery claims online 1 in every row and must not count as mains: with ADP1 at 0 the
        // answer is still false, and with no ADP1 folder it is unknown.
        writeSupply(supplies, QStringLiteral("BAT0"), "Battery", "1");
        if (!c.online.isEmpty()) {
            writeSupply(supplies, QStringLiteral("ADP1"), "Mains", c.online);
        }
        LinuxPower power(none, supplies.path(), {});
        EXPECT_EQ(power.mainsPowered(), c.mains);
        // The lease needs login1, so it fails here even in the first row, where the supply files
        // report mains power.
        EXPECT_FALSE(power.setKeepAwake(true));
    }
    // Qt keeps a named connection registered until it is disconnected by name.
    QDBusConnection::disconnectFromBus(QStringLiteral("wendl-test-no-bus"));
}

} // namespace

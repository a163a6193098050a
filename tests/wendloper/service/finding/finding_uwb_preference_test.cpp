// The precise finding switch over a real SQLite file and the bridge over an in-memory engine: the
// stored record, the engine's UWB setting kept in line with it, the gesture and the permission
// request, and the generation that lets the newest switch win.
#include "service/finding/finding_uwb_preference.h"

#include "finding_store_fixture.h"

#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"
#include "platform/platform_channels.h"
#include "testing/fake_finding_engine.h"

#include "core/errors.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

// Drives the stored UWB switch through loading, enabling, disabling, an unconfirmed release and a
// lost account, comparing the database row, the configureUwb calls and the held permission
// request. The lab joins the preference to the bridge by callbacks, so setEnabled travels from
// preference to bridge to channel to fake engine, and run() waits for the future that comes back.
// The tests call ready() before setEnabled, because loading itself configures the engine. Several
// then clear the recorded calls, so that later expectations count only what the switch caused.
struct PreferenceLab : test::FindingStoreFixture {
    std::shared_ptr<platform::InProcessPlatformChannels> channels =
        std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    std::unique_ptr<platform::FindingNativeHost> bridge;
    std::shared_ptr<FindingUwbPreference> preference;
    bool accountHolds = true;
    QList<QString> reported;
    const QString nameSpace = FindingUwbPreference::namespaceFor(test::findingOwner);

    explicit PreferenceLab(bool hardware = true)
    {
        engine.setClockMs(10'000);
        if (hardware) {
            engine.setUwbHardware(true, 7);
        }
        attachHostMessenger(channels, engine);
        bridge = std::make_unique<platform::FindingNativeHost>(
            test::findingOwner, [this](std::exception_ptr error) { reported.append(wendl::exceptionMessage(error)); },
            [] { return true; }, *channels, true, time);
        EXPECT_TRUE(run(bridge->initialize()));
        // Drops the calls made by initialize(), so that the hardware-less test can expect an empty
        // call list.
        engine.clearCalls();
        FindingUwbPreference::Collaborators c;
        c.database = service.get();
        c.account = test::findingOwner;
        // Read afresh through the lab on each call, so a test can end the account by flipping
        // accountHolds after construction.
        c.accountCurrent = [this] { return accountHolds; };
        c.canAsk = [this] { return bridge->canRequestUwbPermission(); };
        c.canUwb = [this] { return bridge->canUwb(); };
        c.configure = [this](bool enabled) { return bridge->configureUwb(enabled); };
        c.reservePermission = [this](std::function<bool()> valid) { return bridge->reserveUwbPermission(valid); };
        preference = std::make_shared<FindingUwbPreference>(std::move(c));
    }
    // The order matters. settle() lets pending work finish while everything it uses still exists.
    // The preference goes before the bridge, because its callbacks dereference the bridge, and the
    // engine is detached once neither is left. Leaving this to member destruction would destroy
    // accountHolds and reported first, since they are declared after the objects whose callbacks
    // use them.
    ~PreferenceLab()
    {
        settle();
        preference.reset();
        bridge.reset();
        detachHostMessenger(*channels, engine);
    }
    // The "enabled" of each configureUwb call, in order.
    std::vector<bool> configured() const
    {
        std::vector<bool> out;
        for (const auto &call : engine.calls()) {
            if (call.method == "configureUwb") {
                out.push_back(*call.arguments.find("enabled")->as<bool>());
            }
        }
        return out;
    }
    // The record is compared as text, so the key order version, owner, enabled and the absence of
    // spaces are part of the expectation.
    QString stored(bool enabled) const
    {
        return QStringLiteral("preference|{\"version\":1,\"owner\":\"%1\",\"enabled\":%2}")
            .arg(test::findingOwner, enabled ? QStringLiteral("true") : QStringLiteral("false"));
    }
    QString row() { return rowsOf(nameSpace).value(0).section(QLatin1Char('|'), 0, 1); }
    // Captures the pointer, not the value, so a test can end a gesture after handing it over. The
    // bool must outlive the returned test.
    static FindingUwbPreference::GestureTest gesture(bool *live)
    {
        return std::make_shared<const std::function<bool()>>([live] { return *live; });
    }
    std::size_t count(const std::string &method) const
    {
        std::size_t n = 0;
        for (const auto &call : engine.calls()) {
            n += call.method == method;
        }
        return n;
    }
};

TEST(FindingUwbPreference, LoadsTheStoredChoiceAndRefusesForeignRecords)
{
    {
        PreferenceLab lab;
        run(lab.preference->ready());
        EXPECT_TRUE(lab.preference->available());
        EXPECT_FALSE(lab.preference->enabled());
        // With no row stored, loading still sends one explicit off rather than assuming the
        // engine's state.
        EXPECT_EQ(lab.configured(), std::vector{false});
    }
    const QString owner = test::findingOwner;
    // Each JSON record here departs from a valid one in a single field. 1.0 equals 1 in value and
    // is refused all the same, so the written form of the version counts.
    const std::vector<std::pair<const char *, QString>> invalid{
        {"version 1.0", QStringLiteral("{\"version\":1.0,\"owner\":\"%1\",\"enabled\":true}").arg(owner)},
        {"another owner", QStringLiteral("{\"version\":1,\"owner\":\"%1\",\"enabled\":true}").arg(QString(64, 'c'))},
        {"enabled as text", QStringLiteral("{\"version\":1,\"owner\":\"%1\",\"enabled\":\"true\"}").arg(owner)},
        {"not JSON", QStringLiteral("{")},
    };
    for (const auto &[name, data] : invalid) {
        SCOPED_TRACE(name);
        // A new lab for each record, since a call left from the previous one would break the
        // single configureUwb(false) expected below.
        PreferenceLab lab;
        lab.put(lab.nameSpace, QStringLiteral("preference"), data);
        expectError<wendl::FormatError>([&] { run(lab.preference->ready()); },
                                        QStringLiteral("Invalid UWB preference record"));
        EXPECT_FALSE(lab.preference->available());
        EXPECT_EQ(lab.configured(), std::vector{false}) << "the engine is left off";
    }
    // A stored on that the engine refuses loads as off; the record still says on.
    PreferenceLab lab;
    lab.put(lab.nameSpace, QStringLiteral("preference"),
            QStringLiteral("{\"version\":1,\"owner\":\"%1\",\"enabled\":true}").arg(owner));
    lab.engine.setUwbAccepted(false);
    run(lab.preference->ready());
    EXPECT_FALSE(lab.preference->enabled());
    // Loading first tries on, as the record asks; after the refusal it sends off, giving true,
    // then false.
    EXPECT_EQ(lab.configured(), (std::vector{true, false}));
    // section() keeps the first two fields, the key and its data. value(0) yields an empty string
    // when there is no row, so the comparison fails instead of reading out of range.
    EXPECT_EQ(lab.rowsOf(lab.nameSpace).value(0).section(QLatin1Char('|'), 0, 1), lab.stored(true));
}

TEST(FindingUwbPreference, SwitchingOnNeedsTheGestureAndTheGrantedPermission)
{
    PreferenceLab lab;
    run(lab.preference->ready());
    // Removes the configureUwb(false) sent by loading; otherwise configured() would start with
    // false further down.
    lab.engine.clearCalls();
    bool live = false;
    const std::uint64_t rows = lab.rowsOf(lab.nameSpace).size();
    int changes = 0;
    QObject::connect(lab.preference.get(), &FindingUwbPreference::changed, [&changes] { ++changes; });
    const wendl::Future<bool> gone = lab.preference->setEnabled(true, PreferenceLab::gesture(&live));
    // Checked before run(), which shows that a dead gesture is decided within the call itself,
    // without a channel round trip.
    EXPECT_TRUE(gone.isReady()) << "a gesture already gone changes nothing";
    EXPECT_FALSE(lab.preference->busy());
    EXPECT_FALSE(run(gone));
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(lab.engine.calls().empty());

    // A refused permission: false, nothing stored, the request released.
    live = true;
    lab.engine.setUwbPermission(false);
    EXPECT_FALSE(run(lab.preference->setEnabled(true, PreferenceLab::gesture(&live))));
    EXPECT_EQ(lab.rowsOf(lab.nameSpace).size(), rows);
    EXPECT_FALSE(lab.preference->permissionHeld());
    // The request is closed even though permission was refused; false comes back as an ordinary
    // answer, not as an error.
    EXPECT_EQ(lab.count("closeUwbPermission"), 1u);
    EXPECT_TRUE(lab.configured().empty());

    // Granted: stored on, the engine configured on.
    lab.engine.setUwbPermission(true);
    const auto tap = PreferenceLab::gesture(&live);
    // Left pending on purpose: a second enable in this state is refused with an error, while the
    // first goes on and still ends in true.
    const wendl::Future<bool> enabling = lab.preference->setEnabled(true, tap);
    expectError<wendl::StateError>([&] { run(lab.preference->setEnabled(true, tap)); },
                                   QStringLiteral("UWB preference unavailable"));
    EXPECT_TRUE(run(enabling));
    EXPECT_TRUE(lab.preference->enabled());
    EXPECT_EQ(lab.rowsOf(lab.nameSpace).value(0).section(QLatin1Char('|'), 0, 1), lab.stored(true));
    EXPECT_EQ(lab.configured(), std::vector{true});
    // Counted since the last clearCalls(): one close for the refused attempt and one for the
    // granted.
    EXPECT_EQ(lab.count("closeUwbPermission"), 2u);
    EXPECT_FALSE(lab.preference->permissionHeld());

    // Off: stored off, the engine off.
    EXPECT_FALSE(run(lab.preference->setEnabled(false, nullptr)));
    // Switching off takes no gesture, hence the nullptr. The future carries the resulting state,
    // so false is the success answer here.
    EXPECT_FALSE(lab.preference->enabled());
    EXPECT_EQ(lab.rowsOf(lab.nameSpace).value(0).section(QLatin1Char('|'), 0, 1), lab.stored(false));
    EXPECT_EQ(lab.configured(), (std::vector{true, false}));
}

TEST(FindingUwbPreference, SwitchingOffDuringAnEnableEndsOff)
{
    PreferenceLab lab;
    run(lab.preference->ready());
    lab.engine.clearCalls();
    bool live = true;
    // The permission question is answered only once the user switched off again.
    std::optional<wendl::Future<bool>> disabling;
    // The handler runs while the enable is waiting for its reply, which places the switch-off
    // exactly in between.
    lab.engine.script("requestUwbPermission", [&](const host::ChannelValue &arguments) {
        disabling = lab.preference->setEnabled(false, nullptr);
        host::ChannelValue reply = lab.engine.confirmation("requestUwbPermission", arguments);
        // Forces the grant, so the enable can fail only because a newer switch overtook it.
        std::get<host::ChannelMap>(reply.storage)["granted"] = true;
        return host::ChannelReply::success(reply);
    });
    EXPECT_FALSE(run(lab.preference->setEnabled(true, PreferenceLab::gesture(&live))));
    ASSERT_TRUE(disabling);
    EXPECT_FALSE(run(*disabling));
    settle();
    EXPECT_FALSE(lab.preference->enabled());
    EXPECT_EQ(lab.rowsOf(lab.nameSpace).value(0).section(QLatin1Char('|'), 0, 1), lab.stored(false));
    // No true appears: the overtaken enable stopped before configuring the engine, although it had
    // its permission.
    EXPECT_EQ(lab.configured(), std::vector{false});
    EXPECT_FALSE(lab.preference->permissionHeld());
}

TEST(FindingUwbPreference, AnUnconfirmedReleaseHoldsTheRequestUntilARetry)
{
    PreferenceLab lab;
    run(lab.preference->ready());
    bool live = true;
    // The reply is a success but its map is empty, so it does not confirm the close.
    lab.engine.script("closeUwbPermission",
                      [](const host::ChannelValue &) { return host::ChannelReply::success(host::ChannelMap{}); });
    EXPECT_THROW(run(lab.preference->setEnabled(true, PreferenceLab::gesture(&live))), wendl::StateError);
    EXPECT_TRUE(lab.preference->permissionHeld());
    // retry() is refused while the request is held. The order that works is retryRelease() first,
    // which closes the request, then retry().
    expectError<wendl::StateError>([&] { run(lab.preference->retry()); }, QStringLiteral("UWB preference still owned"));
    expectError<wendl::StateError>([&] { run(lab.preference->setEnabled(true, PreferenceLab::gesture(&live))); },
                                   QStringLiteral("UWB preference unavailable"));
    lab.engine.unscript("closeUwbPermission");
    run(lab.preference->retryRelease());
    EXPECT_FALSE(lab.preference->permissionHeld());
    run(lab.preference->retry());
    EXPECT_TRUE(lab.preference->available());
}

TEST(FindingUwbPreference, WithoutUwbHardwareItLoadsOffWithoutAsking)
{
    PreferenceLab lab(false);
    run(lab.preference->ready());
    EXPECT_FALSE(lab.preference->enabled());
    // Not even the off that loading sends with hardware present goes out here.
    EXPECT_TRUE(lab.engine.calls().empty());
    bool live = true;
    // The gesture is live, so the refusal comes from the missing hardware; it is an error, not the
    // false of a denied permission.
    expectError<wendl::StateError>([&] { run(lab.preference->setEnabled(true, PreferenceLab::gesture(&live))); },
                                   QStringLiteral("UWB preference unavailable"));

    // Once the account is lost the preference is dead.
    lab.accountHolds = false;
    EXPECT_FALSE(lab.preference->available());
    // Even switching off is refused now, with a different error than the one for missing hardware.
    expectError<FeatureAdmissionCancelled>([&] { run(lab.preference->setEnabled(false, nullptr)); },
                                           QStringLiteral("Feature admission cancelled"));
    expectError<wendl::ArgumentError>(
        [&] {
            FindingUwbPreference::Collaborators c;
            c.database = lab.service.get();
            // The account is checked in the constructor, so the callbacks can stay unset in this
            // case.
            c.account = QStringLiteral("A");
            FindingUwbPreference invalid(std::move(c));
        },
        QStringLiteral("Invalid UWB preference account"));
}

} // namespace
} // namespace wendloper

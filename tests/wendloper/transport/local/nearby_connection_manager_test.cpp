/*
 * Checks the name a device shows to nearby peers and the manager that finds, requests, accepts and
 * drops nearby connections. The manager stands between the nearby facility, which reports
 * endpoints, and the sessions, which decide whether a peer may connect; its results show in the
 * observed device list, the connection map and the log. An incoming or outgoing connection runs
 * through initiation first and result second, and a disconnect undoes both. Fakes record the calls
 * and a manual clock drives the time-outs, so asynchronous work moves on only when a test runs it,
 * settles or advances the time.
 */
#include "transport/local/nearby_connection_manager.h"

#include "testing/fake_connection_map.h"
#include "testing/fake_messaging_peers.h"
#include "testing/fake_nearby_service.h"
#include "testing/fake_transport_ports.h"
#include "transport/local/device_id_manager.h"
#include "transport/local/nearby_discovery_name.h"
#include "testing/fake_nearby_sessions.h"

#include "core/bytes.h"
#include "core/time_source.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

TEST(NearbyDiscoveryName, TheAgeStandsBetweenTheBarsFrom18On)
{
    struct Case {
        const char *name;
        std::optional<int> age;
        const char *expected;
    };
    // Below 18 the age is left out but its bars stay, so 17 gives the same name as no age and the
    // gender keeps its place as the third field.
    const std::vector<Case> cases = {
        {"no age", std::nullopt, "Ana||f@42"},
        {"17", 17, "Ana||f@42"},
        {"18", 18, "Ana|18|f@42"},
        {"21", 21, "Ana|21|f@42"},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(nearbyDiscoveryName(QStringLiteral("Ana||f"), QStringLiteral("42"), each.age),
                  QString::fromUtf8(each.expected));
    }
    // A bare nickname gets both empty fields added, so the name still splits into three parts on
    // the other side.
    EXPECT_EQ(nearbyDiscoveryName(QStringLiteral("Ana"), QStringLiteral("42")), QStringLiteral("Ana||@42"));
    // Spaces around the nickname and the zero-width space inside it are removed.
    EXPECT_EQ(nearbyDiscoveryName(QStringLiteral("  An\u200Ba  ||"), QStringLiteral("42")), QStringLiteral("Ana||@42"));
}

TEST(NearbyDiscoveryName, ALongNicknameIsCutSoThatTheNameFills131Bytes)
{
    const QString deviceId = QStringLiteral("0123456789abcdef"); // suffix "||@" + 16 + "f" = 20 bytes
    // The suffix takes 20 of the 131 bytes, which leaves 111 for the nickname. The ellipsis is 3
    // bytes in UTF-8, so 108 letters remain.
    const QString name = nearbyDiscoveryName(QString(200, QLatin1Char('A')) + QStringLiteral("||f"), deviceId);
    EXPECT_EQ(name, QString(108, QLatin1Char('A')) + QChar(0x2026) + QStringLiteral("||f@") + deviceId);
    EXPECT_EQ(wendl::utf8Length(name), 131);

    // Multi-byte letters are cut whole.
    const QString wide = nearbyDiscoveryName(QString(100, QChar(0x00E9)) + QStringLiteral("||f"), deviceId);
    // Each letter is 2 bytes: 54 letters and the ellipsis make 108 + 3 = 111 bytes, the full space
    // again.
    EXPECT_EQ(wide, QString(54, QChar(0x00E9)) + QChar(0x2026) + QStringLiteral("||f@") + deviceId);

    // A nickname that just fits stays whole.
    const QString fits = nearbyDiscoveryName(QString(111, QLatin1Char('B')) + QStringLiteral("||f"), deviceId);
    // 111 letters and the 20 bytes of the suffix come to exactly 131, so the limit itself is still
    // allowed and no ellipsis is needed.
    EXPECT_EQ(wendl::utf8Length(fits), 131);
    EXPECT_FALSE(fits.contains(QChar(0x2026)));
}

TEST(NearbyDiscoveryName, ASuffixOver127BytesIsRefused)
{
    // "||@" and the id: 3 + 124 = 127 bytes fit, one more does not.
    const QString ids(124, QLatin1Char('d'));
    EXPECT_EQ(nearbyDiscoveryName(QStringLiteral("Anna"), ids), QStringLiteral("Anna||@") + ids); // 131 bytes
    // One letter more makes 5 + 127 = 132 bytes. Of the 4 bytes left for the nickname the ellipsis
    // takes 3, so a single letter remains.
    const QString name = nearbyDiscoveryName(QStringLiteral("Annab"), ids);
    EXPECT_EQ(name, QStringLiteral("A\u2026||@") + ids);
    EXPECT_EQ(wendl::utf8Length(name), 131);
    // The suffix is now 3 + 125 = 128 bytes. The id is never cut, because a shortened id would
    // name another device, so the call throws instead.
    expectError<wendl::ArgumentError>(
        [] { (void)nearbyDiscoveryName(QStringLiteral("Ana"), QString(125, QLatin1Char('d'))); },
        QStringLiteral("Discovery identifier too long"));
}

// Builds the manager over fakes and records what it does: log entries by level, devices stored and
// notified, screens shown and hidden, and callbacks reached. A test sets the fakes first and then
// calls manager(), which creates the objects.
class NearbyConnectionManagerTest : public ::testing::Test {
protected:
    // Two counters in place of a real waiting screen. Equal counts mean that each screen shown was
    // also closed.
    NearbyRequestScreen screen()
    {
        return {[this] { ++shown; }, [this] { ++hidden; }};
    }

    void request(const QString &endpointId)
    {
        // Runs the request to its end, so it suits only a facility that answers at once. A request
        // left waiting has to be started without run, as the time-out test does.
        run(manager().requestDevice(
            endpointId, [this](const QString &id, NearbyConnectionStatus) { results.push_back(id); },
            [this](const QString &id) { disconnects.push_back(id); }, screen()));
    }

    Logger logger()
    {
        return Logger(QStringLiteral("NearbyConnectionManager"), true, [this](LogLevel level, const QString &entry) {
            // Entries of other levels are dropped, so the tests can count warnings and errors
            // exactly.
            if (level == LogLevel::warning) {
                warnings.append(entry);
            } else if (level == LogLevel::error) {
                errors.append(entry);
            }
        });
    }

    // Built on first use, with the facility `facility` names at that moment.
    NearbyConnectionManager &manager()
    {
        // The pointer is read once, here. A test that changes facility later must reset manager_
        // first; the next call then builds a new device service as well.
        if (!manager_) {
            devices_ = run(DeviceService::create(DeviceService::Collaborators{
                nullptr, {}, [this] { return sessions.ownId; }, facility, {}, time, logger()}));
            manager_ = std::make_unique<NearbyConnectionManager>(NearbyConnectionManager::Collaborators{
                *devices_, login, connections, list, time, logger(), sessions, blacklist, lostTimers, nullptr,
                {}, [this](Device device) -> QCoro::Task<> {
                    // Storing and notifying are recorded apart, because a device found again is
                    // stored again but not announced again.
                    stored.push_back(device);
                    co_return;
                },
                [this](const Device &device) { notified.push_back(device.id); }});
        }
        return *manager_;
    }

    QStringList warnings;
    QStringList errors;
    FakeNearbyService nearby;
    // Null stands for a platform without the nearby facility, and it is the default, so a test
    // that needs the facility must set it.
    NearbyConnectionService *facility = nullptr;
    FakeNearbySessions sessions;
    FakeBlacklistService blacklist;
    FakeTransportLogin login{QStringLiteral("42"), QStringLiteral("Ana")};
    FakeConnectionMap connections;
    QProperty<QList<Device>> list;
    std::map<QString, std::unique_ptr<wendl::Timer>> lostTimers;
    wendl::ManualTimeSource time;
    // Declared before manager_, which is built on it, so that the manager is destroyed first.
    std::unique_ptr<DeviceService> devices_;
    std::unique_ptr<NearbyConnectionManager> manager_;
    std::vector<Device> stored;
    std::vector<QString> notified;
    int shown = 0;
    int hidden = 0;
    std::vector<QString> results;
    std::vector<QString> disconnects;
};

TEST_F(NearbyConnectionManagerTest, WithoutTheFacilityARequestIsLoggedAndMayRunAgainAtOnce)
{
    request(QStringLiteral("ep"));
    // The screen is closed on failure too; otherwise the user would stay in front of it.
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(hidden, 1);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("Connection request failed: ")));
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("Nearby requires Android")));
    // A failure leaves no block behind, so the second request runs in full and shows the screen
    // again.
    EXPECT_FALSE(manager().requestPending(QStringLiteral("ep")));
    request(QStringLiteral("ep"));
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(warnings.size(), 2);
}

TEST_F(NearbyConnectionManagerTest, ASuccessfulRequestBlocksARepeatFor30Seconds)
{
    facility = &nearby;
    login.sharesGender = true;
    login.genderCode = QStringLiteral("f");
    // The first request succeeds and starts the block for this endpoint.
    request(QStringLiteral("ep"));
    ASSERT_EQ(nearby.requests.size(), 1u);
    EXPECT_EQ(nearby.requests[0].endpointId, QStringLiteral("ep"));
    EXPECT_EQ(nearby.requests[0].endpointName, QStringLiteral("Ana||f@42"));
    EXPECT_TRUE(warnings.isEmpty());
    EXPECT_EQ(hidden, 1);

    request(QStringLiteral("ep"));
    EXPECT_EQ(nearby.requests.size(), 1u);
    EXPECT_EQ(shown, 1); // the repeat did nothing at all
    // One millisecond before the end the repeat is still refused. After one more the block has
    // passed, so the limit itself counts as free.
    time.advance(NearbyConnectionManager::kRepeatBlock - std::chrono::milliseconds(1));
    request(QStringLiteral("ep"));
    EXPECT_EQ(nearby.requests.size(), 1u);
    time.advance(std::chrono::milliseconds(1));
    request(QStringLiteral("ep"));
    EXPECT_EQ(nearby.requests.size(), 2u);
}

TEST_F(NearbyConnectionManagerTest, AFailedRequestRunsAgainAtOnce)
{
    facility = &nearby;
    // The facility is there but refuses. This must end like a missing facility: a warning and no
    // block for 30 seconds.
    nearby.requestError = QStringLiteral("Endpoint unknown");
    request(QStringLiteral("ep"));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0].contains(QStringLiteral("Connection request failed: ")), true);
    nearby.requestError.reset();
    request(QStringLiteral("ep"));
    EXPECT_EQ(nearby.requests.size(), 2u);
    EXPECT_EQ(warnings.size(), 1);
}

TEST_F(NearbyConnectionManagerTest, ARequestWaitsAtMost15Seconds)
{
    facility = &nearby;
    // An answer that stays open until the test completes it, so the request has to wait.
    nearby.requestAnswer.emplace();
    // Started but not waited for. Running it to the end here would hang, since the clock moves
    // only below.
    const wendl::Future<void> requesting = wendl::share(manager().requestDevice(QStringLiteral("ep"), {}, {}, screen()));
    settle();
    EXPECT_TRUE(manager().requestPending(QStringLiteral("ep")));
    EXPECT_EQ(hidden, 0);
    // Reaches the limit exactly. settle() then lets the waiting coroutine go on.
    time.advance(NearbyConnectionManager::kRequestTimeout);
    settle();
    ASSERT_TRUE(requesting.isReady());
    // The time-out is caught inside the request and becomes a warning, so the caller sees a normal
    // end. The pending mark is cleared and the screen closed.
    EXPECT_FALSE(requesting.hasError());
    EXPECT_EQ(hidden, 1);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_FALSE(manager().requestPending(QStringLiteral("ep")));

    // The facility answering after the time-out changes nothing.
    nearby.requestAnswer->complete();
    settle();
    EXPECT_EQ(warnings.size(), 1);
    EXPECT_EQ(hidden, 1);
}

TEST_F(NearbyConnectionManagerTest, TheProfileTextFollowsDiscoverabilityAndGenderSharing)
{
    facility = &nearby;
    login.genderCode = QStringLiteral("m");
    request(QStringLiteral("one")); // gender not shared
    // Hidden from others, the login gives the app's name in place of its own. The gender stays out
    // as well, although sharing it is now on.
    login.visible = false;
    login.sharesGender = true;
    request(QStringLiteral("two"));
    ASSERT_EQ(nearby.requests.size(), 2u);
    EXPECT_EQ(nearby.requests[0].endpointName, QStringLiteral("Ana||@42"));
    EXPECT_EQ(nearby.requests[1].endpointName, QStringLiteral("Wendloper||@42"));
}

TEST_F(NearbyConnectionManagerTest, AnEndpointNameThatCannotBeBuiltFailsTheRequestQuietly)
{
    facility = &nearby;
    // With "||@" this id makes a suffix of 203 bytes, over the limit of 127, so building the name
    // throws before the facility is asked.
    sessions.ownId = QString(200, QLatin1Char('d'));
    request(QStringLiteral("ep"));
    EXPECT_TRUE(nearby.requests.empty());
    // The exception does not leave the request: it is logged like a refusal by the facility, and
    // the screen is closed.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("Discovery identifier too long")));
    EXPECT_EQ(hidden, 1);
}

TEST_F(NearbyConnectionManagerTest, TheFacilitysHandlersReachTheCallbacks)
{
    facility = &nearby;
    request(QStringLiteral("ep"));
    ASSERT_EQ(nearby.requests.size(), 1u);
    // Copied from the recorded request, so the test can play the facility and call them in the
    // order a connection goes through.
    const NearbyConnectionHandlers handlers = nearby.requests[0].handlers;
    handlers.onConnectionInitiated(QStringLiteral("ep"), NearbyConnectionInfo{QStringLiteral("Bo||@7"), false});
    run(handlers.onConnectionResult(QStringLiteral("ep"), NearbyConnectionStatus::connected));
    handlers.onDisconnected(QStringLiteral("ep"));
    EXPECT_EQ(results, (std::vector<QString>{QStringLiteral("ep")}));
    EXPECT_EQ(disconnects, (std::vector<QString>{QStringLiteral("ep")}));
}

TEST_F(NearbyConnectionManagerTest, DisconnectingADeviceWithoutAMappingStillCleansUp)
{
    Device shown;
    shown.id = QStringLiteral("dev");
    Device other;
    other.id = QStringLiteral("other");
    // The device is listed twice. Both entries must go, and the one between them must stay.
    list = QList<Device>{shown, other, shown};
    int refreshes = 0;
    // There is no facility here, and none is needed: without a mapping there is no endpoint to
    // drop, so the local cleanup runs and the list is refreshed.
    run(manager().disconnectDevice(QStringLiteral("dev"), [&] { ++refreshes; }));
    ASSERT_EQ(list.value().size(), 1);
    EXPECT_EQ(list.value()[0].id, QStringLiteral("other"));
    EXPECT_EQ(connections.unregistered, (std::vector<QString>{QStringLiteral("dev")}));
    EXPECT_EQ(refreshes, 1);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0].contains(
                  QStringLiteral("No endpoint mapping found for device dev, proceeding with local cleanup")),
              true);
}

TEST_F(NearbyConnectionManagerTest, DisconnectingAMappedDeviceDropsItsEndpointOrLogsTheFailure)
{
    connections.endpoints[QStringLiteral("dev")] = QStringLiteral("radio:ep");
    int refreshes = 0;
    // The mapping makes the manager ask the facility, which is missing. It logs the error and
    // stops before the cleanup, so the mapping stays and the disconnect can be tried again.
    run(manager().disconnectDevice(QStringLiteral("dev"), [&] { ++refreshes; })); // no facility
    EXPECT_EQ(refreshes, 0);
    EXPECT_TRUE(connections.unregistered.empty());
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains(QStringLiteral("Error disconnecting the device: ")));
    EXPECT_TRUE(errors[0].contains(QStringLiteral("Nearby requires Android")));

    // The manager was built with a null facility and would keep it, so it is dropped and built
    // again with the fake one.
    manager_.reset();
    facility = &nearby;
    run(manager().disconnectDevice(QStringLiteral("dev"), [&] { ++refreshes; }));
    // The facility gets the endpoint from the mapping, while the connection map is told the device
    // id.
    EXPECT_EQ(nearby.disconnected, (std::vector<QString>{QStringLiteral("radio:ep")}));
    EXPECT_EQ(connections.unregistered, (std::vector<QString>{QStringLiteral("dev")}));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(errors.size(), 1);
}

// ---- the facility's events ----

Device listedAt(const QList<Device> &devices, const QString &id)
{
    // Returns a copy of the first match. A missing id marks the test as failed and gives an empty
    // device, so the checks after it still run without reading past the list.
    for (const Device &device : devices) {
        if (device.id == id) {
            return device;
        }
    }
    ADD_FAILURE() << "not listed: " << id.toStdString();
    return Device();
}

QStringList idsOf(const QList<Device> &devices)
{
    // Keeps the list's order, so comparing the ids also checks the place of each device.
    QStringList ids;
    for (const Device &device : devices) {
        ids.append(device.id);
    }
    return ids;
}

TEST_F(NearbyConnectionManagerTest, AnEndpointFoundTwiceKeepsItsPlaceAndConnectedFlagAndNotifiesOnce)
{
    facility = &nearby;
    bool lostFired = false;
    // Stands for an endpoint that was just lost and would be removed after 5 seconds. Finding it
    // again must erase the timer, so moving the clock by 10 seconds fires nothing.
    lostTimers[QStringLiteral("ep1")] = time.singleShot(std::chrono::seconds(5), [&] { lostFired = true; });
    manager().onEndpointFound(QStringLiteral("ep1"), QStringLiteral("Alice|29|F@A"), QStringLiteral("svc"));
    EXPECT_EQ(lostTimers.count(QStringLiteral("ep1")), 0u);
    time.advance(std::chrono::seconds(10));
    EXPECT_FALSE(lostFired);
    manager().onEndpointFound(QStringLiteral("ep2"), QStringLiteral("Bo||@B"), QStringLiteral("svc"));
    // The property hands out its value, so the change is made on a copy and the whole list is
    // assigned back.
    QList<Device> devices = list.value();
    devices[0].isConnected = true;
    list = devices;

    // The same id with a new name and age. The entry is replaced where it stands and its connected
    // flag is taken over; a plain replacement would show a connected device as not connected.
    manager().onEndpointFound(QStringLiteral("ep1"), QStringLiteral("Alicia|30|F@A"), QStringLiteral("svc"));
    EXPECT_EQ(idsOf(list.value()), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    const Device alice = list.value()[0];
    EXPECT_TRUE(alice.isConnected);
    EXPECT_EQ(alice.username, QStringLiteral("Alicia"));
    EXPECT_EQ(alice.age, 30);
    EXPECT_EQ(alice.gender, Gender::female);
    EXPECT_EQ(alice.endpointId, QStringLiteral("ep1"));
    EXPECT_EQ(alice.serviceId, QStringLiteral("svc"));
    EXPECT_EQ(notified, (std::vector<QString>{QStringLiteral("A"), QStringLiteral("B")}));
    // Three finds, three stores, but two notifications: A's second find refreshes the stored data
    // without telling the user again.
    EXPECT_EQ(stored.size(), 3u);
}

TEST_F(NearbyConnectionManagerTest, AFoundEndpointIsNamedFromItsNameItsAliasOrItsMappingAndSelfAndBlockedAreSkipped)
{
    wendl::PeerProfile contact;
    contact.id = QStringLiteral("contact");
    contact.name = QStringLiteral("Known Name");
    // Lets the sessions recognise "alias" as a name that a known contact currently uses.
    sessions.discovery.insert(QStringLiteral("alias"), contact);
    run(blacklist.add(QStringLiteral("blocked")));
    // Called for its side effect: devices_ is null until the manager has been built, and the next
    // line needs it.
    manager();
    run(devices_->updateDeviceIdMapping(QStringLiteral("old"), QStringLiteral("new")));

    // The id after "@" is empty, so a temporary one is made from the endpoint.
    manager().onEndpointFound(QStringLiteral("ep-temp"), QStringLiteral("Alice|29|F@"), QString());
    // The alias is replaced by the contact's id, and the username comes from the stored profile,
    // not from the "Anon" in the name.
    manager().onEndpointFound(QStringLiteral("ep-alias"), QStringLiteral("Anon||@alias"), QString());
    // The mapping turns "old" into "new" before the device is listed, so a peer that still uses
    // its old id does not appear as a second device.
    manager().onEndpointFound(QStringLiteral("ep-old"), QStringLiteral("Old||@old"), QString());
    // 42 is this device's own id, so it must not list itself. The blocked id after it is skipped
    // in the same way, which leaves three entries and three notifications.
    manager().onEndpointFound(QStringLiteral("ep-self"), QStringLiteral("Me||@42"), QString());
    manager().onEndpointFound(QStringLiteral("ep-blocked"), QStringLiteral("B||@blocked"), QString());

    const QString temporary = DeviceIdManager::generateTemporaryId(QStringLiteral("ep-temp"));
    EXPECT_EQ(idsOf(list.value()), (QStringList{temporary, QStringLiteral("contact"), QStringLiteral("new")}));
    EXPECT_EQ(listedAt(list.value(), temporary).username, QStringLiteral("Alice"));
    EXPECT_EQ(listedAt(list.value(), QStringLiteral("contact")).username, QStringLiteral("Known Name"));
    EXPECT_EQ(notified.size(), 3u);
}

TEST_F(NearbyConnectionManagerTest, AnInitiationIsAcceptedOnlyWhenTheTransportPreparesItsSession)
{
    facility = &nearby;
    manager().onConnectionInitiated(QStringLiteral("ep-self"), NearbyConnectionInfo{QStringLiteral("Me||@42"), true});
    manager().onConnectionInitiated(QStringLiteral("ep-ok"), NearbyConnectionInfo{QStringLiteral("Bo||@B"), true});
    // Holds for the third initiation only: ep-ok has already been prepared by then.
    sessions.allowPrepare = false;
    manager().onConnectionInitiated(QStringLiteral("ep-refused"), NearbyConnectionInfo{QStringLiteral("Cy||@C"), true});
    // Accepting and rejecting finish later than the calls that start them, so the records are
    // complete only after this.
    settle();
    EXPECT_EQ(nearby.rejected, (std::vector<QString>{QStringLiteral("ep-self"), QStringLiteral("ep-refused")}));
    ASSERT_EQ(nearby.accepted.size(), 1u);
    EXPECT_EQ(nearby.accepted[0].first, QStringLiteral("ep-ok"));
    // The own id never reaches the transport.
    EXPECT_EQ(sessions.prepared, (std::vector<std::pair<QString, QString>>{{QStringLiteral("ep-ok"), QStringLiteral("B")},
                                                                         {QStringLiteral("ep-refused"), QStringLiteral("C")}}));
    // An initiation alone lists nothing; a device appears with the result of its connection.
    EXPECT_TRUE(list.value().isEmpty());
}

TEST_F(NearbyConnectionManagerTest, AFailedAcceptIsLoggedAndRemovesTheNearbyEndpoint)
{
    facility = &nearby;
    nearby.acceptError = QStringLiteral("Endpoint gone");
    manager().onConnectionInitiated(QStringLiteral("ep"), NearbyConnectionInfo{QStringLiteral("Bo||@B"), true});
    settle();
    // The session was prepared before the accept, so a failed accept must take it back, or the
    // endpoint would keep a session without a connection.
    EXPECT_EQ(sessions.removed, (std::vector<QString>{QStringLiteral("ep")}));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains(QStringLiteral("Error accepting connection from another device: ")));
    EXPECT_TRUE(errors[0].contains(QStringLiteral("Endpoint gone")));
}

TEST_F(NearbyConnectionManagerTest, WithoutTheFacilityAcceptAndRejectFailAndNothingIsListed)
{
    manager().onConnectionInitiated(QStringLiteral("ep"), NearbyConnectionInfo{QStringLiteral("Bo||@B"), true});
    manager().onConnectionInitiated(QStringLiteral("ep-self"), NearbyConnectionInfo{QStringLiteral("Me||@42"), true});
    settle();
    // Only the endpoint that was to be accepted had a session prepared, so only that one is
    // removed. The failed reject of the own id has nothing to undo and is a warning, not an error.
    EXPECT_EQ(sessions.removed, (std::vector<QString>{QStringLiteral("ep")}));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains(QStringLiteral("Error accepting connection from another device: ")));
    EXPECT_TRUE(errors[0].contains(QStringLiteral("Nearby requires Android")));
    EXPECT_TRUE(warnings.last().contains(QStringLiteral("Nearby requires Android")));
    EXPECT_TRUE(list.value().isEmpty());
}

TEST_F(NearbyConnectionManagerTest, AConnectedResultStartsTheSessionAndListsTheDeviceAsTheTransportSeesIt)
{
    facility = &nearby;
    // The transport reports a secure session for B but not for C.
    sessions.secureReady.insert(QStringLiteral("B"));
    manager().onConnectionInitiated(QStringLiteral("ep-b"), NearbyConnectionInfo{QStringLiteral("Bo|30|M@B"), true});
    manager().onConnectionInitiated(QStringLiteral("ep-c"), NearbyConnectionInfo{QStringLiteral("Cy||@C"), false});
    run(manager().onConnectionResult(QStringLiteral("ep-b"), NearbyConnectionStatus::connected));
    run(manager().onConnectionResult(QStringLiteral("ep-c"), NearbyConnectionStatus::connected));
    // The flag passed to the start is the reverse of the one in NearbyConnectionInfo: true for
    // ep-b becomes false, false for ep-c becomes true.
    EXPECT_EQ(sessions.started, (std::vector<std::pair<QString, bool>>{{QStringLiteral("ep-b"), false},
                                                                       {QStringLiteral("ep-c"), true}}));
    EXPECT_EQ(idsOf(list.value()), (QStringList{QStringLiteral("B"), QStringLiteral("C")}));
    // Connected means that the session is secure, not just that the link is up. C is therefore
    // listed, but as not connected.
    EXPECT_TRUE(listedAt(list.value(), QStringLiteral("B")).isConnected);
    EXPECT_EQ(listedAt(list.value(), QStringLiteral("B")).endpointId, QStringLiteral("ep-b"));
    EXPECT_FALSE(listedAt(list.value(), QStringLiteral("C")).isConnected);

    // No session after the start, a refused peer, an unknown endpoint or another status: nothing listed.
    sessions.sessionOnStart = false;
    // The initiation comes first here too, so that what keeps D off the list is the missing
    // session and not an unknown endpoint.
    manager().onConnectionInitiated(QStringLiteral("ep-d"), NearbyConnectionInfo{QStringLiteral("D||@D"), true});
    run(manager().onConnectionResult(QStringLiteral("ep-d"), NearbyConnectionStatus::connected));
    sessions.sessionOnStart = true;
    sessions.refusedPeers.insert(QStringLiteral("E"));
    manager().onConnectionInitiated(QStringLiteral("ep-e"), NearbyConnectionInfo{QStringLiteral("E||@E"), true});
    run(manager().onConnectionResult(QStringLiteral("ep-e"), NearbyConnectionStatus::connected));
    // This endpoint had no initiation, so no device belongs to it and the result is ignored.
    run(manager().onConnectionResult(QStringLiteral("ep-unknown"), NearbyConnectionStatus::connected));
    manager().onConnectionInitiated(QStringLiteral("ep-f"), NearbyConnectionInfo{QStringLiteral("F||@F"), true});
    run(manager().onConnectionResult(QStringLiteral("ep-f"), NearbyConnectionStatus::failed));
    EXPECT_EQ(idsOf(list.value()), (QStringList{QStringLiteral("B"), QStringLiteral("C")}));
}

TEST_F(NearbyConnectionManagerTest, ARejectedResultLeavesTheDeviceListedAsNotConnected)
{
    facility = &nearby;
    manager().onEndpointFound(QStringLiteral("ep"), QStringLiteral("Bo||@B"), QStringLiteral("svc"));
    QList<Device> devices = list.value();
    // Set by hand, so that the rejection has a flag to clear; a found device starts as not
    // connected.
    devices[0].isConnected = true;
    list = devices;
    manager().onConnectionInitiated(QStringLiteral("ep"), NearbyConnectionInfo{QStringLiteral("Bo||@B"), false});
    run(manager().onConnectionResult(QStringLiteral("ep"), NearbyConnectionStatus::rejected));
    ASSERT_EQ(list.value().size(), 1);
    EXPECT_EQ(list.value()[0].id, QStringLiteral("B"));
    EXPECT_FALSE(list.value()[0].isConnected);
    // A rejection ends the session prepared at the initiation but keeps the device in the list,
    // since it is still in reach and can be asked again.
    EXPECT_EQ(sessions.removed, (std::vector<QString>{QStringLiteral("ep")}));
    EXPECT_TRUE(warnings.last().contains(QStringLiteral("was rejected")));
}

TEST_F(NearbyConnectionManagerTest, ADisconnectRemovesTheDeviceUnderItsEndpointAndUnregistersItsConnection)
{
    const QString temporary = DeviceIdManager::generateTemporaryId(QStringLiteral("ep-temp"));
    Device unmapped = Device::fromNearby(0, QStringLiteral("ep-lone"), Gender::other, QStringLiteral("lone"), false,
                                         QString(), QStringLiteral("Lone"));
    // Listed under another endpoint, so a search by endpoint cannot find it. Only the id computed
    // from "ep-temp" leads to it.
    Device tempListed = Device::fromNearby(0, QStringLiteral("elsewhere"), Gender::other, temporary, false, QString(),
                                           QStringLiteral("Temp"));
    Device mapped = Device::fromNearby(0, QStringLiteral("ep-m"), Gender::other, QStringLiteral("M"), true, QString(),
                                       QStringLiteral("Em"));
    Device other = Device::fromNearby(0, QStringLiteral("ep-o"), Gender::other, QStringLiteral("O"), true, QString(),
                                      QStringLiteral("Oh"));
    list = QList<Device>{unmapped, tempListed, mapped, other};
    // M is the one device with a mapping, so its disconnect takes the direct way from endpoint to
    // id.
    connections.endpoints[QStringLiteral("M")] = QStringLiteral("ep-m");

    manager().onDisconnected(QStringLiteral("ep-lone")); // no mapping: found by its key
    manager().onDisconnected(QStringLiteral("ep-temp")); // no mapping: found by its temporary id
    manager().onDisconnected(QStringLiteral("ep-m"));
    settle();
    // O was connected through another endpoint and must not be touched.
    EXPECT_EQ(idsOf(list.value()), QStringList{QStringLiteral("O")});
    EXPECT_EQ(connections.unregistered,
              (std::vector<QString>{QStringLiteral("lone"), temporary, QStringLiteral("M")}));
    // The session is removed for each endpoint, whichever way its device was found.
    EXPECT_EQ(sessions.removed,
              (std::vector<QString>{QStringLiteral("ep-lone"), QStringLiteral("ep-temp"), QStringLiteral("ep-m")}));
}

} // namespace
} // namespace wendloper

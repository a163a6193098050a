// The peer refresh over three real routers: what the device list shows, what the connection
// service registers and drops, and the spacing and rotation of automatic LAN connections.

#include "wendloper/service/storage/database_test_support.h"
#include "testing/contact_fingerprints.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_trio.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/peers/peer_directory.h"

#include "transport/features/authenticated_fast_lane.h"

#include "identity/discovery_identity.h"
#include "support/async_test_support.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using wendl::test::run;
using wendl::test::settle;

// Counting, not just looking for the id, lets a test tell one registration from two, so a needless
// second call to the connection map shows up.
int count(const std::vector<QString> &ids, const QString &id)
{
    return int(std::count(ids.begin(), ids.end(), id));
}

// The tests look at everything from A's side: its fake device list, its fake connection map and
// the device_info table in its database file. C is A's contact and B a stranger to it, so a single
// refresh covers both cases.
class PeerRefreshTest : public ::testing::Test {
protected:
    // Without an argument the trio has no fast lanes, so C can be reached over the mesh alone.
    // PeerRefreshLaneTest passes the in-memory lanes instead.
    explicit PeerRefreshTest(TransportTrio::Lanes lanes = TransportTrio::Lanes::none)
        : trio(TransportTrio::Start::contacts, nullptr, lanes)
    {
    }

    TransportService &a() { return trio.service(TransportTrio::a); }
    TransportTestStack &stackA() { return trio.stack(TransportTrio::a); }
    FakeDevicesController &devicesA() { return stackA().devices; }
    FakeConnectionMap &connectionsA() { return stackA().connections; }
    QString idOf(TransportTrio::Node node) { return trio.id(node); }
    // A mesh endpoint is built from the peer's alias, not its contact id. For C the connection map
    // is therefore keyed by idOf(c) while its value is "mesh:" plus C's alias.
    QString meshOf(TransportTrio::Node node) { return QStringLiteral("mesh:") + trio.alias(node); }

    // Runs one refresh and lets its device-info writes land.
    void refresh()
    {
        // The end of the refresh is not the end of its device writes, which is why the drain
        // follows; deviceRows() could otherwise read the table too early.
        run(TransportServiceTestAccess::peerDirectory(a())._refreshPeers());
        drainWrites();
    }

    void drainWrites()
    {
        run(TransportServiceTestAccess::peerDirectory(a()).settleDeviceShows());
        settle();
    }

    // Whether a device profile write is still under way: waiting for the shown devices' writes
    // then has something to wait for.
    bool writesPending()
    {
        // A QCoro task starts running as soon as it is created, so with no write under way it is
        // already finished here. A task that is not ready therefore means that something is still
        // being written.
        QCoro::Task<> shows = TransportServiceTestAccess::peerDirectory(a()).settleDeviceShows();
        return !shows.isReady();
    }

    QStringList deviceRows()
    {
        // A second connection on the same file shows what was really stored, not what the service
        // holds in memory. Each row comes back with its columns joined by "|", and the fixed order
        // lets tests compare whole lists.
        auto raw = SqliteConnection::open(stackA().folder.filePath(DatabaseService::fileName()));
        return rows(*raw, QStringLiteral("SELECT device_id, username FROM device_info ORDER BY device_id"));
    }

    TransportTrio trio;
};

TEST_F(PeerRefreshTest, MeshContactIsRegisteredAndStrangerShownNotConnected)
{
    refresh();

    // C is a consented contact with a matching fingerprint and a route: registered and ready.
    EXPECT_EQ(connectionsA().getEndpointId(idOf(TransportTrio::c)), meshOf(TransportTrio::c));
    EXPECT_TRUE(connectionsA().isReady(idOf(TransportTrio::c)));
    const Device *contact = devicesA().find(idOf(TransportTrio::c));
    ASSERT_NE(contact, nullptr);
    EXPECT_TRUE(contact->isConnected);
    EXPECT_EQ(contact->endpointId, meshOf(TransportTrio::c));
    EXPECT_EQ(contact->username, QStringLiteral("Cy"));
    EXPECT_EQ(contact->serviceId, QStringLiteral("wendl.mesh.v1"));

    // B is a visible stranger: listed under its alias, never registered.
    const Device *stranger = devicesA().find(trio.alias(TransportTrio::b));
    ASSERT_NE(stranger, nullptr);
    EXPECT_FALSE(stranger->isConnected);
    EXPECT_EQ(stranger->endpointId, meshOf(TransportTrio::b));
    // The alias is the key to ask for here, since B is listed under it; a wrongly made
    // registration of B would carry the same key.
    EXPECT_FALSE(connectionsA().getEndpointId(trio.alias(TransportTrio::b)).has_value());
    // One entry for C and one for B. If C were also listed under its alias, there would be three.
    EXPECT_EQ(devicesA().list.size(), 2);
    EXPECT_EQ(deviceRows().size(), 2);
}

TEST_F(PeerRefreshTest, InvisibleStrangerNeverGetsAnEntry)
{
    // The flag changes before announceAll, so the announcements go out with it already in force
    // and the refresh works from those.
    trio.stack(TransportTrio::b).login.visible = false;
    trio.announceAll();
    refresh();
    EXPECT_EQ(devicesA().find(trio.alias(TransportTrio::b)), nullptr);
    // C's entry proves that the refresh did its work, so B's absence is not simply the result of
    // an empty list.
    EXPECT_NE(devicesA().find(idOf(TransportTrio::c)), nullptr);
}

TEST_F(PeerRefreshTest, FingerprintMismatchIsShownNotRegistered)
{
    // Replaces the fingerprint A has stored for C, so the one C presents no longer matches. This
    // comes before the first refresh, so the check below is that C is never registered, not that
    // it is dropped later.
    restoreKnownFingerprint(trio.contacts(TransportTrio::a), idOf(TransportTrio::c), QString(64, QLatin1Char('0')));

    refresh();
    EXPECT_TRUE(connectionsA().registered.empty());
    const Device *contact = devicesA().find(idOf(TransportTrio::c));
    ASSERT_NE(contact, nullptr);
    EXPECT_FALSE(contact->isConnected);
}

TEST_F(PeerRefreshTest, UnchangedEntryWritesNothingAndConnectedEntryStaysConnected)
{
    refresh();
    // Both counters are read after the first refresh, which does change the list; the second
    // refresh has to leave them where they are.
    const int notifications = devicesA().notifications;
    const int rebuilds = devicesA().rebuilds;
    auto raw = SqliteConnection::open(stackA().folder.filePath(DatabaseService::fileName()));
    // The rows are removed behind the service's back. Any write by the second refresh would bring
    // one back, so an empty table proves that nothing was written.
    raw->execute(QStringLiteral("DELETE FROM device_info"));

    refresh();
    EXPECT_EQ(devicesA().notifications, notifications);
    EXPECT_EQ(devicesA().rebuilds, rebuilds);
    EXPECT_TRUE(deviceRows().isEmpty());

    // A later discovery of the connected contact does not turn it into a not connected entry.
    wendl::PeerProfile contact = *TransportServiceTestAccess::discovery(a()).authenticated(trio.alias(TransportTrio::c));
    // The last argument says "not connected", yet the entry that the refresh marked as connected
    // must keep its state.
    TransportServiceTestAccess::peerDirectory(a())._showDevice(contact, meshOf(TransportTrio::c), false);
    EXPECT_TRUE(devicesA().find(idOf(TransportTrio::c))->isConnected);

    // A changed name is written once.
    contact.name = QStringLiteral("Cyrus");
    TransportServiceTestAccess::peerDirectory(a())._showDevice(contact, meshOf(TransportTrio::c), true);
    drainWrites();
    EXPECT_EQ(devicesA().find(idOf(TransportTrio::c))->username, QStringLiteral("Cyrus"));
    // The table was emptied above, so the single row also shows that the new name of C did not
    // cause B to be written again.
    EXPECT_EQ(deviceRows(), QStringList{idOf(TransportTrio::c) + QStringLiteral("|Cyrus")});
    EXPECT_FALSE(writesPending());
}

TEST_F(PeerRefreshTest, FailedDeviceInfoWriteIsLoggedAndTheEntryStays)
{
    // Marks the end of the log so far, so that warnings from setting up the trio are not counted
    // below.
    const qsizetype logged = stackA().logEntries.size();
    // With the database closed the write is bound to fail, while the entry in the list does not
    // depend on it.
    run(stackA().database->close());

    wendl::PeerProfile stranger;
    stranger.id = QStringLiteral("alias-x");
    stranger.name = QStringLiteral("Xan");
    stranger.gender = QStringLiteral("female");
    TransportServiceTestAccess::peerDirectory(a())._showDevice(stranger, QStringLiteral("mesh:alias-x"), false);
    drainWrites();

    const Device *shown = devicesA().find(QStringLiteral("alias-x"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->gender, Gender::female);
    QStringList warnings;
    for (const QString &entry : stackA().logEntries.mid(logged)) {
        if (entry.startsWith(QStringLiteral("[warning] TransportService: "))) {
            warnings.append(entry);
        }
    }
    // Exactly one warning: the failure is neither swallowed nor reported twice.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.front().contains(QStringLiteral("Device profile persistence failed: "))) << warnings.front().toStdString();
    // A failed write counts as finished too and must not remain among the pending ones.
    EXPECT_FALSE(writesPending());
}

// A and C with real fast lanes over the in-memory medium.
class PeerRefreshLaneTest : public PeerRefreshTest {
public:
    PeerRefreshLaneTest() : PeerRefreshTest(TransportTrio::Lanes::memory) {}

    // A's lane to C.
    std::shared_ptr<AuthenticatedFastLane> lane()
    {
        // Asks the service anew on each call instead of keeping the pointer, so the result turns
        // null once the lane is gone. The test below waits for exactly that.
        return TransportServiceTestAccess::fastLanes(a()).lane(idOf(TransportTrio::c));
    }
};

TEST_F(PeerRefreshLaneTest, RegistrationWithoutRouteIsDroppedUnlessItsFastLaneIsConnected)
{
    // C is registered over its mesh route first, while no lane is open, so the lane has a
    // registration to preserve later.
    refresh();
    ASSERT_TRUE(connectionsA().getEndpointId(idOf(TransportTrio::c)).has_value());
    ASSERT_TRUE(trio.openFastLane());

    // C is reached through B, so cutting the link between A and B takes away A's route to C but
    // leaves the lane alone.
    trio.router(TransportTrio::a).removeLink(TransportTrio::kLinkAB);
    settle();
    ASSERT_FALSE(trio.router(TransportTrio::a).hasRoute(trio.alias(TransportTrio::c)));
    ASSERT_TRUE(lane() && lane()->connected());
    // The connected lane keeps C's registration after the route is lost.
    refresh();
    EXPECT_EQ(connectionsA().getEndpointId(idOf(TransportTrio::c)), meshOf(TransportTrio::c));
    refresh();
    EXPECT_EQ(connectionsA().getEndpointId(idOf(TransportTrio::c)), meshOf(TransportTrio::c));
    // A registration dropped and made again between the checks would still show the right
    // endpoint; the count of unregister calls rules that out.
    EXPECT_EQ(count(connectionsA().unregistered, idOf(TransportTrio::c)), 0);

    // Once the registration is gone, C is registered again through the lane.
    connectionsA().endpoints.erase(idOf(TransportTrio::c));
    const int registered = count(connectionsA().registered, idOf(TransportTrio::c));
    refresh();
    EXPECT_EQ(connectionsA().getEndpointId(idOf(TransportTrio::c)), meshOf(TransportTrio::c));
    EXPECT_EQ(count(connectionsA().registered, idOf(TransportTrio::c)), registered + 1);
    EXPECT_EQ(count(connectionsA().unregistered, idOf(TransportTrio::c)), 0);

    // Without the lane and the route the registration is dropped.
    run(trio.laneLink(TransportTrio::a)->close());
    // The lane disappears while the clock is pumped, not at the moment of closing. The loop gives
    // it up to 1000 steps of 10 ms, 10 s of test time, and stops as soon as it is gone.
    for (int step = 0; step < 1000 && lane(); ++step) {
        trio.pump(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(lane());
    refresh();
    EXPECT_FALSE(connectionsA().getEndpointId(idOf(TransportTrio::c)).has_value());
    EXPECT_EQ(count(connectionsA().unregistered, idOf(TransportTrio::c)), 1);
}

TEST_F(PeerRefreshLaneTest, ContactOnFastLaneAndMeshIsRegisteredOnce)
{
    ASSERT_TRUE(trio.openFastLane());
    trio.adoptNoise();
    wendl::SecureSession *session = trio.noiseSession(TransportTrio::a);
    // The fast lane's choice: the registered endpoint of an open session.
    trio.local(TransportTrio::a)._attach(session, QStringLiteral("lan:c"));
    // Set directly in the map after the session is attached, so that "lan:c" has an open session
    // behind it. The baselines are taken after this, and any later rise must come from a refresh.
    connectionsA().endpoints[idOf(TransportTrio::c)] = QStringLiteral("lan:c");
    const int registered = count(connectionsA().registered, idOf(TransportTrio::c));
    const int unregistered = count(connectionsA().unregistered, idOf(TransportTrio::c));

    refresh();
    refresh();
    EXPECT_EQ(connectionsA().getEndpointId(idOf(TransportTrio::c)), QStringLiteral("lan:c"));
    EXPECT_EQ(count(connectionsA().registered, idOf(TransportTrio::c)), registered); // kept, never re-registered
    EXPECT_EQ(count(connectionsA().unregistered, idOf(TransportTrio::c)), unregistered);
    EXPECT_TRUE(connectionsA().isReady(idOf(TransportTrio::c)));
    const Device *contact = devicesA().find(idOf(TransportTrio::c));
    ASSERT_NE(contact, nullptr);
    // The mesh route to C exists as well, but the list has to show the endpoint that is
    // registered.
    EXPECT_EQ(contact->endpointId, QStringLiteral("lan:c"));
    EXPECT_TRUE(contact->isConnected);
    int entries = 0;
    for (const Device &device : devicesA().list) {
        // find returns a single entry even if C were listed twice, so duplicates are counted by
        // walking through the list.
        entries += device.id == idOf(TransportTrio::c) ? 1 : 0;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(PeerRefreshTest, ResolveDiscoveryRespectsTheContactRestriction)
{
    const std::optional<wendl::PeerProfile> resolved = a().resolveDiscovery(trio.alias(TransportTrio::c));
    ASSERT_TRUE(resolved.has_value());
    // The alias went in and the contact id comes out, so callers can look up the contact with the
    // result.
    EXPECT_EQ(resolved->id, idOf(TransportTrio::c));
    EXPECT_FALSE(a().resolveDiscovery(trio.alias(TransportTrio::b)).has_value());

    // The restriction goes further than the check on strangers: C is still a known contact, yet
    // its alias no longer resolves.
    run(stackA().contactAccess.setRestricted(true));
    EXPECT_FALSE(a().resolveDiscovery(trio.alias(TransportTrio::c)).has_value());
    refresh();
    EXPECT_TRUE(devicesA().list.isEmpty()); // neither the stranger nor the unauthorized contact
}

// Three loopback listeners that note which one a connection reached and hang up at once.
class Listeners {
public:
    Listeners()
    {
        for (int i = 0; i < 3; ++i) {
            auto server = std::make_unique<QTcpServer>();
            // No port is given, so Qt picks a free one for each server and test runs side by side
            // do not collide. address() reads the chosen port back.
            EXPECT_TRUE(server->listen(QHostAddress(QStringLiteral("127.0.0.1"))));
            // The server is its own context object, so the handler is disconnected when the server
            // is destroyed. The lambda keeps this and the plain server pointer; the pointer stays
            // valid when the unique_ptr moves into the vector, but the Listeners object itself
            // must stay in place.
            QObject::connect(server.get(), &QTcpServer::newConnection, server.get(), [this, i, raw = server.get()] {
                while (QTcpSocket *socket = raw->nextPendingConnection()) {
                    hits.push_back(i);
                    // Aborting leaves no open connection behind, so the attempt fails and a later
                    // one is free to start. The socket is deleted later because it is still in use
                    // in this handler.
                    socket->abort();
                    socket->deleteLater();
                }
            });
            servers.push_back(std::move(server));
        }
    }
    QString address(int i) const { return QStringLiteral("127.0.0.1:%1").arg(servers[std::size_t(i)]->serverPort()); }

    std::vector<std::unique_ptr<QTcpServer>> servers;
    std::vector<int> hits;
};

TEST_F(PeerRefreshTest, AutomaticConnectionsRotateAddressesTenSecondsApart)
{
    Listeners listeners;
    const QString contact = idOf(TransportTrio::c);
    const auto attempt = [&] {
        // Address 0 is the preferred one and occurs again in the list. It goes first and its
        // repeat is skipped, so {1, 0, 2} gives the order 0, 1, 2.
        run(TransportServiceTestAccess::peerDirectory(a())._connectAutomatically(contact, listeners.address(0), {listeners.address(1), listeners.address(0),
                                                                     listeners.address(2)},
                                      trio.alias(TransportTrio::c)));
        settle();
    };
    for (int round = 0; round < 4; ++round) {
        attempt();
        attempt(); // within the 10 s: nothing
        trio.time.advance(std::chrono::seconds(10));
    }
    // Eight calls lead to four connections, because the second call of each round comes too early,
    // while exactly 10 s is late enough. With three addresses the fourth connection wraps round: 3
    // mod 3 is 0.
    EXPECT_EQ(listeners.hits, (std::vector<int>{0, 1, 2, 0}));
    EXPECT_FALSE(TransportServiceTestAccess::peerDirectory(a()).autoConnecting());
    // Four attempts counted: the fifth takes the second address.
    attempt();
    EXPECT_EQ(listeners.hits, (std::vector<int>{0, 1, 2, 0, 1}));
    // Ends the spacing after the fifth attempt, so that blocking is the one reason left for the
    // next call to do nothing.
    trio.time.advance(std::chrono::seconds(10));

    // A blocked contact is never tried.
    stackA().blacklist.blocked = QStringList{contact};
    attempt();
    EXPECT_EQ(listeners.hits.size(), 5u);
}

TEST_F(PeerRefreshTest, AutomaticConnectionBookkeepingKeepsTheNewest512Contacts)
{
    PeerDirectory &peers = TransportServiceTestAccess::peerDirectory(a());
    const auto contactNo = [](int i) { return QStringLiteral("contact-%1").arg(i); };
    // A name is refused at once, so every attempt fails without a socket.
    for (int i = 0; i <= 512; ++i) {
        run(peers._connectAutomatically(contactNo(i), QStringLiteral("peer.example:45821"), {}, QStringLiteral("x")));
        // One millisecond between attempts gives each contact its own time, which makes "oldest"
        // unambiguous. The whole loop takes 513 ms, so the contacts are still within their 10 s
        // when the next loop tries them.
        trio.time.advance(std::chrono::milliseconds(1));
    }
    // A kept contact is still spaced and its attempt counted (a second attempt takes the second
    // address); a forgotten one is tried again at once, from the first address.
    Listeners listeners;
    const auto attempt = [&](int i) {
        run(peers._connectAutomatically(contactNo(i), listeners.address(0), {listeners.address(1)}, QStringLiteral("x")));
        settle();
    };
    // Begins at 1: trying contact-0 here would put it back into the bookkeeping and push another
    // contact out.
    for (int i = 1; i <= 512; ++i) {
        attempt(i);
    }
    EXPECT_TRUE(listeners.hits.empty());
    trio.time.advance(std::chrono::seconds(10));
    attempt(1);
    attempt(512);
    // Each of the two has one attempt counted and two addresses to choose from, so 1 mod 2 leads
    // to address 1. They are the oldest and the newest of those kept.
    EXPECT_EQ(listeners.hits, (std::vector<int>{1, 1}));
    trio.time.advance(std::chrono::milliseconds(1));
    attempt(0);
    // The address gives the proof: a remembered contact-0 would have one attempt counted and go to
    // address 1, while a forgotten one starts at address 0.
    EXPECT_EQ(listeners.hits, (std::vector<int>{1, 1, 0}));
}

TEST_F(PeerRefreshTest, PromotedAliasTakesTheContactId)
{
    refresh();
    const QString strangerAlias = trio.alias(TransportTrio::b);
    run(TransportServiceTestAccess::peerDirectory(a())._promoteDiscovery(strangerAlias, QStringLiteral("contact-b")));
    ASSERT_NE(devicesA().find(QStringLiteral("contact-b")), nullptr);
    // The entry is renamed, not copied, so the alias must be gone from the list.
    EXPECT_EQ(devicesA().find(strangerAlias), nullptr);

    // An alias whose contact is already listed is dropped instead.
    Device again = *devicesA().find(QStringLiteral("contact-b"));
    again.id = strangerAlias;
    devicesA().list.append(again);
    run(TransportServiceTestAccess::peerDirectory(a())._promoteDiscovery(strangerAlias, QStringLiteral("contact-b")));
    EXPECT_EQ(devicesA().find(strangerAlias), nullptr);
    // Back to C and contact-b; the second promotion must not leave contact-b listed twice.
    EXPECT_EQ(devicesA().list.size(), 2);
}

} // namespace
} // namespace wendloper::test

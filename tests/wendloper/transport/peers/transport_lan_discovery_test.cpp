/*
 * Runs a transport service against an in-memory network to check how it admits, lists, ages out
 * and forgets peers found by local service discovery, and how it publishes its own record. Events
 * reach the service in two ways: through the platform's bus, where announcing and withdrawing set
 * off the browser's own exchange, or straight into onLanDiscoveryEvent, where a test picks the
 * exact order and content. Results are read back from the stack's device list, the admission flag,
 * the log and the records held by the bus. The work is asynchronous, so a test runs a task to its
 * end and settles before it checks what the bus set off. Login name, forced start failures and
 * contact bindings that the first announcement should reflect are set before start().
 */
#include "testing/transport_service_test_access.h"
#include "testing/transport_test_stack.h"
#include "transport/stack/transport_stack.h"
#include "transport/peers/peer_directory.h"
#include "transport/social/social_links.h"

#include "crypto/random.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "lan/lan_hosting_pause.h"
#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace wendloper {
namespace {

using Kind = wendl::ServiceBrowserEvent::Kind;
using wendl::test::run;
using wendl::test::settle;

const QString kType = QStringLiteral("_wendloper._tcp");

// The defaults form a service that is admitted and listed, so a test changes just the part it is
// about. The instance name doubles as the "name" attribute, while the "id" attribute is what the
// device list is searched by.
wendl::BrowsedService peer(const QString &instance, const QString &id, int port = 4000,
                           QStringList addresses = {QStringLiteral("192.168.1.5")})
{
    wendl::BrowsedService service;
    service.instanceName = instance;
    service.serviceType = kType;
    service.port = port;
    service.addresses = std::move(addresses);
    service.attributes.insert(QStringLiteral("id"), id);
    service.attributes.insert(QStringLiteral("name"), instance);
    return service;
}

// Pads to 64 lowercase hex digits, so hexId(10) is 63 zeros followed by "a". Different numbers
// give different ids, and the tests rely on their ranges not overlapping.
QString hexId(int n)
{
    return QStringLiteral("%1").arg(n, 64, 16, QLatin1Char('0'));
}

// QMap sorts by key, so comparing through this ignores the order of the attributes. A test that
// cares about order has to walk the ordered map itself.
QMap<QString, QString> asMap(const wendl::OrderedMap<QString, QString> &attributes)
{
    QMap<QString, QString> out;
    for (const auto &[key, value] : attributes) {
        out.insert(key, value);
    }
    return out;
}

bool logged(const TransportTestStack &stack, const QString &text)
{
    // Matches a substring, so the variable tail of a message, such as the reason for a failure,
    // need not be known.
    for (const QString &entry : stack.logEntries) {
        if (entry.contains(text)) {
            return true;
        }
    }
    return false;
}

// One started stack that announces itself on its in-memory network and browses it.
class TransportLanDiscoveryTest : public ::testing::Test {
public:
    // Browsing is wired to the bus before the stack is created from the platform. Hosting and
    // browsing are left to start(), which gives a test room to change the login, the failure
    // switch or the bindings first.
    void SetUp() override
    {
        platform.serviceBrowsing = &platform.bus();
        stack_ = run(TransportTestStack::create(platform));
        run(stack_->service->initialize());
        stack_->service->onInit();
    }
    // This also follows the test that shuts the service down itself, so a second shutdown has to
    // be accepted.
    void TearDown() override { run(stack_->service->shutdown()); }

    // Settling after the start lets the announcement and the browsing come to rest, so the checks
    // that follow see a stable state.
    void start()
    {
        run(service().start());
        settle();
    }

    TransportService &service() { return *stack_->service; }
    // Bypasses the bus and the browser. The record need not be announced anywhere, and its event
    // can come late, twice or without an earlier found event.
    void deliver(Kind kind, const wendl::BrowsedService &service)
    {
        this->service().onLanDiscoveryEvent({kind, service});
    }

    // Whether any found service is held: each held service is resolved and of the own type.
    bool anyAdmitted() { return service().selfTestLanVisible(); }
    // Whether the peer behind `id` is listed from a held service.
    bool listed(const QString &id)
    {
        // The prefix matters: a device can be in the list for another reason, and only a "join:"
        // endpoint counts here.
        const Device *device = stack_->devices.find(id);
        return device && device->endpointId.startsWith(QStringLiteral("join:"));
    }

    // Declared before the stack so that it is destroyed after it: members go in reverse order, and
    // the stack is built on this platform and its bus.
    TransportTestPlatform platform;
    std::unique_ptr<TransportTestStack> stack_;
};

TEST_F(TransportLanDiscoveryTest, OnlyWellFormedForeignServicesAreAdmitted)
{
    start();
    // The node's own announcement comes back over the network and is ignored.
    ASSERT_EQ(platform.bus().announced().size(), 1u);
    // Kept before the rotation, so that the table below can offer both the retired alias and the
    // current one. Both must be recognised as the node's own.
    const QString ownAlias = service().publicDiscoveryId();
    const bool rotated = run(TransportServiceTestAccess::discovery(service()).rotate(true));
    ASSERT_TRUE(rotated);

    wendl::BrowsedService otherType = peer(QStringLiteral("Other"), hexId(1));
    otherType.serviceType = QStringLiteral("_other._tcp");
    wendl::BrowsedService typeCase = peer(QStringLiteral("Case"), hexId(2));
    // Differs from the own type only by the capital W, so the type has to match case-sensitively.
    typeCase.serviceType = QStringLiteral("_Wendloper._tcp");
    wendl::BrowsedService noId = peer(QStringLiteral("NoId"), hexId(3));
    noId.attributes.remove(QStringLiteral("id"));
    // Each entry breaks one condition and is otherwise well formed. Ports 0 and 65536 lie just
    // outside the valid range of 1 to 65535.
    const std::vector<wendl::BrowsedService> ignored = {
        otherType,
        typeCase,
        noId,
        peer(QStringLiteral("Port0"), hexId(4), 0),
        peer(QStringLiteral("Port65536"), hexId(5), 65536),
        peer(QStringLiteral("Retired"), ownAlias),
        peer(QStringLiteral("Current"), service().publicDiscoveryId()),
    };
    // Checked after each delivery, so a wrongly admitted entry is reported under its own name and
    // not hidden among the others.
    for (const wendl::BrowsedService &service : ignored) {
        SCOPED_TRACE(service.instanceName.toStdString());
        deliver(Kind::resolved, service);
        EXPECT_FALSE(anyAdmitted());
        EXPECT_TRUE(stack_->devices.list.isEmpty());
    }

    // Announced on the network: found, resolved on request, admitted; port 65535 is valid.
    platform.bus().announce(peer(QStringLiteral("Peer"), hexId(6), 65535));
    // The bus path needs this step: the listing depends on events that follow the announcement,
    // unlike the direct deliveries above.
    settle();
    EXPECT_TRUE(anyAdmitted());
    ASSERT_EQ(stack_->devices.list.size(), 1);
    EXPECT_EQ(stack_->devices.list.front().id, hexId(6));
    EXPECT_EQ(stack_->devices.list.front().endpointId, QStringLiteral("join:ws://192.168.1.5:65535/wendl/v1"));
}

TEST_F(TransportLanDiscoveryTest, ALostServiceStaysOutUntilFoundAgain)
{
    start();
    const wendl::BrowsedService record = peer(QStringLiteral("Peer"), hexId(1));
    platform.bus().announce(record);
    settle();
    ASSERT_TRUE(listed(hexId(1)));

    // The instance name and the service type identify the record on the bus; its id plays no part
    // in the call.
    platform.bus().withdraw(record.instanceName, record.serviceType);
    settle();
    EXPECT_FALSE(anyAdmitted());
    EXPECT_FALSE(listed(hexId(1)));

    // A late answer for the lost service changes nothing.
    deliver(Kind::resolved, record);
    // An update is refused just like a resolve. Only a new found event lifts the loss, which keeps
    // an answer that was already under way from bringing back a peer that has gone.
    deliver(Kind::updated, record);
    EXPECT_FALSE(anyAdmitted());
    EXPECT_FALSE(listed(hexId(1)));

    // Found again, it is admitted once more.
    platform.bus().announce(record);
    settle();
    EXPECT_TRUE(listed(hexId(1)));

    // Without addresses a service is resolved first, not stored.
    wendl::BrowsedService bare = record;
    bare.addresses.clear();
    // The loss is delivered directly, so the bus still holds the full record and can answer the
    // resolve that follows. The found event then lifts the loss; without it the bare report would
    // be refused as late.
    deliver(Kind::lost, record);
    deliver(Kind::found, record);
    deliver(Kind::resolved, bare);
    EXPECT_FALSE(anyAdmitted());
    settle(); // the resolve asked for by the bare report answers with the full record
    EXPECT_TRUE(anyAdmitted());
    EXPECT_TRUE(listed(hexId(1)));

    // Stopping the browser marks every admitted service lost.
    run(TransportServiceTestAccess::stack(service()).lanBrowser()->stop());
    // The record is still announced on the bus at this point, so the loss comes from stopping the
    // browser and not from a withdrawal.
    settle();
    EXPECT_FALSE(anyAdmitted());
    EXPECT_FALSE(listed(hexId(1)));
    deliver(Kind::resolved, record);
    EXPECT_FALSE(anyAdmitted());
}

TEST_F(TransportLanDiscoveryTest, JoinDevicesTakeTheFirstUsableAddressAndTheAdvertisedProfile)
{
    start();
    // Takes the service by value and returns the changed copy, so calls can be nested to add
    // several attributes.
    const auto withTxt = [](wendl::BrowsedService service, const QString &key, const QString &value) {
        service.attributes.insert(key, value);
        return service;
    };
    // Link-local IPv6 (zoned or not, any case) never serves; IPv4 comes before IPv6.
    deliver(Kind::resolved,
            withTxt(withTxt(peer(QStringLiteral("Ana"), hexId(1), 4000,
                                 {QStringLiteral("fe80::1"), QStringLiteral("FE80::2"), QStringLiteral("fd00::5"),
                                  QStringLiteral("192.168.1.5")}),
                            QStringLiteral("visible"), QStringLiteral("False")),
                    QStringLiteral("age"), QStringLiteral("abc")));
    // Link-local IPv6 is fe80::/10, which runs from fe80 to febf, so febf::9 is skipped as well.
    // That leaves fd00::6, which needs brackets in the URL to keep its colons apart from the port.
    deliver(Kind::resolved, peer(QStringLiteral("Ben"), hexId(2), 4001,
                                 {QStringLiteral("fe80::1%eth0"), QStringLiteral("febf::9"), QStringLiteral("fd00::6")}));
    // A host name is not taken as an address, so with the link-local one skipped nothing remains
    // to build an endpoint from.
    deliver(Kind::resolved, peer(QStringLiteral("Cy"), hexId(3), 4002,
                                 {QStringLiteral("fe80::1"), QStringLiteral("host.local")}));
    deliver(Kind::resolved, withTxt(peer(QStringLiteral("Dee"), hexId(4)), QStringLiteral("visible"),
                                    QStringLiteral("false")));
    settle();

    const FakeDevicesController &devices = stack_->devices;
    const Device *ana = devices.find(hexId(1));
    ASSERT_NE(ana, nullptr);
    // The IPv4 address wins although it is last in the list and fd00::5 before it would be usable.
    EXPECT_EQ(ana->endpointId, QStringLiteral("join:ws://192.168.1.5:4000/wendl/v1"));
    EXPECT_EQ(ana->username, QStringLiteral("Ana")); // "visible"="False" is not "false"
    EXPECT_EQ(ana->age, 0);                          // "age"="abc"
    EXPECT_FALSE(ana->isConnected);
    const Device *ben = devices.find(hexId(2));
    ASSERT_NE(ben, nullptr);
    EXPECT_EQ(ben->endpointId, QStringLiteral("join:ws://[fd00::6]:4001/wendl/v1"));
    EXPECT_EQ(devices.find(hexId(3)), nullptr); // no usable address
    EXPECT_EQ(devices.find(hexId(4)), nullptr); // an invisible stranger

    // The service goes, and so does its device.
    deliver(Kind::lost, peer(QStringLiteral("Ben"), hexId(2), 4001));
    settle();
    EXPECT_EQ(stack_->devices.find(hexId(2)), nullptr);
    EXPECT_NE(stack_->devices.find(hexId(1)), nullptr);
}

// A stranger's nearby notice follows the person once its alias turns out to be a contact's: the
// recognition reaches the notices before the contact is listed, so no second notice comes.
TEST(TransportLanNearbyNotice, AnAliasKnownAgainAsAContactIsRecognisedBeforeTheContactIsListed)
{
    // Both callbacks write to one list, so their relative order can be checked. It is declared
    // first because the callbacks hold a reference to it and it has to outlive the platform and
    // the stack.
    QStringList notices;
    TransportTestPlatform platform;
    platform.serviceBrowsing = &platform.bus();
    platform.onUserNearby = [&notices](const Device &device) { notices << QStringLiteral("nearby ") + device.id; };
    platform.onPeerRecognized = [&notices](QString oldId, QString newId) -> QCoro::Task<> {
        notices << QStringLiteral("recognized ") + oldId + QLatin1Char(' ') + newId;
        co_return;
    };
    // The callbacks are in place before the stack is created, which the fixture's SetUp would not
    // allow. This test therefore does its own setup and shutdown.
    std::unique_ptr<TransportTestStack> stack = run(TransportTestStack::create(platform));
    run(stack->service->initialize());
    stack->service->onInit();
    run(stack->service->start());
    settle();

    const QString alias = hexId(7);
    const wendl::BrowsedService ana = peer(QStringLiteral("Ana"), alias);
    stack->service->onLanDiscoveryEvent({Kind::resolved, ana});
    settle();
    ASSERT_EQ(notices, QStringList{QStringLiteral("nearby ") + alias});

    // The in-person addition binds the alias to the contact it belongs to.
    std::unique_ptr<wendl::MeshIdentity> contact = run(wendl::MeshIdentity::create());
    // Ties the alias already seen on the network to a fresh contact identity. Alias and contact
    // ids differ, so the device has to change its id once the binding is known.
    wendl::DiscoveryIdentity::Binding binding;
    binding.alias.id = alias;
    binding.contact.id = contact->id();
    binding.contact.name = QStringLiteral("Ana");
    binding.contact.identity = contact->publicKeys();
    binding.secret = wendl::crypto::randomBytes(32);
    binding.verified = true;
    run(wendl::toTask(TransportServiceTestAccess::discovery(*stack->service).bind(binding)));
    // The same record is sent again, since the binding was made after the first one was handled.
    // This time the alias resolves to the contact.
    stack->service->onLanDiscoveryEvent({Kind::updated, ana});
    settle();

    ASSERT_NE(stack->devices.find(contact->id()), nullptr);
    EXPECT_EQ(stack->devices.find(alias), nullptr);
    const QString recognized = QStringLiteral("recognized ") + alias + QLatin1Char(' ') + contact->id();
    // Expected order: nearby alias, recognized alias to contact, nearby contact. The size check
    // guards the index access below.
    ASSERT_GE(notices.size(), 3);
    EXPECT_EQ(notices[1], recognized);
    EXPECT_EQ(notices.indexOf(QStringLiteral("nearby ") + contact->id()), 2) << notices.join(u'|').toStdString();
    run(stack->service->shutdown());
}

TEST_F(TransportLanDiscoveryTest, BothTablesKeepTheNewest512)
{
    start();
    const int bound = PeerDirectory::kMaxLanServices;
    // Runs through bound itself, so one service more than the table holds is delivered, and
    // exactly one has to leave.
    for (int n = 0; n <= bound; ++n) {
        deliver(Kind::resolved, peer(QStringLiteral("P%1").arg(n), hexId(n + 1)));
        if (n == 100) {
            // The order of age becomes P1 to P100, P0, then P101 onwards. When the last service
            // comes in, P1 is the oldest and leaves; without this update it would have been P0.
            deliver(Kind::updated, peer(QStringLiteral("P0"), hexId(1))); // readmitted as the newest
        }
    }
    // P1 went; P0, readmitted, follows P100 in age.
    int shown = 0;
    // Here the list is read without settling, so a delivery must have updated the devices by the
    // time it returns.
    for (int n = 0; n <= bound; ++n) {
        shown += listed(hexId(n + 1)) ? 1 : 0;
    }
    EXPECT_EQ(shown, bound);
    EXPECT_FALSE(listed(hexId(2)));
    EXPECT_TRUE(listed(hexId(1)));
    EXPECT_TRUE(listed(hexId(3)));
    EXPECT_TRUE(listed(hexId(bound + 1)));
    // Ids start at 2000, clear of the P ids from 1 to bound + 1 and the L ids from 1000.
    const auto admitNew = [&](int n) { deliver(Kind::resolved, peer(QStringLiteral("N%1").arg(n), hexId(2000 + n))); };
    for (int n = 0; n < 99; ++n) {
        admitNew(n);
    }
    // After P1 left, P2 to P100 are the 99 oldest, and the 99 new services push out exactly those.
    // P0 is next in line, so the hundredth new service removes it and P101 stays.
    EXPECT_FALSE(listed(hexId(101))); // P100
    EXPECT_TRUE(listed(hexId(1)));
    admitNew(99);
    EXPECT_FALSE(listed(hexId(1)));
    EXPECT_TRUE(listed(hexId(102))); // P101
    EXPECT_TRUE(listed(hexId(2099)));

    const auto lostPeer = [](int n) { return peer(QStringLiteral("L%1").arg(n), hexId(1000 + n)); };
    // None of these services was ever found, yet each loss is remembered. One more than the bound
    // is reported, so L0 falls out.
    for (int n = 0; n <= bound; ++n) {
        deliver(Kind::lost, lostPeer(n));
    }
    // Every kept loss still refuses a late answer; L0, the oldest, was forgotten.
    for (int n = 1; n <= bound; ++n) {
        // A refused answer must neither clear its loss nor make it newer, otherwise L1 would not
        // be the oldest one further down.
        deliver(Kind::resolved, lostPeer(n));
    }
    shown = 0;
    for (int n = 1; n <= bound; ++n) {
        shown += listed(hexId(1000 + n)) ? 1 : 0;
    }
    EXPECT_EQ(shown, 0);
    // With its loss forgotten, L0 counts as an unknown service, and a resolve alone is enough to
    // admit it.
    deliver(Kind::resolved, lostPeer(0));
    EXPECT_TRUE(listed(hexId(1000)));
    // L1 is now the oldest loss.
    deliver(Kind::lost, lostPeer(bound + 1));
    // The loss of L(bound + 1) pushed out that of L1, so L1 is admitted now, while L2 is still
    // remembered and refused.
    deliver(Kind::resolved, lostPeer(1));
    EXPECT_TRUE(listed(hexId(1001)));
    deliver(Kind::resolved, lostPeer(2));
    EXPECT_FALSE(listed(hexId(1002)));
    settle();
}

TEST_F(TransportLanDiscoveryTest, TheOwnAnnouncementCarriesTheCutName)
{
    // Set before the start, so that the first announcement already has to cut it.
    stack_->login.name = QString(150, QChar(0x00e9)); // 300 UTF-8 bytes
    start();
    const std::vector<wendl::BrowsedService> announced = platform.bus().announced();
    ASSERT_EQ(announced.size(), 1u);
    const wendl::BrowsedService &own = announced.front();
    const QString alias = service().publicDiscoveryId();
    EXPECT_EQ(own.instanceName, QStringLiteral("Wendloper-") + alias.left(10));
    EXPECT_EQ(own.serviceType, kType);
    EXPECT_EQ(own.port, int(*TransportServiceTestAccess::lanPort(service())));
    EXPECT_EQ(own.attributes.value(QStringLiteral("id")), alias);
    EXPECT_EQ(own.attributes.value(QStringLiteral("consent")), QStringLiteral("1"));
    const QByteArray name = own.attributes.value(QStringLiteral("name")).toUtf8();
    // The lower limit shows that the name is cut close to 200 bytes and not dropped or shortened
    // far more. At 2 bytes a letter, 96 to 100 of the 150 letters meet both limits.
    EXPECT_GT(name.size(), 190);
    EXPECT_LE(name.size(), 200);
    // The record on the network must match what the service reports about itself; key order is
    // left out of this comparison.
    EXPECT_EQ(own.attributes, asMap(service().lanDiscoveryAttributes()));
}

TEST_F(TransportLanDiscoveryTest, SeventeenRecognitionTagsAnnounceTheFirstSixteenSortedInR0AndR1)
{
    // Seventeen verified contacts, each with its own recognition secret.
    for (int n = 0; n < 17; ++n) {
        const std::unique_ptr<wendl::MeshIdentity> alias = run(wendl::MeshIdentity::create());
        const std::unique_ptr<wendl::MeshIdentity> contact = run(wendl::MeshIdentity::create());
        wendl::DiscoveryIdentity::Binding binding;
        binding.alias.id = alias->id();
        binding.alias.identity = alias->publicKeys();
        binding.contact.id = QStringLiteral("contact-%1").arg(n);
        binding.contact.identity = contact->publicKeys();
        binding.secret = wendl::crypto::randomBytes(32);
        binding.verified = true;
        run(wendl::toTask(TransportServiceTestAccess::discovery(service()).bind(binding)));
    }
    start();
    QStringList tags = service().social().publicProfile().recognition;
    ASSERT_GE(tags.size(), 16);
    // The profile's own order is not relied on. Sorting here gives the order that the announcement
    // is expected to use.
    std::sort(tags.begin(), tags.end());
    const std::vector<wendl::BrowsedService> announced = platform.bus().announced();
    ASSERT_EQ(announced.size(), 1u);
    const QMap<QString, QString> &attributes = announced.front().attributes;
    // Indexes 0 to 7 go into r0 and 8 to 15 into r1. A seventeenth tag, at index 16, has no key to
    // go into, which is why r2 must be absent.
    EXPECT_EQ(attributes.value(QStringLiteral("r0")), tags.mid(0, 8).join(QLatin1Char(',')));
    EXPECT_EQ(attributes.value(QStringLiteral("r1")), tags.mid(8, 8).join(QLatin1Char(',')));
    EXPECT_FALSE(attributes.contains(QStringLiteral("r2")));
    EXPECT_EQ(attributes, asMap(service().lanDiscoveryAttributes()));

    // The publisher is handed the record in the announcement's order, not sorted ("age" is not
    // shown by this profile).
    ASSERT_EQ(platform.serviceDiscovery.announced.size(), 1u);
    QStringList keys;
    // The bus keeps attributes in a QMap, which iterates in key order, so the published order can
    // be seen only in what the publisher was handed.
    for (const auto &[key, value] : platform.serviceDiscovery.announced.front().attributes) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (QStringList{QStringLiteral("id"), QStringLiteral("consent"), QStringLiteral("name"),
                                 QStringLiteral("gender"), QStringLiteral("visible"), QStringLiteral("r0"),
                                 QStringLiteral("r1")}));
}

TEST_F(TransportLanDiscoveryTest, AFailedAnnouncementIsLoggedAndAPauseWithdrawsIt)
{
    platform.serviceDiscovery.failStarts = true;
    start();
    EXPECT_TRUE(logged(*stack_, QStringLiteral("Local advertisement unavailable: ")));
    EXPECT_TRUE(platform.bus().announced().empty());

    platform.serviceDiscovery.failStarts = false;
    // The failed start is not final: a later refresh tries again and succeeds once the cause is
    // gone.
    run(TransportServiceTestAccess::peerDirectory(service())._refreshHostAnnouncement());
    ASSERT_EQ(platform.bus().announced().size(), 1u);

    std::shared_ptr<wendl::LanHostingPause> pause = run(TransportServiceTestAccess::lanTransport(service()).pauseForTemporaryNetwork());
    // The pause is still held during this refresh, so the announcement must be gone afterwards,
    // although the host was not stopped.
    run(TransportServiceTestAccess::peerDirectory(service())._refreshHostAnnouncement());
    EXPECT_TRUE(platform.bus().announced().empty());
    pause->release();
}

// Without a DNS-SD daemon every refresh fails the same way: the log keeps one line per change.
TEST_F(TransportLanDiscoveryTest, AnAnnouncementThatKeepsFailingIsLoggedOncePerChange)
{
    // Counts anew at each call, so the same lambda serves before and after every change.
    const auto failures = [&] {
        return std::count_if(stack_->logEntries.cbegin(), stack_->logEntries.cend(), [](const QString &entry) {
            return entry.contains(QStringLiteral("Local advertisement unavailable: "));
        });
    };
    platform.serviceDiscovery.failStarts = true;
    start();
    // The start has already failed once, so these passes repeat a known failure and must add no
    // line.
    for (int pass = 0; pass < 4; ++pass) {
        run(TransportServiceTestAccess::peerDirectory(service())._refreshHostAnnouncement());
    }
    EXPECT_EQ(failures(), 1);
    // The connection panel says that local discovery is off.
    EXPECT_TRUE(service().bindableLocalDiscoveryOff().value());

    platform.serviceDiscovery.failStarts = false;
    run(TransportServiceTestAccess::peerDirectory(service())._refreshHostAnnouncement());
    ASSERT_EQ(platform.bus().announced().size(), 1u);
    // The success logs no further failure, but it ends the run of equal failures, so the next one
    // counts as new.
    EXPECT_EQ(failures(), 1);
    EXPECT_FALSE(service().bindableLocalDiscoveryOff().value());

    // Failing again after a success is a change.
    platform.serviceDiscovery.failStarts = true;
    // Takes the running announcement down, so the next one has to start afresh and can fail. The
    // restart and the refresh then fail alike and together add one line.
    run(service().stopHosting());
    run(service().startHosting());
    run(TransportServiceTestAccess::peerDirectory(service())._refreshHostAnnouncement());
    EXPECT_EQ(failures(), 2);
}

TEST_F(TransportLanDiscoveryTest, StoppingTheHostAndShuttingDownWithdrawTheOwnAnnouncement)
{
    start();
    ASSERT_EQ(platform.bus().announced().size(), 1u);
    run(service().stopHosting());
    EXPECT_TRUE(platform.bus().announced().empty());
    // Without the host a refresh publishes nothing.
    run(TransportServiceTestAccess::peerDirectory(service())._refreshHostAnnouncement());
    EXPECT_TRUE(platform.bus().announced().empty());

    // Restarting the host announces again without a separate refresh, which gives the shutdown
    // below something to withdraw.
    run(service().startHosting());
    ASSERT_EQ(platform.bus().announced().size(), 1u);
    run(service().shutdown());
    EXPECT_TRUE(platform.bus().announced().empty());
    EXPECT_FALSE(TransportServiceTestAccess::peerDirectory(service()).announcementRunning());
}

TEST_F(TransportLanDiscoveryTest, RequestsDuringAnAnnouncementShareOneFurtherPass)
{
    start();
    // Taken after the start, so that the initial announcement is not counted.
    const std::size_t before = platform.serviceDiscovery.started.size();
    stack_->login.name = QStringLiteral("Grace");
    // All three requests are made before any of them is waited for, so the second and third arrive
    // while the first is under way. Waiting after each call would test three separate passes
    // instead.
    wendl::Future<void> first = wendl::share(TransportServiceTestAccess::peerDirectory(service())._announceProfile());
    wendl::Future<void> second = wendl::share(TransportServiceTestAccess::peerDirectory(service())._announceProfile());
    wendl::Future<void> third = wendl::share(TransportServiceTestAccess::peerDirectory(service())._announceProfile());
    run(first);
    run(second);
    run(third);
    // The first pass publishes the new name; the further pass finds nothing changed.
    EXPECT_EQ(platform.serviceDiscovery.started.size(), before + 1);
    EXPECT_EQ(platform.bus().announced().front().attributes.value(QStringLiteral("name")), QStringLiteral("Grace"));
    EXPECT_FALSE(TransportServiceTestAccess::peerDirectory(service()).announcementRunning());
}

} // namespace
} // namespace wendloper

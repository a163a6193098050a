/*
 * Exercises UniversalBleBackend on fake plugins that share one simulated air, covering link setup,
 * packet lengths, scanning, the peripheral role, the split between the own protocol and Bitchat,
 * radio loss and disposal. A node pairs a plugin with a backend and a log of its events. Tests set
 * switches on the plugin, run backend tasks through drive or failure, then read the outcome from
 * the log and the plugin's state. The log adds up over a test, so it is cleared where an exact
 * count matters, and time.advance lets packets still in flight arrive.
 */
#include "ble_air_fixture.h"

#include "support/printers.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using namespace std::chrono_literals;
using platform::BleAdapterState;
using platform::BleGattCharacteristic;
using platform::BleGattService;
using platform::FakeBleStep;

namespace {

const QString A = QString::fromLatin1(BleAirFixture::addressA);
const QString B = QString::fromLatin1(BleAirFixture::addressB);

// Notify and write without response are the two abilities the backend insists on, so they vary.
// The plain write flag stays on, which shows that it does not make up for a missing write without
// response.
BleGattService serviceWith(const QString &service, const QString &characteristic, bool notify, bool withoutResponse)
{
    BleGattCharacteristic c;
    c.uuid = characteristic;
    c.write = true;
    c.writeWithoutResponse = withoutResponse;
    c.notify = notify;
    c.writeable = true;
    return BleGattService{service, true, {c}};
}

BleGattService bitchatGatt()
{
    return serviceWith(UniversalBleBackend::bitchatService, UniversalBleBackend::bitchatCharacteristic, true, true);
}

// A peripheral that is not one of ours: it publishes what it is given and advertises it.
void publish(BleAirFixture &f, BleNode &device, std::vector<BleGattService> services)
{
    // The UUID is copied before its service is moved into the plugin, and advertising starts once
    // the services are in place.
    QStringList uuids;
    for (BleGattService &service : services) {
        uuids.append(service.uuid);
        f.drive(device.plugin.addService(std::move(service)));
    }
    f.drive(device.plugin.startAdvertising(uuids));
}

using BackendTest = BleAirFixture;

} // namespace

TEST_F(BackendTest, PacketLengthIsGrantedMtuLessThreeUpTo512)
{
    struct Case {
        const char *name;
        int mtu;
        bool fails;
        bool unknown;
        int expected;
    };
    // The expected length is the MTU less 3, held between 20 and 512: 517 gives 514, cut to 512;
    // 185 gives 182; 22 gives 19, raised to 20. A failed or unanswered request also falls back to
    // 20 and does not fail the connect.
    const Case cases[] = {{"517", 517, false, false, 512}, {"185", 185, false, false, 182},
                          {"23", 23, false, false, 20},    {"22", 22, false, false, 20},
                          {"failed", 517, true, false, 20}, {"no answer", 517, false, true, 20}};
    BleNode &a = node(addressA);
    BleNode &b = node(addressB);
    // Set to the highest value in the table, so that the limit of a decides in every row.
    b.plugin.maxMtu = 517;
    startPeripheral(b);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        a.plugin.maxMtu = c.mtu;
        a.plugin.failMtuRequest = c.fails;
        a.plugin.mtuUnknown = c.unknown;
        drive(a.backend.connect(B));
        EXPECT_EQ(drive(a.backend.maximumPacketLength(B, BleRole::central)), c.expected);
        drive(a.backend.disconnect(B, BleRole::central));
        EXPECT_EQ(drive(a.backend.maximumPacketLength(B, BleRole::central)), 20) << "forgotten with the link";
    }
}

TEST_F(BackendTest, ConnectToHeldDeviceReturnsAtOnceInAnySpelling)
{
    BleNode &a = node(addressA);
    BleNode &b = node(addressB);
    startPeripheral(b);
    drive(a.backend.connect(B));
    ASSERT_EQ(a.count(BleEventType::ready, BleRole::central), 1);
    // As given, in lower case, with hyphens and without separators, the address names one device.
    // A repeated connect succeeds without a second ready event, while a Bitchat connect to the
    // held address is refused.
    for (const QString &spelling : {B, B.toLower(), QString(B).replace(':', '-'), QString(B).remove(':')}) {
        SCOPED_TRACE(spelling.toStdString());
        drive(a.backend.connect(spelling));
        EXPECT_EQ(failure(a.backend.connectBitchat(spelling, [] { return true; })),
                  "Original BLE address is already owned");
    }
    EXPECT_EQ(a.count(BleEventType::ready, BleRole::central), 1);
    EXPECT_EQ(a.of(BleEventType::ready)[0].device, B);
    EXPECT_EQ(a.plugin.connectedPeripherals(), QStringList{B}) << "the other protocol's refusal kept the link";
}

TEST_F(BackendTest, DropDuringStartupEndsWithoutReadyAndDisconnected)
{
    struct Case {
        FakeBleStep step;
        const char *error;
    };
    // The error tells where the link was lost: while connecting, in discovery or the MTU request,
    // or while subscribing. Whatever the step, no ready event appears and neither side keeps the
    // link.
    const Case cases[] = {{FakeBleStep::connect, "BLE connection failed"},
                          {FakeBleStep::discover, "BLE connection retired during startup"},
                          {FakeBleStep::mtu, "BLE connection retired during startup"},
                          {FakeBleStep::subscribe, "BLE device not connected (subscription)"}};
    BleNode &a = node(addressA);
    BleNode &b = node(addressB);
    startPeripheral(b);
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.step));
        // One setting drops one attempt: the connect after the loop succeeds although dropAt is
        // not cleared there.
        a.plugin.dropAt = c.step;
        EXPECT_EQ(failure(a.backend.connect(B)), c.error);
        EXPECT_EQ(a.count(BleEventType::ready, BleRole::central), 0);
        EXPECT_TRUE(a.plugin.connectedPeripherals().isEmpty());
        EXPECT_TRUE(b.plugin.connectedCentrals().isEmpty());
    }
    drive(a.backend.connect(B));
    EXPECT_EQ(a.count(BleEventType::ready, BleRole::central), 1) << "a later attempt starts afresh";
}

TEST_F(BackendTest, OwnerThatLetsGoRetiresTheAttempt)
{
    BleNode &a = node(addressA);
    BleNode &b = node(addressB);
    publish(*this, b, {bitchatGatt()});
    int checks = 0;
    // The owner check runs repeatedly during startup. Calls one and two return true and the third
    // throws, which counts as the owner having let go: the caller gets the retired error, not
    // "owner gone".
    EXPECT_EQ(failure(a.backend.connectBitchat(B, [&]() -> bool {
                  if (++checks > 2) {
                      throw std::runtime_error("owner gone");
                  }
                  return true;
              })),
              "BLE connection retired during startup");
    EXPECT_EQ(a.count(BleEventType::ready, BleRole::central), 0);
    EXPECT_TRUE(a.plugin.connectedPeripherals().isEmpty());
}

TEST_F(BackendTest, CharacteristicWithoutNotifyOrWriteWithoutResponseIsRefused)
{
    struct Case {
        const char *name;
        BleGattService service;
    };
    // The last row has the right service and both abilities but a foreign characteristic, so
    // matching the service UUID alone is not enough.
    const Case cases[] = {
        {"no notify", serviceWith(UniversalBleBackend::ownService, UniversalBleBackend::ownCharacteristic, false, true)},
        {"no write without response",
         serviceWith(UniversalBleBackend::ownService, UniversalBleBackend::ownCharacteristic, true, false)},
        {"other characteristic",
         serviceWith(UniversalBleBackend::ownService, UniversalBleBackend::bitchatCharacteristic, true, true)},
    };
    BleNode &a = node(addressA);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for every row keeps the service of one row out of the next. The refusal
        // comes after connecting, so the link must also be taken down again.
        platform::FakeBlePlugin device(air, "AA:BB:CC:00:00:0C");
        drive(device.addService(c.service));
        drive(device.startAdvertising({c.service.uuid}));
        EXPECT_EQ(failure(a.backend.connect(device.address())), "Missing original BLE service");
        EXPECT_TRUE(device.connectedCentrals().isEmpty());
    }
}

TEST_F(BackendTest, DisconnectsOfOneDeviceShareOneOperation)
{
    BleNode &a = node(addressA);
    BleNode &b = node(addressB);
    startPeripheral(b);
    drive(a.backend.connect(B));
    const int before = a.plugin.disconnectCalls;
    // Both requests are made before either is driven, and the second uses another spelling. The
    // plugin must see a single disconnect, and both futures must still complete.
    wendl::Future<void> first = a.backend.disconnect(B, BleRole::central);
    wendl::Future<void> second = a.backend.disconnect(B.toLower(), BleRole::central);
    drive(first);
    drive(second);
    EXPECT_EQ(a.plugin.disconnectCalls, before + 1);
    EXPECT_TRUE(a.plugin.connectedPeripherals().isEmpty());
    // The link was held in the central role, so there is nothing to wait for and the future is
    // ready without being driven.
    EXPECT_TRUE(a.backend.disconnect(B, BleRole::peripheral).isReady()) << "nothing for the peripheral role";
}

TEST_F(BackendTest, ScanFilterAndResultsFollowBitchatDiscovery)
{
    BleNode &a = node(addressA);
    drive(a.backend.capabilities());
    a.backend.setScanPower(BleScanPower::highPerformance);
    drive(a.backend.startScan());
    EXPECT_EQ(a.plugin.scanFilter, QStringList{UniversalBleBackend::ownService});
    EXPECT_EQ(a.plugin.scanMode, platform::BleScanMode::lowLatency);
    a.backend.setBitchatDiscovery(true);
    a.backend.setScanPower(BleScanPower::lowPower);
    // Starting again without a stop must take over the new filter and mode.
    drive(a.backend.startScan());
    EXPECT_EQ(a.plugin.scanFilter, (QStringList{UniversalBleBackend::ownService, UniversalBleBackend::bitchatService}));
    EXPECT_EQ(a.plugin.scanMode, platform::BleScanMode::lowPower);

    struct Case {
        const char *name;
        bool bitchatDiscovery;
        QStringList services;
        std::optional<BleProtocol> reported;
    };
    const QString own = UniversalBleBackend::ownService.toUpper();
    const QString bitchat = UniversalBleBackend::bitchatService.toUpper();
    // With discovery off the filter holds one service, so a result that lists none is taken as
    // ours. With discovery on it could be either protocol and is dropped. A device listing both
    // counts as ours. The UUIDs are in upper case to show that matching ignores case.
    const Case cases[] = {
        {"nothing advertised, discovery off", false, {}, BleProtocol::wendl},
        {"nothing advertised, discovery on", true, {}, std::nullopt},
        {"Bitchat only, discovery off", false, {bitchat}, std::nullopt},
        {"Bitchat only, discovery on", true, {bitchat}, BleProtocol::bitchat},
        {"both", true, {bitchat, own}, BleProtocol::wendl},
        {"own", false, {own}, BleProtocol::wendl},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        a.events.clear();
        a.backend.setBitchatDiscovery(c.bitchatDiscovery);
        a.plugin.injectScanResult({QStringLiteral("aa:bb:cc:00:00:0d"), c.services, -70});
        // No protocol in the row means that no event may appear, so there is no first event to
        // inspect.
        if (!c.reported) {
            EXPECT_TRUE(a.events.empty());
            continue;
        }
        ASSERT_EQ(a.events.size(), 1u);
        EXPECT_EQ(a.events[0].protocol, *c.reported);
        EXPECT_EQ(a.events[0].device, "aa:bb:cc:00:00:0d") << "as reported";
        EXPECT_EQ(a.events[0].services.size(), c.services.size());
        EXPECT_EQ(a.events[0].rssi, -70);
    }
}

TEST_F(BackendTest, PeripheralPublishesOnceAndReportsSubscribedCentrals)
{
    BleNode &b = node(addressB);
    drive(b.backend.capabilities());
    // The service and a subscribed central are put into the plugin before the backend starts its
    // peripheral. Starting must adopt that service despite its upper-case UUID, and report the
    // existing central as ready once, even though start is called twice.
    drive(b.plugin.addService(serviceWith(UniversalBleBackend::ownService.toUpper(),
                                          UniversalBleBackend::ownCharacteristic, true, true)));
    b.plugin.setSubscribed(QStringLiteral("11:22:33:44:55:66"), UniversalBleBackend::ownCharacteristic, true);
    b.events.clear();
    const int added = b.plugin.addedServices;
    drive(b.backend.startPeripheral());
    drive(b.backend.startPeripheral());
    EXPECT_EQ(b.plugin.addedServices, added) << "the published service is not added again";
    EXPECT_EQ(b.plugin.services.size(), 1u);
    EXPECT_TRUE(b.plugin.advertising());
    EXPECT_EQ(b.plugin.advertised, QStringList{UniversalBleBackend::ownService});
    ASSERT_EQ(b.events.size(), 1u);
    EXPECT_EQ(b.events[0].type, BleEventType::ready);
    EXPECT_EQ(b.events[0].key(), "p:11:22:33:44:55:66");
    EXPECT_TRUE(b.backend.hasPeripheralSubscription(QStringLiteral("112233445566")));

    // Stopping also removes the service that was adopted and not added by the backend, and forgets
    // its subscribers.
    drive(b.backend.stopPeripheral());
    EXPECT_FALSE(b.plugin.advertising());
    EXPECT_TRUE(b.plugin.services.empty());
    EXPECT_FALSE(b.backend.hasPeripheralSubscription(QStringLiteral("11:22:33:44:55:66")));
}

TEST_F(BackendTest, PeripheralStartFailsWhenUnavailableOrRadioChanges)
{
    BleNode &b = node(addressB);
    drive(b.backend.capabilities());
    b.plugin.peripheralState = BleAdapterState::unsupported;
    EXPECT_EQ(failure(b.backend.startPeripheral()), "BLE peripheral unavailable");
    b.plugin.peripheralState.reset();

    // Sharing the task starts it without waiting for its end; 1 ms later it is still under way,
    // which the assertion confirms.
    wendl::Future<void> starting = wendl::share(b.backend.startPeripheral());
    time.advance(1ms);
    ASSERT_FALSE(starting.isReady());
    // The radio goes off and comes back within the startup. A look at the final state alone would
    // find it powered on, so the start has to notice that a change happened in between.
    b.plugin.setAdapterState(BleAdapterState::other);
    b.plugin.setAdapterState(BleAdapterState::poweredOn);
    runUntil(starting);
    ASSERT_TRUE(starting.hasError());
    EXPECT_EQ(wendl::exceptionMessage(starting.error()), "Radio changed during peripheral startup");
    EXPECT_FALSE(b.backend.isAdvertising());
}

TEST_F(BackendTest, MalformedOrForeignWritesAreRefusedWithCode13)
{
    BleNode &b = node(addressB);
    startPeripheral(b);
    const QString own = UniversalBleBackend::ownCharacteristic;
    struct Case {
        const char *name;
        platform::BleWriteRequest request;
        bool accepted;
    };
    // A write is accepted if it has 1 to 512 bytes, starts at offset 0 and names the own
    // characteristic in either case. Only this node exists here, so the answer depends on the
    // request and not on a link to A.
    const Case cases[] = {
        {"513 bytes", {A, own, 0, QByteArray(513, 'x')}, false},
        {"offset 1", {A, own, 1, QByteArray(10, 'x')}, false},
        {"empty", {A, own, 0, {}}, false},
        {"other characteristic", {A, UniversalBleBackend::bitchatCharacteristic, 0, "x"}, false},
        {"512 bytes, upper-case id", {A, own.toUpper(), 0, QByteArray(512, 'x')}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        b.events.clear();
        const platform::BleWriteAnswer answer = b.plugin.deliverWrite(c.request);
        // An empty attError means accepted; a refused write must leave no event behind either.
        EXPECT_EQ(answer.attError, c.accepted ? std::nullopt : std::optional<int>(13));
        ASSERT_EQ(b.events.size(), c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(b.events[0].type, BleEventType::data);
            EXPECT_EQ(b.events[0].role, BleRole::peripheral);
            EXPECT_EQ(b.events[0].value, c.request.value);
        }
    }
}

TEST_F(BackendTest, PeripheralPacketLengthIsSmallestAmongNotifiedCentrals)
{
    BleNode &b = node(addressB);
    // Without targeted notifications a packet goes to all subscribers, so it must fit the
    // smallest: with 185 and 244 the answer for c2 is 185. These lengths are used as they are,
    // with no 3 taken off.
    b.plugin.targetedNotifySupported = false;
    startPeripheral(b);
    EXPECT_EQ(drive(b.backend.maximumPacketLength(A, BleRole::peripheral)), 20) << "no central";
    const QString c1 = QStringLiteral("11:00:00:00:00:01");
    const QString c2 = QStringLiteral("11:00:00:00:00:02");
    b.plugin.setSubscribed(c1, UniversalBleBackend::ownCharacteristic, true);
    b.plugin.setSubscribed(c2, UniversalBleBackend::ownCharacteristic, true);
    b.plugin.notificationLengths[c1] = 185;
    b.plugin.notificationLengths[c2] = 244;
    EXPECT_EQ(drive(b.backend.maximumPacketLength(c2, BleRole::peripheral)), 185);
    b.plugin.notificationLengths[c1] = std::nullopt;
    EXPECT_EQ(drive(b.backend.maximumPacketLength(c2, BleRole::peripheral)), 20) << "an unknown length counts as 20";
    b.plugin.notificationLengths[c1] = 600;
    EXPECT_EQ(drive(b.backend.maximumPacketLength(c2, BleRole::peripheral)), 244);
    // The smaller length is now 600, from c1, and the upper limit cuts it to 512.
    b.plugin.notificationLengths[c2] = 900;
    EXPECT_EQ(drive(b.backend.maximumPacketLength(c2, BleRole::peripheral)), 512);
}

TEST_F(BackendTest, TargetedNotifyToGoneCentralForgetsIt)
{
    BleNode &b = node(addressB);
    startPeripheral(b);
    const QString c1 = QStringLiteral("11:00:00:00:00:01");
    b.plugin.setSubscribed(c1, UniversalBleBackend::ownCharacteristic, true);
    b.plugin.notificationLengths[c1] = 244;
    EXPECT_EQ(drive(b.backend.maximumPacketLength(c1, BleRole::peripheral)), 244) << "its own length alone";
    drive(b.backend.send(c1, BleRole::peripheral, "hello"));

    // The radio lost the central without telling.
    b.plugin.loseSilently(c1);
    // The backend still believes in the subscription, as no signal came. The failing send is what
    // reveals the loss; it must then drop the central and emit a disconnected event so that
    // listeners learn of it.
    ASSERT_TRUE(b.backend.hasPeripheralSubscription(c1));
    b.events.clear();
    EXPECT_EQ(failure(b.backend.send(c1, BleRole::peripheral, "hello")), "BLE central not subscribed");
    EXPECT_FALSE(b.backend.hasPeripheralSubscription(c1));
    ASSERT_EQ(b.events.size(), 1u);
    EXPECT_EQ(b.events[0].type, BleEventType::disconnected);
    EXPECT_EQ(b.events[0].key(), "p:" + c1);
}

TEST_F(BackendTest, BitchatAndOwnProtocolKeepToTheirAddresses)
{
    BleNode &a = node(addressA);
    BleNode &own = node(addressB);
    BleNode &foreign = node("AA:BB:CC:00:00:0C");
    BleNode &mixed = node("AA:BB:CC:00:00:0D");
    startPeripheral(own);
    publish(*this, foreign, {bitchatGatt()});
    publish(*this, mixed, {bitchatGatt(), serviceWith(UniversalBleBackend::ownService,
                                                      UniversalBleBackend::ownCharacteristic, true, true)});
    const QString f = foreign.plugin.address();
    auto live = [] { return true; };

    // A device that offers both services belongs to the own protocol, so the Bitchat connect is
    // refused and its link is not kept.
    EXPECT_EQ(failure(a.backend.connectBitchat(mixed.plugin.address(), live)),
              "A Wendloper peer requires the original v4 domain");
    EXPECT_TRUE(a.plugin.connectedPeripherals().isEmpty());

    drive(a.backend.connectBitchat(f, live));
    ASSERT_EQ(a.of(BleEventType::ready).size(), 1u);
    // The key carries the protocol as well as the role, where an own link has just "c:" and the
    // address.
    EXPECT_EQ(a.of(BleEventType::ready)[0].key(), "bitchat:c:" + f);
    EXPECT_EQ(failure(a.backend.send(f, BleRole::central, "own")), "The original writer belongs to another BLE domain");
    EXPECT_EQ(failure(a.backend.connect(f)), "Original BLE address is already owned");
    EXPECT_EQ(drive(a.backend.maximumBitchatPacketLength(f, BleRole::central)), 182);

    const int writes = a.plugin.writes;
    // One byte over the limit of 182 must be refused before it reaches the plugin, so the write
    // counter is compared around the call. The next send shows that exactly 182 passes.
    EXPECT_EQ(failure(a.backend.sendBitchat(f, BleRole::central, QByteArray(183, 'b'))),
              "Original Bitchat writer unavailable");
    EXPECT_EQ(a.plugin.writes, writes) << "nothing written";
    drive(a.backend.sendBitchat(f, BleRole::central, QByteArray(182, 'b')));
    time.advance(10ms);
    ASSERT_EQ(foreign.plugin.writeAnswers.size(), 1u);
    EXPECT_EQ(foreign.plugin.writeAnswers[0].first.characteristic, UniversalBleBackend::bitchatCharacteristic);

    drive(a.backend.connect(B));
    EXPECT_EQ(failure(a.backend.disconnectBitchat(B, BleRole::central)), "Another BLE domain owns this address");
    EXPECT_EQ(failure(a.backend.sendBitchat(B, BleRole::central, "b")), "Original Bitchat writer unavailable");
    EXPECT_EQ(failure(a.backend.maximumBitchatPacketLength(B, BleRole::central)), "Original Bitchat link unavailable");
    // Disconnecting an address without a link is no error, unlike the call above on a link of the
    // own protocol.
    drive(a.backend.disconnectBitchat(QStringLiteral("99:00:00:00:00:00"), BleRole::central));
    EXPECT_EQ(failure(a.backend.sendBitchat(f, BleRole::peripheral, "b")), "Original foreign client unavailable");
    EXPECT_EQ(failure(a.backend.acceptBitchat(f, live)), "Foreign peripheral unavailable");
    EXPECT_FALSE(drive(a.backend.startBitchatPeripheral([] {})));

    // A held Bitchat link blocks disposal, and the refused attempt must leave the backend working:
    // the link can still be released, after which disposal succeeds.
    EXPECT_EQ(failure(a.backend.dispose()), "Original foreign reservations still own this backend");
    drive(a.backend.disconnectBitchat(f, BleRole::central));
    EXPECT_FALSE(foreign.plugin.connectedCentrals().contains(A));
    drive(a.backend.dispose());
}

TEST_F(BackendTest, BitchatLinkWhoseOwnerLetsGoIsUnusable)
{
    BleNode &a = node(addressA);
    BleNode &foreign = node(addressB);
    publish(*this, foreign, {bitchatGatt()});
    bool wanted = true;
    // The callback reads wanted by reference and is asked again after the link is up. Changing the
    // variable is therefore enough to make the link unusable, without any call to the backend.
    drive(a.backend.connectBitchat(B, [&] { return wanted; }));
    wanted = false;
    EXPECT_EQ(failure(a.backend.maximumBitchatPacketLength(B, BleRole::central)), "Original Bitchat link unavailable");
    EXPECT_EQ(failure(a.backend.sendBitchat(B, BleRole::central, "b")), "Original Bitchat writer unavailable");
    // Turning the foreign radio off would end a live link with a disconnected event; here nobody
    // owns the link any more, so none may appear.
    foreign.plugin.setAdapterState(BleAdapterState::other);
    EXPECT_EQ(a.count(BleEventType::disconnected, BleRole::central), 0) << "a link its owner let go stays silent";
}

TEST_F(BackendTest, AvailabilityLossClearsThePeripheralAndEveryCentral)
{
    BleNode &a = node(addressA);
    BleNode &b = node(addressB);
    BleNode &c = node("AA:BB:CC:00:00:0C");
    // With these links a is central to two devices and peripheral to b, so the radio loss has to
    // clear both roles at once.
    startPeripheral(b);
    startPeripheral(c);
    startPeripheral(a);
    drive(a.backend.connect(B));
    drive(a.backend.connect(c.plugin.address()));
    drive(b.backend.connect(A));
    ASSERT_TRUE(a.backend.hasPeripheralSubscription(B));
    const int generation = a.backend.radioGeneration();
    a.events.clear();

    a.plugin.setAdapterState(BleAdapterState::unauthorized);
    time.advance(50ms);
    // The whole loss counts as one step, however many links it ends. It is reported by a single
    // availability event that names no device.
    EXPECT_EQ(a.backend.radioGeneration(), generation + 1);
    EXPECT_FALSE(a.backend.isAdvertising());
    EXPECT_FALSE(a.backend.hasPeripheralSubscription(B));
    EXPECT_TRUE(a.plugin.connectedPeripherals().isEmpty());
    const std::vector<BleEvent> availability = a.of(BleEventType::availability);
    ASSERT_EQ(availability.size(), 1u);
    EXPECT_EQ(availability[0].availability, BleAvailability::denied);
    EXPECT_TRUE(availability[0].device.isEmpty());

    a.plugin.setAdapterState(BleAdapterState::poweredOn);
    EXPECT_EQ(a.backend.radioGeneration(), generation + 1) << "only a loss raises the generation";
    drive(a.backend.connect(B));
    EXPECT_EQ(a.plugin.connectedPeripherals(), QStringList{B}) << "reconnects after the radio is back";
}

TEST_F(BackendTest, AvailabilityMapsAdapterStates)
{
    struct Case {
        BleAdapterState adapter;
        BleAvailability expected;
    };
    const Case cases[] = {{BleAdapterState::poweredOn, BleAvailability::ready},
                          {BleAdapterState::unauthorized, BleAvailability::denied},
                          {BleAdapterState::unsupported, BleAvailability::unsupported},
                          {BleAdapterState::other, BleAvailability::off}};
    BleNode &a = node(addressA);
    for (const Case &c : cases) {
        a.plugin.setAdapterState(c.adapter);
        EXPECT_EQ(drive(a.backend.availability()), c.expected);
    }
    // A failed query has to surface as an error and not be passed off as one of the adapter
    // states.
    a.plugin.failAvailabilityQuery = true;
    EXPECT_EQ(failure(a.backend.availability()), "BLE state unavailable");
}

TEST_F(BackendTest, CapabilitiesWireThePluginOnce)
{
    BleNode &a = node(addressA);
    a.plugin.targetedNotifySupported = false;
    EXPECT_EQ(drive(a.backend.capabilities()), (BleCapabilities{true, true, false, true}));
    EXPECT_TRUE(a.plugin.configured);
    EXPECT_TRUE(a.plugin.settings.centralQueuePerDevice);
    EXPECT_TRUE(a.plugin.settings.peripheralQueueGlobal);
    EXPECT_EQ(a.plugin.settings.peripheralTimeout, 10s);
    EXPECT_TRUE(a.plugin.hasWriteHandler());
    // A second call must not connect the plugin's signals again, or the state change below would
    // be logged twice.
    drive(a.backend.capabilities());
    a.plugin.setAdapterState(BleAdapterState::other);
    EXPECT_EQ(a.of(BleEventType::availability).size(), 1u) << "wired once";

    BleNode &central = node(addressB);
    central.plugin.peripheralSupported = false;
    // Without peripheral support the third value is false too, although targeted notifications
    // were not switched off on this node, and no write handler is installed.
    EXPECT_EQ(drive(central.backend.capabilities()), (BleCapabilities{true, false, false, true}));
    EXPECT_FALSE(central.plugin.hasWriteHandler());
}

TEST_F(BackendTest, DisposedBackendEmitsNothingAndRefusesConnects)
{
    BleNode &a = node(addressA);
    BleNode &b = node(addressB);
    startPeripheral(b);
    startPeripheral(a);
    // Scanning, advertising, an outgoing link and a subscribed central are all active, so that
    // disposal has something to undo in each area. The second dispose shows that repeating it is
    // harmless.
    drive(a.backend.startScan());
    drive(a.backend.connect(B));
    drive(b.backend.connect(A));
    a.events.clear();
    drive(a.backend.dispose());
    drive(a.backend.dispose());
    EXPECT_TRUE(a.closed);
    EXPECT_TRUE(a.plugin.connectedPeripherals().isEmpty());
    EXPECT_FALSE(a.plugin.scanning());
    EXPECT_FALSE(a.plugin.advertising());
    EXPECT_FALSE(a.plugin.hasWriteHandler());
    EXPECT_FALSE(a.backend.hasPeripheralSubscription(B));
    EXPECT_EQ(failure(a.backend.connect(B)), "BLE backend disposed");
    // The plugin outlives the disposed backend and still sends signals, which must no longer reach
    // the log.
    a.plugin.setAdapterState(BleAdapterState::other);
    a.plugin.injectScanResult({B, {UniversalBleBackend::ownService}, -40});
    EXPECT_TRUE(a.events.empty());
}

TEST_F(BackendTest, TwoBackendsTalkEndToEndAtMtu185)
{
    BleNode &a = node(addressA);
    BleNode &b = node(addressB);
    air.setRssi(A, B, -47);
    startPeripheral(b);
    // Asking for the capabilities first connects the backend to the plugin's signals, so that scan
    // results can reach the log.
    drive(a.backend.capabilities());
    drive(a.backend.startScan());
    time.advance(150ms);
    const std::vector<BleEvent> seen = a.of(BleEventType::discovered);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].device, B);
    EXPECT_EQ(seen[0].rssi, -47);
    // The first sighting lies 50 ms before the end of the wait: the event keeps the time at which
    // the device was heard, not the time at which it is read.
    EXPECT_EQ(seen[0].seenAt, clock.now().plusMicros(-50'000));
    EXPECT_EQ(seen[0].services, QStringList{UniversalBleBackend::ownService});

    drive(a.backend.connect(seen[0].device));
    EXPECT_EQ(b.count(BleEventType::ready, BleRole::peripheral), 1);
    EXPECT_EQ(b.of(BleEventType::ready)[0].device, A);
    EXPECT_EQ(drive(a.backend.maximumPacketLength(B, BleRole::central)), 182);
    EXPECT_EQ(drive(b.backend.maximumPacketLength(A, BleRole::peripheral)), 182);

    // Five packets of the full 182 bytes, filled with a to e, so that the letter shows the place
    // of each packet in the order received.
    for (char c = 'a'; c < 'f'; ++c) {
        drive(a.backend.send(B, BleRole::central, QByteArray(182, c)));
    }
    drive(b.backend.send(A, BleRole::peripheral, "notified"));
    time.advance(10ms);
    const std::vector<BleEvent> received = b.of(BleEventType::data);
    ASSERT_EQ(received.size(), 5u);
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].value, QByteArray(182, char('a' + i)));
        EXPECT_EQ(received[i].key(), "p:" + A);
    }
    ASSERT_EQ(a.of(BleEventType::data).size(), 1u);
    EXPECT_EQ(a.of(BleEventType::data)[0].value, "notified");
    EXPECT_EQ(a.of(BleEventType::data)[0].key(), "c:" + B);

    // The loss must be noticed at both ends, once per side, without further time passing.
    air.setInRange(A, B, false);
    EXPECT_EQ(a.count(BleEventType::disconnected, BleRole::central), 1);
    EXPECT_EQ(b.count(BleEventType::disconnected, BleRole::peripheral), 1);
    EXPECT_FALSE(b.backend.hasPeripheralSubscription(A));
}

TEST_F(BackendTest, SeededLossAndReorderTouchExactlyTheLoggedPackets)
{
    struct Case {
        const char *name;
        double loss;
        double reorder;
    };
    for (const Case c : {Case{"loss", 0.3, 0}, Case{"reorder", 0, 0.3}, Case{"both", 0.2, 0.2}}) {
        SCOPED_TRACE(c.name);
        // Every row starts with new nodes, and with loss and reordering off, so that connecting is
        // not disturbed. The rates are set once the link is up.
        nodes.clear();
        air.setLoss(0);
        air.setReorder(0);
        BleNode &a = node(addressA);
        BleNode &b = node(addressB);
        startPeripheral(b);
        drive(a.backend.connect(B));
        air.setLoss(c.loss);
        air.setReorder(c.reorder);
        // Marks where this row begins in the log, leaving out packets from connecting and from
        // earlier rows.
        const std::size_t first = air.packets().size();
        for (int i = 0; i < 40; ++i) {
            drive(a.backend.send(B, BleRole::central, QByteArray::number(i)));
        }
        time.advance(1s);

        std::vector<QByteArray> expected;
        int dropped = 0;
        int swapped = 0;
        const auto &log = air.packets();
        // Rebuilds the arrival order from the air's log. A dropped packet is left out, and a
        // swapped one trades places with the next that was not dropped. For 0, 1 swapped, 2
        // dropped and 3 the result is 0, 3, 1, and the walk goes on after 3.
        for (std::size_t i = first; i < log.size(); ++i) {
            if (log[i].dropped) {
                ++dropped;
                continue;
            }
            if (log[i].swapped) {
                ++swapped;
                std::size_t next = i + 1;
                while (log[next].dropped) {
                    ++next;
                }
                expected.push_back(log[next].value);
                expected.push_back(log[i].value);
                i = next;
                continue;
            }
            expected.push_back(log[i].value);
        }
        std::vector<QByteArray> got;
        for (const BleEvent &event : b.of(BleEventType::data)) {
            got.push_back(*event.value);
        }
        EXPECT_EQ(got, expected);
        // Guards against an empty proof: a rate above zero must really have hit something, and a
        // rate of zero nothing.
        EXPECT_EQ(dropped > 0, c.loss > 0);
        EXPECT_EQ(swapped > 0, c.reorder > 0);
    }
}

// The Bitchat peripheral host's view of this radio: no host is held, the server runs while the own
// service is advertised, and a notification of the Bitchat characteristic reaches only its central.
TEST_F(BackendTest, BitchatPeripheralViewNotifiesOnlyTheNamedCentral)
{
    BleNode &b = node(addressB);
    // The view is the same backend seen through its base class, so both names share one state.
    BitchatPeripheralBackend &view = b.backend;
    EXPECT_FALSE(view.gattServerRunning());
    startPeripheral(b);
    EXPECT_TRUE(view.gattServerRunning());
    EXPECT_EQ(view.availabilityEpoch(), b.backend.radioGeneration());
    EXPECT_FALSE(view.holdsBitchatHost(nullptr));

    const QString c1 = QStringLiteral("11:00:00:00:00:01");
    const QString c2 = QStringLiteral("11:00:00:00:00:02");
    // The two centrals subscribe to different characteristics of one radio. For the Bitchat side
    // c2 does not exist: its length is empty and a notification to it fails, while c1 is found
    // even without separators in its address.
    b.plugin.setSubscribed(c1, UniversalBleBackend::bitchatCharacteristic, true);
    b.plugin.setSubscribed(c2, UniversalBleBackend::ownCharacteristic, true);
    b.plugin.notificationLengths[c1] = 185;
    EXPECT_EQ(drive(view.maximumNotificationLength(QStringLiteral("110000000001"))), std::optional<int>(185));
    EXPECT_EQ(drive(view.maximumNotificationLength(c2)), std::nullopt);
    drive(view.notify(c1, "hello"));
    EXPECT_EQ(failure(view.notify(c2, "hello")), "BLE central not subscribed")
        << "a central of the own characteristic gets no Bitchat notification";

    b.events.clear();
    BleEvent event;
    event.type = BleEventType::ready;
    event.device = c1;
    event.role = BleRole::peripheral;
    event.protocol = BleProtocol::bitchat;
    // An event handed in through the view comes out in the backend's own stream, with its protocol
    // kept.
    view.emitEvent(event);
    ASSERT_EQ(b.events.size(), 1u);
    EXPECT_EQ(b.events[0].protocol, BleProtocol::bitchat);

    drive(b.backend.stopPeripheral());
    EXPECT_FALSE(view.gattServerRunning());
}

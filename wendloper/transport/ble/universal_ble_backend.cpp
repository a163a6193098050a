/*
 * Runs BLE links over the platform plug-in in both roles: it connects out to peers as a central
 * and serves subscribers as a peripheral, for two protocols that must not share an address.
 * Plug-in signals are filtered by free functions and leave as BleEvent through one gate,
 * emitEvent. All tables sit in a shared State that running coroutines keep alive, so they can
 * finish after the backend object is gone. Scan, adapter and peripheral signals flow only once
 * capabilities() has wired them. Since tables can change at every suspension, operations check
 * their claim again after waiting.
 */
#include "transport/ble/universal_ble_backend.h"

#include "core/errors.h"
#include "core/ordered_map.h"
#include "platform/ble_plugin.h"
#include "transport/ble/ble_log.h"
#include "transport/ble/ordered_snapshots.h"

#include <QPointer>

#include <algorithm>
#include <optional>
#include <vector>

namespace wendloper {

using platform::BleAdapterState;
using platform::BlePlugin;
using wendl::Completer;
using wendl::Future;
using wendl::StateError;

// Written in lower case on purpose: the comparisons below lower only the UUID that comes from the
// plug-in, so an upper-case digit here would match nothing.
const QString UniversalBleBackend::ownService = QStringLiteral("b8a0e872-91d0-4b2b-a69e-3f8c94294f21");
const QString UniversalBleBackend::ownCharacteristic = QStringLiteral("b8a0e873-91d0-4b2b-a69e-3f8c94294f21");
const QString UniversalBleBackend::bitchatService = QStringLiteral("f47b5e2d-4a9e-4c5a-9b3f-8e1d2c3a4b5c");
const QString UniversalBleBackend::bitchatCharacteristic = QStringLiteral("a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5d");

namespace {

// The plug-in subscriptions of one central connection; its identity is the connection's token.
struct Central {
    std::vector<QMetaObject::Connection> subscriptions;
    // A QMetaObject::Connection is a plain handle, and destroying it leaves the slot connected, so
    // dropping a Central without this call would leave its handlers attached. Clearing the list
    // makes a second call do nothing.
    void cancel()
    {
        for (const QMetaObject::Connection &connection : subscriptions) {
            QObject::disconnect(connection);
        }
        subscriptions.clear();
    }
};
using CentralPtr = std::shared_ptr<Central>;

// A fresh one per subscription, so that a late failure of an older one forgets nothing newer.
struct SubscriberToken {};

// Any adapter state that is neither on, denied nor unsupported is reported as off; the return
// after the switch covers values outside the enumerators.
BleAvailability availabilityOf(BleAdapterState state)
{
    switch (state) {
    case BleAdapterState::poweredOn:
        return BleAvailability::ready;
    case BleAdapterState::unauthorized:
        return BleAvailability::denied;
    case BleAdapterState::unsupported:
        return BleAvailability::unsupported;
    case BleAdapterState::other:
        return BleAvailability::off;
    }
    return BleAvailability::off;
}

platform::BleScanMode scanModeOf(BleScanPower power)
{
    switch (power) {
    case BleScanPower::balanced:
        return platform::BleScanMode::balanced;
    case BleScanPower::lowPower:
        return platform::BleScanMode::lowPower;
    case BleScanPower::highPerformance:
        return platform::BleScanMode::lowLatency;
    }
    return platform::BleScanMode::balanced;
}

// An empty check and a throwing check both count as "no longer owned", so a failing owner loses
// its link instead of throwing into a plug-in signal handler.
bool holds(const UniversalBleBackend::OwnerCheck &check)
{
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

// Offers notify and writeWithoutResponse, the two properties connectProtocol demands of the remote
// characteristic, so that two instances of this backend accept each other.
platform::BleGattService ownGattService()
{
    platform::BleGattCharacteristic characteristic;
    characteristic.uuid = UniversalBleBackend::ownCharacteristic;
    characteristic.write = true;
    characteristic.writeWithoutResponse = true;
    characteristic.notify = true;
    characteristic.writeable = true;
    return platform::BleGattService{UniversalBleBackend::ownService, true, {characteristic}};
}

} // namespace

// Held by shared_ptr and copied into the coroutines, while plug-in handlers hold it weakly. The
// plug-in is kept by reference, so it must outlive every coroutine still running on this state.
struct UniversalBleBackend::State {
    State(wendl::ProtocolNow clock, BlePlugin &radio, UniversalBleBackend *backend)
        : now(std::move(clock)), plugin(radio), owner(backend)
    {
    }

    wendl::ProtocolNow now;
    BlePlugin &plugin;
    QPointer<UniversalBleBackend> owner;

    std::vector<QMetaObject::Connection> pluginSubscriptions;
    // An entry is the current claim on an address, from before the first connect step until
    // clearCentral. Handlers compare the pointer, not just the address, to tell a newer connection
    // from their own.
    wendl::OrderedMap<QString, CentralPtr> centrals;
    // An entry lives exactly as long as its runDisconnect, so presence here means that a close is
    // under way and a new connect has to wait.
    wendl::OrderedMap<QString, Future<void>> disconnects;
    wendl::OrderedMap<QString, int> packetLengths;
    // Can outlast the matching entry in centrals: for Bitchat it is the reservation that keeps the
    // address closed to both protocols until a disconnect succeeds.
    wendl::OrderedMap<QString, BleProtocol> protocols;
    // The caller's answer to whether it still wants the link, asked again on each centralCurrent
    // and foreignCentralCurrent rather than stored as a result.
    wendl::OrderedMap<QString, OwnerCheck> owners;
    wendl::OrderedMap<QString, std::shared_ptr<SubscriberToken>> peripheralSubscribers;
    // The Bitchat peripheral host never runs on the desktop, so its slot stays empty and every path
    // that would reach it finds none.
    bool bitchatDiscovery = false;
    bool wired = false;
    bool peripheralWired = false;
    bool advertising = false;
    bool disposed = false;
    bool targetedNotify = false;
    bool sharedPeripheralQueue = true;
    // Grows by one for each adapter report other than poweredOn, so an off-and-on cycle during a
    // wait is visible even though the adapter reads as on again afterwards.
    int radioGeneration = 0;
    BleScanPower scanPower = BleScanPower::balanced;

    // The one gate for events: after dispose has begun, or once the backend object is gone, they
    // are dropped silently. That is why dispose emits eventsClosed directly.
    void emitEvent(BleEvent event)
    {
        if (!disposed && owner) {
            Q_EMIT owner->events(event);
        }
    }

    void emitLink(BleEventType type, const QString &device, BleRole role, BleProtocol protocol,
                  std::optional<QByteArray> value = std::nullopt)
    {
        BleEvent event;
        event.type = type;
        event.device = device;
        event.role = role;
        event.protocol = protocol;
        event.value = std::move(value);
        emitEvent(std::move(event));
    }

    // Table keys are in this form, so that two spellings of one device id meet in the same entry.
    // Callers convert before any lookup.
    QString canonical(const QString &device) const { return plugin.canonicalDeviceId(device); }

    CentralPtr centralOf(const QString &device) const
    {
        auto found = centrals.find(device);
        return found == centrals.end() ? nullptr : found->second;
    }

    std::optional<BleProtocol> protocolOf(const QString &device) const
    {
        auto found = protocols.find(device);
        return found == protocols.end() ? std::nullopt : std::optional<BleProtocol>(found->second);
    }

    bool ownerHolds(const QString &device) const
    {
        auto found = owners.find(device);
        return found != owners.end() && holds(found->second);
    }

    // The ownership check may change the tables, so the list is compared again after it.
    bool centralCurrent(const QString &device, const CentralPtr &central) const
    {
        if (disposed || centralOf(device) != central) {
            return false;
        }
        return ownerHolds(device) && !disposed && centralOf(device) == central;
    }

    // Stricter than centralCurrent: the address must be held for Bitchat and must not be closing.
    // A null central is refused outright, since it would otherwise equal the null that centralOf
    // returns for an unknown address. The table tests run again after the owner check, which may
    // have changed them.
    bool foreignCentralCurrent(const QString &device, const CentralPtr &central) const
    {
        auto usable = [&] {
            return !disposed && central && centralOf(device) == central && !disconnects.contains(device);
        };
        if (!usable() || protocolOf(device) != BleProtocol::bitchat) {
            return false;
        }
        return ownerHolds(device) && usable();
    }

    // With `only` given, clears just that connection, so a late handler cannot remove its
    // successor. The local `central` keeps the object alive after its table entry is erased, until
    // its subscriptions are cancelled.
    void clearCentral(const QString &device, const CentralPtr &only = nullptr)
    {
        CentralPtr central = centralOf(device);
        if (!central || (only && only != central)) {
            return;
        }
        centrals.erase(device);
        packetLengths.erase(device);
        owners.erase(device);
        // A Bitchat address stays reserved until its disconnect ends.
        if (protocolOf(device) == BleProtocol::wendl) {
            protocols.erase(device);
        }
        central->cancel();
    }

    void forgetSubscriber(const QString &device) { peripheralSubscribers.erase(device); }
};

namespace {

using StatePtr = std::shared_ptr<UniversalBleBackend::State>;

[[noreturn]] void retired()
{
    wendl::raise<StateError>("BLE connection retired during startup");
}

// Unlike the Wendl path, this ends only when the plug-in has reported the link as down, and it
// passes failures on. That makes it possible to keep the address reserved until the close is
// confirmed.
QCoro::Task<> disconnectBitchatCentral(StatePtr state, QString device)
{
    Completer<void> gone;
    // Connected before the first wait; a drop reported while isConnected or disconnectDevice is
    // pending would otherwise be missed and the wait below would not end.
    QMetaObject::Connection listening = QObject::connect(
        &state->plugin, &BlePlugin::connectionChanged, &state->plugin,
        [gone, device](const QString &changed, bool connected) mutable {
            if (changed == device && !connected && !gone.isCompleted()) {
                gone.complete();
            }
        });
    std::exception_ptr failure;
    try {
        const bool wasConnected = co_await state->plugin.isConnected(device);
        co_await state->plugin.disconnectDevice(device);
        // With no link at the start no change signal is due, so waiting for one could hang.
        if (wasConnected) {
            Future<void> disconnected = gone.future();
            co_await disconnected;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    QObject::disconnect(listening);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Clears the claim first, which also cancels the link's handlers: a close started from this side
// therefore produces no `disconnected` event. The outcome reaches all callers through `done`.
QCoro::Task<> runDisconnect(StatePtr state, QString device, Completer<void> done)
{
    std::exception_ptr failure;
    try {
        state->clearCentral(device);
        if (state->protocolOf(device) == BleProtocol::bitchat) {
            co_await disconnectBitchatCentral(state, device);
        } else {
            // A Wendl close is best effort: the address is released even if the plug-in reports an
            // error. A failed Bitchat close skips the erase below instead, so the address stays
            // reserved and disconnectBitchat can be tried again.
            try {
                co_await state->plugin.disconnectDevice(device);
            } catch (const std::exception &error) {
                qCDebug(lcBle).noquote() << "BLE disconnect failed:" << error.what();
            }
        }
        state->protocols.erase(device);
    } catch (...) {
        failure = std::current_exception();
    }
    // Erased before `done` settles, so that whoever wakes on the future finds no running entry and
    // can connect or start another close at once.
    state->disconnects.erase(device);
    if (failure) {
        done.fail(failure);
    } else {
        done.complete();
    }
}

// Callers that ask during a running close share its future, so the plug-in gets one disconnect per
// close. In the peripheral role there is nothing to close from this side, and the result is ready
// at once.
Future<void> startDisconnect(const StatePtr &state, QString device, BleRole role)
{
    device = state->canonical(device);
    if (role == BleRole::peripheral) {
        return Future<void>::ready();
    }
    auto running = state->disconnects.find(device);
    if (running != state->disconnects.end()) {
        return running->second;
    }
    Completer<void> done;
    // Must precede runDisconnect: a QCoro task runs at once up to its first suspension and may
    // even finish there, erasing the entry. Inserted afterwards, a finished close would stay in
    // the table and block the address.
    state->disconnects.insert_or_assign(device, done.future());
    runDisconnect(state, device, done);
    return done.future();
}

// The central connection of either protocol; `ready` is its last step.
QCoro::Task<> connectProtocol(StatePtr state, QString device, BleProtocol protocol, UniversalBleBackend::OwnerCheck owner)
{
    device = state->canonical(device);
    // Looked up again on every round, because another close may have begun by the time this one
    // resumes. The outcome of the old close does not matter here; a failed Bitchat close shows in
    // the reservation test below.
    while (state->disconnects.contains(device)) {
        Future<void> running = state->disconnects.find(device)->second;
        co_await running.settled();
    }
    if (state->disposed) {
        wendl::raise<StateError>("BLE backend disposed");
    }
    // A protocol entry without a central means that the Bitchat link dropped or its close failed,
    // and disconnectBitchat has not yet succeeded. Neither protocol may take the address until
    // then.
    if (state->protocolOf(device) == BleProtocol::bitchat && !state->centralOf(device)) {
        wendl::raise<StateError>("Original foreign close still owns this address");
    }
    // Repeating a Wendl connect succeeds without a second attempt, even while the first is still
    // under way, so the `ready` event and not this return tells when the link can be used. Every
    // other pairing fails, Bitchat on Bitchat included.
    if (state->centralOf(device)) {
        if (protocol == BleProtocol::wendl && state->protocolOf(device) == BleProtocol::wendl) {
            co_return;
        }
        wendl::raise<StateError>("Original BLE address is already owned");
    }

    const bool own = protocol == BleProtocol::wendl;
    const QString service = own ? UniversalBleBackend::ownService : UniversalBleBackend::bitchatService;
    const QString characteristic =
        own ? UniversalBleBackend::ownCharacteristic : UniversalBleBackend::bitchatCharacteristic;
    auto central = std::make_shared<Central>();
    // All three tables are filled before the first wait, so that a second connect to the same
    // address finds it taken rather than starting in parallel.
    state->centrals.insert_or_assign(device, central);
    state->protocols.insert_or_assign(device, protocol);
    state->owners.insert_or_assign(device, std::move(owner));
    // The handlers capture weakly: a strong pointer would let the connected slot keep the state
    // and the central alive for as long as the connection exists.
    std::weak_ptr<UniversalBleBackend::State> weak = state;
    std::weak_ptr<Central> token = central;

    central->subscriptions.push_back(QObject::connect(
        &state->plugin, &BlePlugin::connectionChanged, &state->plugin,
        [weak, token, device, protocol](const QString &changed, bool connected) {
            auto self = weak.lock();
            auto mine = token.lock();
            if (!self || !mine || changed != device || connected || !self->centralCurrent(device, mine)) {
                return;
            }
            // Listeners run before the claim is cleared and may already have replaced the
            // connection, hence the explicit `mine`. For Bitchat the protocol entry survives, so
            // the address still needs a disconnectBitchat after a drop from the far side.
            self->emitLink(BleEventType::disconnected, device, BleRole::central, protocol);
            self->clearCentral(device, mine);
        }));

    // Called after each wait, since in the meantime the link may have dropped, the adapter gone
    // off, the backend been disposed or the owner lost interest. Without it a retired attempt
    // would go on and could announce `ready`.
    auto require = [&] {
        if (!state->centralCurrent(device, central)) {
            retired();
        }
    };

    // The failure is carried out of the handler because C++ allows no co_await inside a catch
    // block, and the cleanup has to wait.
    std::exception_ptr failure;
    try {
        require();
        co_await state->plugin.connectDevice(device);
        require();
        const std::vector<platform::BleServiceInfo> services = co_await state->plugin.discoverServices(device);
        require();
        const platform::BleCharacteristicInfo *found = nullptr;
        for (const platform::BleServiceInfo &offered : services) {
            const QString uuid = offered.uuid.toLower();
            // A device that also offers ownService is refused as a Bitchat peer, whatever the
            // order of its services, matching onScanResult, where ownService takes precedence.
            if (!own && uuid == UniversalBleBackend::ownService) {
                wendl::raise<StateError>("A Wendloper peer requires the original v4 domain");
            }
            if (uuid != service) {
                continue;
            }
            for (const platform::BleCharacteristicInfo &candidate : offered.characteristics) {
                // Both properties are needed: data goes out by writeWithoutResponse and comes in
                // by notification. `found` points into `services`, which lives to the end of this
                // block; here it serves only as proof of a match.
                if (candidate.uuid.toLower() == characteristic && candidate.notify
                    && candidate.writeWithoutResponse) {
                    found = &candidate;
                }
            }
        }
        if (!found) {
            wendl::raise<StateError>("Missing original BLE service");
        }

        // MTU negotiation never fails the connection; without a usable answer the ATT minimum holds.
        int packetLength = UniversalBleBackend::defaultPacketLength;
        try {
            const std::optional<int> mtu = co_await state->plugin.requestMtu(device, UniversalBleBackend::requestedMtu);
            // An ATT write spends 3 bytes on opcode and handle, so an MTU of 185 leaves 182 for
            // the packet, capped at maxPacketLength. Answers below 23, the smallest LE MTU, are
            // ignored.
            if (mtu && *mtu >= 23) {
                packetLength = std::min(*mtu - 3, UniversalBleBackend::maxPacketLength);
            }
        } catch (const std::exception &error) {
            qCDebug(lcBle).noquote() << "BLE MTU request failed:" << error.what();
        }
        require();
        state->packetLengths.insert_or_assign(device, packetLength);

        // Attached before setNotify turns notifications on, so that a value arriving right away is
        // not lost. Such a value may be emitted as `data` before `ready`.
        central->subscriptions.push_back(QObject::connect(
            &state->plugin, &BlePlugin::characteristicValue, &state->plugin,
            [weak, token, device, protocol, service, characteristic](
                const QString &from, const QString &fromService, const QString &fromCharacteristic,
                const QByteArray &value) {
                auto self = weak.lock();
                auto mine = token.lock();
                if (!self || !mine || from != device || fromService.toLower() != service
                    || fromCharacteristic.toLower() != characteristic || !self->centralCurrent(device, mine)) {
                    return;
                }
                self->emitLink(BleEventType::data, device, BleRole::central, protocol, value);
            }));
        co_await state->plugin.setNotify(device, service, characteristic, true);
        require();
        state->emitLink(BleEventType::ready, device, BleRole::central, protocol);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // An empty slot is cleaned up too, because a link that dropped midway may have left a
        // Bitchat reservation. If a newer central holds the address, nothing is touched. The
        // caller gets the first failure, not one from the cleanup.
        const CentralPtr holder = state->centralOf(device);
        if (!holder || holder == central) {
            Future<void> cleanup = startDisconnect(state, device, BleRole::central);
            co_await cleanup.settled();
        }
        std::rethrow_exception(failure);
    }
}

// Classifies an advertisement by its services; ownService wins if both are present. With Bitchat
// discovery off, a result listing neither service still passes as Wendl, as startScan then filters
// for ownService alone. With it on, such a result could belong to either and is dropped.
void onScanResult(const StatePtr &state, const platform::BleScanResult &result)
{
    QStringList services;
    for (const QString &uuid : result.services) {
        services.append(uuid.toLower());
    }
    const bool own = services.contains(UniversalBleBackend::ownService);
    const bool bitchat = !own && services.contains(UniversalBleBackend::bitchatService);
    if (state->bitchatDiscovery && !own && !bitchat) {
        return;
    }
    if (bitchat && !state->bitchatDiscovery) {
        return;
    }
    BleEvent event;
    event.type = BleEventType::discovered;
    event.device = result.device;
    event.role = BleRole::central;
    event.protocol = bitchat ? BleProtocol::bitchat : BleProtocol::wendl;
    event.rssi = result.rssi;
    event.seenAt = state->now();
    event.services = services;
    state->emitEvent(std::move(event));
}

void onAdapterState(const StatePtr &state, BleAdapterState adapter)
{
    // Every state but poweredOn ends all links. The new generation makes a startPeripheral in
    // progress give up at its next check.
    if (adapter != BleAdapterState::poweredOn) {
        ++state->radioGeneration;
        state->advertising = false;
        // Subscribers and centrals are dropped without a `disconnected` event each; listeners
        // learn of it from the availability event that follows the loop.
        state->peripheralSubscribers.clear();
        // Iterates over a copy, as startDisconnect erases from `centrals` before it returns.
        for (const QString &device : keysOf(state->centrals)) {
            Future<void> done = startDisconnect(state, device, BleRole::central);
            done.onSettled([] {});
        }
    }
    BleEvent event;
    event.type = BleEventType::availability;
    event.availability = availabilityOf(adapter);
    state->emitEvent(std::move(event));
}

void onSubscription(const StatePtr &state, const QString &device, const QString &characteristic, bool subscribed)
{
    if (characteristic.toLower() != UniversalBleBackend::ownCharacteristic) {
        return;
    }
    const QString canonical = state->canonical(device);
    if (subscribed) {
        // A repeated subscription replaces the token and emits `ready` again, so listeners must
        // accept `ready` for a device they already know.
        state->peripheralSubscribers.insert_or_assign(canonical, std::make_shared<SubscriberToken>());
        state->emitLink(BleEventType::ready, canonical, BleRole::peripheral, BleProtocol::wendl);
    } else {
        state->forgetSubscriber(canonical);
        state->emitLink(BleEventType::disconnected, canonical, BleRole::peripheral, BleProtocol::wendl);
    }
}

// Accepts whole packets only: a write at an offset, an empty one or one above maxPacketLength is
// answered with an ATT error and emits nothing. The default answer at the end means acceptance.
platform::BleWriteAnswer onWriteRequest(const StatePtr &state, const platform::BleWriteRequest &request)
{
    const platform::BleWriteAnswer refused{UniversalBleBackend::attInvalidAttributeValueLength};
    // Bitchat writes would go to its peripheral host, which never runs here.
    if (request.characteristic.toLower() != UniversalBleBackend::ownCharacteristic || request.offset != 0
        || request.value.isEmpty() || request.value.size() > UniversalBleBackend::maxPacketLength) {
        return refused;
    }
    state->emitLink(BleEventType::data, state->canonical(request.device), BleRole::peripheral, BleProtocol::wendl,
                    request.value);
    return {};
}

// Runs once per backend, guarded by `wired` in capabilities; a second run would double every
// event. Without peripheral support it stops after the scan and adapter signals, and
// peripheralWired stays false so that dispose leaves the write handler alone.
void wire(const StatePtr &state, bool peripheral)
{
    BlePlugin &plugin = state->plugin;
    plugin.configure({true, true, UniversalBleBackend::peripheralTimeout});
    state->sharedPeripheralQueue = true;
    std::weak_ptr<UniversalBleBackend::State> weak = state;
    auto &subscriptions = state->pluginSubscriptions;
    subscriptions.push_back(QObject::connect(&plugin, &BlePlugin::scanResult, &plugin,
                                             [weak](const platform::BleScanResult &result) {
                                                 if (auto self = weak.lock()) {
                                                     onScanResult(self, result);
                                                 }
                                             }));
    subscriptions.push_back(QObject::connect(&plugin, &BlePlugin::adapterStateChanged, &plugin,
                                             [weak](BleAdapterState adapter) {
                                                 if (auto self = weak.lock()) {
                                                     onAdapterState(self, adapter);
                                                 }
                                             }));
    if (!peripheral) {
        return;
    }
    state->peripheralWired = true;
    subscriptions.push_back(QObject::connect(
        &plugin, &BlePlugin::subscriptionChanged, &plugin,
        [weak](const QString &device, const QString &characteristic, bool subscribed) {
            if (auto self = weak.lock()) {
                onSubscription(self, device, characteristic, subscribed);
            }
        }));
    subscriptions.push_back(QObject::connect(&plugin, &BlePlugin::peripheralConnectionChanged, &plugin,
                                             [weak](const QString &device, bool connected) {
                                                 auto self = weak.lock();
                                                 if (!self || connected) {
                                                     return;
                                                 }
                                                 const QString canonical = self->canonical(device);
                                                 // Sent whether or not a subscriber was noted, so an
                                                 // unsubscribe followed by the loss of the link
                                                 // yields two `disconnected` events.
                                                 self->forgetSubscriber(canonical);
                                                 self->emitLink(BleEventType::disconnected, canonical,
                                                                BleRole::peripheral, BleProtocol::wendl);
                                             }));
    subscriptions.push_back(QObject::connect(&plugin, &BlePlugin::advertisingStateChanged, &plugin,
                                             [weak](platform::BleAdvertisingState advertising) {
                                                 auto self = weak.lock();
                                                 // Only an error changes the flag from here;
                                                 // startPeripheral and stopPeripheral set it
                                                 // themselves after their plug-in calls.
                                                 if (self && advertising == platform::BleAdvertisingState::error) {
                                                     self->advertising = false;
                                                 }
                                             }));
    plugin.setWriteRequestHandler([weak](const platform::BleWriteRequest &request) {
        auto self = weak.lock();
        if (!self) {
            return platform::BleWriteAnswer{UniversalBleBackend::attInvalidAttributeValueLength};
        }
        return onWriteRequest(self, request);
    });
}

} // namespace

UniversalBleBackend::UniversalBleBackend(wendl::ProtocolNow now, platform::BlePlugin &plugin, QObject *parent)
    : QObject(parent), state_(std::make_shared<State>(std::move(now), plugin, this))
{
}

// Coroutines may still hold the state, so handlers are cut and the owner is cleared by hand: the
// QPointer would reset itself only in the QObject destructor, which runs after this body. Links
// are not closed here; that is the work of dispose.
UniversalBleBackend::~UniversalBleBackend()
{
    for (const QMetaObject::Connection &connection : state_->pluginSubscriptions) {
        QObject::disconnect(connection);
    }
    for (const auto &[device, central] : state_->centrals) {
        central->cancel();
    }
    state_->owner = nullptr;
}

QCoro::Task<BleCapabilities> UniversalBleBackend::capabilities()
{
    // The coroutine takes its own reference, as here and in the other members that wait: `this`
    // may be destroyed before they resume.
    StatePtr state = state_;
    const platform::BlePeripheralCapabilities peripheral = co_await state->plugin.peripheralCapabilities();
    state->targetedNotify = peripheral.targetedNotify;
    if (!state->wired) {
        // Set after the wait and with no suspension before wire, so two overlapping calls still
        // wire once.
        state->wired = true;
        wire(state, peripheral.peripheral);
    }
    co_return BleCapabilities{true, peripheral.peripheral, false, state->sharedPeripheralQueue};
}

QCoro::Task<bool> UniversalBleBackend::requestPermissions()
{
    StatePtr state = state_;
    co_return co_await state->plugin.requestPermissions();
}

QCoro::Task<BleAvailability> UniversalBleBackend::availability()
{
    StatePtr state = state_;
    const BleAdapterState adapter = co_await state->plugin.adapterState();
    co_return availabilityOf(adapter);
}

QCoro::Task<> UniversalBleBackend::startScan()
{
    StatePtr state = state_;
    QStringList filter{ownService};
    if (state->bitchatDiscovery) {
        filter.append(bitchatService);
    }
    // Filter and scan power are read at this moment; setBitchatDiscovery and setScanPower do not
    // touch a scan that is already running.
    const platform::BleScanMode mode = scanModeOf(state->scanPower);
    co_await state->plugin.startScan(filter, mode);
}

QCoro::Task<> UniversalBleBackend::stopScan()
{
    StatePtr state = state_;
    co_await state->plugin.stopScan();
}

QCoro::Task<> UniversalBleBackend::connect(QString device)
{
    // A Wendl link has no outside owner, so its check is constantly true and only the tables
    // decide whether it is current.
    return connectProtocol(state_, std::move(device), BleProtocol::wendl, [] { return true; });
}

Future<void> UniversalBleBackend::disconnect(QString device, BleRole role)
{
    return startDisconnect(state_, std::move(device), role);
}

QCoro::Task<> UniversalBleBackend::send(QString device, BleRole role, QByteArray fragment)
{
    StatePtr state = state_;
    device = state->canonical(device);
    if (state->protocolOf(device) == BleProtocol::bitchat) {
        wendl::raise<StateError>("The original writer belongs to another BLE domain");
    }
    if (role == BleRole::central) {
        co_await state->plugin.writeWithoutResponse(device, ownService, ownCharacteristic, std::move(fragment));
        co_return;
    }
    const bool targeted = state->targetedNotify;
    // The token is copied out before the wait, because the iterator may not survive changes to the
    // table.
    auto noted = state->peripheralSubscribers.find(device);
    const std::shared_ptr<SubscriberToken> token =
        noted == state->peripheralSubscribers.end() ? nullptr : noted->second;
    try {
        const std::optional<QString> target = targeted ? std::optional<QString>(device) : std::nullopt;
        co_await state->plugin.notify(ownCharacteristic, target, std::move(fragment));
    } catch (const platform::BlePluginError &error) {
        auto now = state->peripheralSubscribers.find(device);
        // Forgets the subscriber only if it is the one this send began with. If the device
        // subscribes anew during the wait, the entry holds another token and stays. The error
        // reaches the caller in either case.
        if (error.code() == QLatin1String(platform::kBleDeviceNotFound) && targeted && token
            && now != state->peripheralSubscribers.end() && now->second == token) {
            state->forgetSubscriber(device);
            state->emitLink(BleEventType::disconnected, device, BleRole::peripheral, BleProtocol::wendl);
        }
        throw;
    }
}

QCoro::Task<int> UniversalBleBackend::maximumPacketLength(QString device, BleRole role)
{
    StatePtr state = state_;
    device = state->canonical(device);
    if (role == BleRole::central) {
        auto found = state->packetLengths.find(device);
        co_return found == state->packetLengths.end() ? defaultPacketLength : found->second;
    }
    QStringList considered;
    // Without targeted notification the packet has to fit every subscriber, so the smallest length
    // counts, and one of unknown length counts as defaultPacketLength. Lengths of 180 and 120 give
    // 120, provided the two limits allow it.
    if (state->targetedNotify) {
        considered.append(device);
    } else {
        considered = co_await state->plugin.subscribedCentrals(ownCharacteristic);
    }
    if (considered.isEmpty()) {
        co_return defaultPacketLength;
    }
    int length = maxPacketLength;
    for (const QString &central : considered) {
        const std::optional<int> known = co_await state->plugin.maximumNotificationLength(central);
        length = std::min(length, known.value_or(defaultPacketLength));
    }
    co_return std::clamp(length, defaultPacketLength, maxPacketLength);
}

QCoro::Task<> UniversalBleBackend::startPeripheral()
{
    StatePtr state = state_;
    if (state->advertising) {
        co_return;
    }
    // Taken before the first wait. If the adapter goes off and on again during a later step, the
    // count moves from 0 to 1, say, and check() raises although the adapter is on.
    const int generation = state->radioGeneration;
    const BleAdapterState adapter = co_await state->plugin.peripheralAdapterState();
    if (adapter != BleAdapterState::poweredOn) {
        wendl::raise<StateError>("BLE peripheral unavailable");
    }
    auto check = [&] {
        if (state->disposed || state->radioGeneration != generation) {
            wendl::raise<StateError>("Radio changed during peripheral startup");
        }
    };
    check();
    const std::vector<platform::BleGattService> published = co_await state->plugin.publishedServices();
    check();
    // The service may still be published from an earlier start, since stopPeripheral removes it
    // only when advertising was on; adding it again is avoided.
    const bool present = std::any_of(published.begin(), published.end(), [](const platform::BleGattService &service) {
        return service.uuid.toLower() == ownService;
    });
    if (!present) {
        co_await state->plugin.addService(ownGattService());
        check();
    }
    const QStringList advertised{ownService};
    co_await state->plugin.startAdvertising(advertised);
    check();
    state->advertising = true;
    // Picks up centrals that subscribed already, for instance while the table was cleared. One
    // that was also reported by signal gets a new token and a second `ready`.
    const QStringList subscribed = co_await state->plugin.subscribedCentrals(ownCharacteristic);
    check();
    for (const QString &central : subscribed) {
        const QString canonical = state->canonical(central);
        state->peripheralSubscribers.insert_or_assign(canonical, std::make_shared<SubscriberToken>());
        state->emitLink(BleEventType::ready, canonical, BleRole::peripheral, BleProtocol::wendl);
    }
}

QCoro::Task<> UniversalBleBackend::stopPeripheral()
{
    StatePtr state = state_;
    if (!state->advertising) {
        co_return;
    }
    co_await state->plugin.stopAdvertising();
    co_await state->plugin.removeService(ownService);
    // Reached only if both plug-in calls succeed; after a failure the flag still reads true, so a
    // further stop is not skipped. Subscribers are forgotten without events.
    state->advertising = false;
    state->peripheralSubscribers.clear();
}

bool UniversalBleBackend::hasPeripheralSubscription(const QString &device) const
{
    return !state_->disposed && state_->peripheralSubscribers.contains(state_->canonical(device));
}

QCoro::Task<> UniversalBleBackend::dispose()
{
    StatePtr state = state_;
    // Checked before anything changes: a Bitchat address, even one reserved without a link, makes
    // dispose fail and leaves the backend usable. Callers must finish disconnectBitchat first.
    for (const auto &[device, protocol] : state->protocols) {
        if (protocol == BleProtocol::bitchat) {
            wendl::raise<StateError>("Original foreign reservations still own this backend");
        }
    }
    // A second call returns at once, even while the first is still closing links; eventsClosed
    // marks the end.
    if (state->disposed) {
        co_return;
    }
    // Set before the first wait, so that connects under way fail their next check and no further
    // link events go out during shutdown.
    state->disposed = true;
    for (const QString &device : keysOf(state->centrals)) {
        Future<void> done = startDisconnect(state, device, BleRole::central);
        co_await done.settled();
    }
    // Covers closes begun elsewhere, such as by an adapter change. The first entry is fetched anew
    // each round because a finished close removes itself.
    while (!state->disconnects.empty()) {
        Future<void> running = state->disconnects.begin()->second;
        co_await running.settled();
    }
    if (state->wired) {
        // Each failure is logged and passed over, so that one plug-in error does not keep the
        // remaining handlers attached.
        try {
            co_await state->plugin.stopScan();
        } catch (const std::exception &error) {
            qCDebug(lcBle).noquote() << "BLE scan stop failed:" << error.what();
        }
        if (state->advertising) {
            try {
                co_await state->plugin.stopAdvertising();
            } catch (const std::exception &error) {
                qCDebug(lcBle).noquote() << "BLE advertising stop failed:" << error.what();
            }
        }
        if (state->peripheralWired) {
            state->plugin.setWriteRequestHandler({});
        }
    }
    for (const QMetaObject::Connection &connection : state->pluginSubscriptions) {
        QObject::disconnect(connection);
    }
    state->pluginSubscriptions.clear();
    state->peripheralSubscribers.clear();
    if (state->owner) {
        Q_EMIT state->owner->eventsClosed();
    }
}

QCoro::Task<> UniversalBleBackend::connectBitchat(QString device, OwnerCheck live)
{
    return connectProtocol(state_, std::move(device), BleProtocol::bitchat, std::move(live));
}

QCoro::Task<> UniversalBleBackend::acceptBitchat(QString, OwnerCheck)
{
    wendl::raise<StateError>("Foreign peripheral unavailable");
    // Not reached, but it makes the function a coroutine: the error is then delivered through the
    // task instead of being thrown at the call.
    co_return;
}

QCoro::Task<> UniversalBleBackend::disconnectBitchat(QString device, BleRole role)
{
    StatePtr state = state_;
    if (role == BleRole::peripheral) {
        co_return;
    }
    device = state->canonical(device);
    const std::optional<BleProtocol> protocol = state->protocolOf(device);
    const bool connected = state->centralOf(device) != nullptr;
    // An address with no claim is already closed, which makes repeated calls harmless. While a
    // close is running the reservation still exists, and the call joins that close.
    if (!protocol && !connected) {
        co_return;
    }
    if (protocol == BleProtocol::wendl || !protocol) {
        wendl::raise<StateError>("Another BLE domain owns this address");
    }
    Future<void> done = startDisconnect(state, device, BleRole::central);
    co_await done;
}

QCoro::Task<> UniversalBleBackend::sendBitchat(QString device, BleRole role, QByteArray bytes)
{
    StatePtr state = state_;
    if (role == BleRole::peripheral) {
        wendl::raise<StateError>("Original foreign client unavailable");
    }
    device = state->canonical(device);
    const CentralPtr central = state->centralOf(device);
    auto length = state->packetLengths.find(device);
    // Copied before the currency check, whose owner callback may change the table and leave the
    // iterator dangling.
    const int packetLength = length == state->packetLengths.end() ? defaultPacketLength : length->second;
    if (!state->foreignCentralCurrent(device, central) || bytes.size() > packetLength) {
        wendl::raise<StateError>("Original Bitchat writer unavailable");
    }
    co_await state->plugin.writeWithoutResponse(device, bitchatService, bitchatCharacteristic, std::move(bytes));
    // The owner may have let go or the link may have closed during the write. The caller then gets
    // an error even though the plug-in took the bytes, so an error does not prove that nothing was
    // sent.
    if (!state->foreignCentralCurrent(device, central)) {
        wendl::raise<StateError>("Original Bitchat writer retired");
    }
}

QCoro::Task<int> UniversalBleBackend::maximumBitchatPacketLength(QString device, BleRole role)
{
    StatePtr state = state_;
    if (role == BleRole::peripheral) {
        wendl::raise<StateError>("Original foreign client unavailable");
    }
    device = state->canonical(device);
    if (!state->foreignCentralCurrent(device, state->centralOf(device))) {
        wendl::raise<StateError>("Original Bitchat link unavailable");
    }
    auto length = state->packetLengths.find(device);
    co_return length == state->packetLengths.end() ? defaultPacketLength : length->second;
}

QCoro::Task<bool> UniversalBleBackend::startBitchatPeripheral(std::function<void()>)
{
    co_return false;
}

QCoro::Task<> UniversalBleBackend::stopBitchatPeripheral(bool)
{
    co_return;
}

void UniversalBleBackend::setBitchatDiscovery(bool enabled)
{
    state_->bitchatDiscovery = enabled;
}

bool UniversalBleBackend::bitchatDiscovery() const
{
    return state_->bitchatDiscovery;
}

void UniversalBleBackend::setScanPower(BleScanPower power)
{
    state_->scanPower = power;
}

BleScanPower UniversalBleBackend::scanPower() const
{
    return state_->scanPower;
}

int UniversalBleBackend::radioGeneration() const
{
    return state_->radioGeneration;
}

bool UniversalBleBackend::isAdvertising() const
{
    return state_->advertising;
}

bool UniversalBleBackend::isDisposed() const
{
    return state_->disposed;
}

bool UniversalBleBackend::holdsBitchatHost(const BitchatPeripheralHost *) const
{
    return false;
}

bool UniversalBleBackend::gattServerRunning() const
{
    // The advertising flag can stay true through dispose, so `disposed` has to be tested as well.
    return !state_->disposed && state_->advertising;
}

int UniversalBleBackend::availabilityEpoch() const
{
    return state_->radioGeneration;
}

void UniversalBleBackend::emitEvent(const BleEvent &event)
{
    state_->emitEvent(event);
}

QCoro::Task<std::optional<int>> UniversalBleBackend::maximumNotificationLength(QString device)
{
    StatePtr state = state_;
    const std::optional<int> length = co_await state->plugin.maximumNotificationLength(state->canonical(device));
    co_return length;
}

QCoro::Task<> UniversalBleBackend::notify(QString device, QByteArray value)
{
    StatePtr state = state_;
    if (state->disposed) {
        wendl::raise<StateError>("BLE backend disposed");
    }
    // Names the one device regardless of targetedNotify, and lets plug-in errors through without
    // touching peripheralSubscribers, which tracks ownCharacteristic alone.
    co_await state->plugin.notify(bitchatCharacteristic, std::optional<QString>(state->canonical(device)),
                                  std::move(value));
}

} // namespace wendloper

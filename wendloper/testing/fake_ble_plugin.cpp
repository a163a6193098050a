/*
 * One node plays both Bluetooth LE roles, and a connection is two records: a link on the central
 * and a client on the peripheral, each holding its own MTU and subscriptions. Central operations
 * check both records, wait one latency of the air, and mostly check again, because the peer or the
 * link can go away meanwhile. Values then travel through the air, and their callbacks look at the
 * records once more on arrival. A peripheral has to advertise before a central can connect;
 * discovery, MTU, subscription and writes need that connection. Public fields script failures and
 * count calls.
 */
#include "testing/fake_ble_plugin.h"

#include "core/async.h"

#include <QRegularExpression>

#include <algorithm>

namespace wendloper::platform {

namespace {

// Used inside coroutines, so the caller meets the error when it awaits the task.
[[noreturn]] void fail(const char *code, const char *message)
{
    throw BlePluginError(QString::fromLatin1(code), QString::fromLatin1(message));
}

// The ATT minimum: a link without a negotiated MTU carries 20-byte values.
constexpr int attMinimumMtu = 23;

} // namespace

// The address is made canonical before the node joins the air, because lookups there compare
// strings exactly.
FakeBlePlugin::FakeBlePlugin(FakeBleAir &air, QString address)
    : air_(air), address_(canonicalDeviceId(address))
{
    air_.attach(this);
}

FakeBlePlugin::~FakeBlePlugin()
{
    *alive_ = false;
    // Only the other ends are told, through their own signals; this node emits nothing about the
    // links it loses. Leaving the air comes last.
    for (const QString &peer : connectedPeripherals()) {
        if (FakeBlePlugin *other = air_.node(peer)) {
            other->lostCentral(address_);
        }
    }
    for (const QString &central : connectedCentrals()) {
        if (FakeBlePlugin *other = air_.node(central)) {
            other->dropLink(address_);
        }
    }
    air_.detach(this);
}

// Any spelling with exactly 12 hex digits becomes upper-case pairs, so aabbccddeeff turns into
// AA:BB:CC:DD:EE:FF. Other names are only trimmed and upper-cased: "phone-1" has two hex digits
// and becomes PHONE-1. Applying it twice changes nothing.
QString FakeBlePlugin::canonicalDeviceId(const QString &device) const
{
    QString hex = device;
    hex.remove(QRegularExpression(QStringLiteral("[^0-9A-Fa-f]")));
    if (hex.size() != 12) {
        return device.trimmed().toUpper();
    }
    hex = hex.toUpper();
    QStringList bytes;
    for (int i = 0; i < 12; i += 2) {
        bytes.append(hex.mid(i, 2));
    }
    return bytes.join(QLatin1Char(':'));
}

// --- knobs and test actions ----------------------------------------------------------------------

void FakeBlePlugin::setAdapterState(BleAdapterState state)
{
    // The state is stored before links are dropped, so handlers of the disconnect signals already
    // find the radio off.
    state_ = state;
    // Every state but powered on ends links in both roles, scanning and advertising. Published
    // services stay, but powering on again resumes neither the scan nor the advertising; the
    // caller must start them anew.
    if (state != BleAdapterState::poweredOn) {
        for (const QString &peer : connectedPeripherals()) {
            if (FakeBlePlugin *other = air_.node(peer)) {
                other->lostCentral(address_);
            }
            dropLink(peer);
        }
        for (const QString &central : connectedCentrals()) {
            if (FakeBlePlugin *other = air_.node(central)) {
                other->dropLink(address_);
            }
            lostCentral(central);
        }
        scanTimer_.reset();
        advertising_ = false;
    }
    Q_EMIT adapterStateChanged(state);
}

void FakeBlePlugin::injectScanResult(BleScanResult result)
{
    Q_EMIT scanResult(result);
}

BleWriteAnswer FakeBlePlugin::deliverWrite(const BleWriteRequest &request)
{
    // Without a handler the write is answered with 13. The answer is logged for the test and does
    // not travel back to a central that wrote without response.
    const BleWriteAnswer answer = writeHandler_ ? writeHandler_(request) : BleWriteAnswer{13};
    writeAnswers.emplace_back(request, answer);
    return answer;
}

void FakeBlePlugin::setSubscribed(const QString &central, const QString &characteristic, bool subscribed)
{
    const QString device = canonicalDeviceId(central);
    // An unknown central gets a client record here without a connection signal, so a test can
    // subscribe a central that has no node. Such a client is marked as not on the air and notify
    // sends it no packet. Only this side's record changes.
    Client &client = clients_[device];
    client.onAir = air_.node(device) != nullptr;
    if (subscribed) {
        client.subscriptions.insert(characteristic.toLower());
    } else {
        client.subscriptions.remove(characteristic.toLower());
    }
    Q_EMIT subscriptionChanged(device, characteristic, subscribed);
}

void FakeBlePlugin::loseSilently(const QString &central)
{
    // No signal is raised and the central keeps its link, so it still reports being connected, yet
    // its next operation fails because the check in peripheral needs both records.
    clients_.erase(canonicalDeviceId(central));
}

void FakeBlePlugin::raiseAdvertisingError()
{
    // Scans and new connections stop finding this node; existing links are untouched.
    advertising_ = false;
    Q_EMIT advertisingStateChanged(BleAdvertisingState::error);
}

// Returns a copy, which lets callers drop links while looping over the result.
QStringList FakeBlePlugin::connectedPeripherals() const
{
    QStringList out;
    for (const auto &[peer, link] : links_) {
        out.append(peer);
    }
    return out;
}

QStringList FakeBlePlugin::connectedCentrals() const
{
    QStringList out;
    for (const auto &[central, client] : clients_) {
        out.append(central);
    }
    return out;
}

// --- links ---------------------------------------------------------------------------------------

void FakeBlePlugin::dropLink(const QString &peripheral)
{
    // The record goes before the signal, so a handler sees the link as gone, and a second drop
    // stays silent. This clears the central's side only; callers pair it with lostCentral on the
    // other node.
    if (links_.erase(peripheral) > 0) {
        Q_EMIT connectionChanged(peripheral, false);
    }
}

void FakeBlePlugin::lostCentral(const QString &central)
{
    // The client's MTU and subscriptions vanish with the record, without a subscription signal for
    // each.
    if (clients_.erase(central) > 0) {
        Q_EMIT peripheralConnectionChanged(central, false);
    }
}

// One radio step towards `peer`: the air's latency, and the link dropped when told so.
QCoro::Task<> FakeBlePlugin::step(std::optional<FakeBleStep> drop, const QString &peer)
{
    // Taken before the wait, because the node may be destroyed during it; once it has expired, no
    // member may be touched.
    std::weak_ptr<bool> alive = alive_;
    co_await air_.time().sleep(air_.latency());
    if (alive.expired()) {
        fail("closed", "BLE radio closed");
    }
    // The scripted drop fires once and the step then returns normally. Callers that look up the
    // peripheral again afterwards get the not-connected error from there.
    if (drop && dropAt == drop) {
        dropAt.reset();
        if (FakeBlePlugin *other = air_.node(peer)) {
            other->lostCentral(address_);
        }
        dropLink(peer);
    }
}

FakeBlePlugin &FakeBlePlugin::peripheral(const QString &device, const char *what)
{
    // Needs a canonical id. Both records must exist, since either side can lose its own alone.
    // Range is not tested, because leaving range already removes the records.
    FakeBlePlugin *other = air_.node(device);
    if (state_ != BleAdapterState::poweredOn || !links_.contains(device) || !other
        || !other->clients_.contains(address_)) {
        throw BlePluginError(QStringLiteral("not-connected"),
                             QStringLiteral("BLE device not connected (%1)").arg(QLatin1String(what)));
    }
    return *other;
}

int FakeBlePlugin::packetLimit(std::optional<int> mtu) const
{
    // Three bytes go to the ATT header: an unknown MTU gives 23 - 3 = 20 bytes, and an MTU of 185
    // gives 182.
    return mtu.value_or(attMinimumMtu) - 3;
}

// The pointer leads into the services list, so it must not be kept across a wait in which services
// may be added or removed. With duplicate ids the first match wins.
const BleGattCharacteristic *FakeBlePlugin::findCharacteristic(const QString &characteristic) const
{
    for (const BleGattService &service : services) {
        for (const BleGattCharacteristic &candidate : service.characteristics) {
            if (candidate.uuid.toLower() == characteristic.toLower()) {
                return &candidate;
            }
        }
    }
    return nullptr;
}

QString FakeBlePlugin::serviceOf(const QString &characteristic) const
{
    // Searches in the same order as findCharacteristic, so both settle on the same service when an
    // id occurs twice.
    for (const BleGattService &service : services) {
        for (const BleGattCharacteristic &candidate : service.characteristics) {
            if (candidate.uuid.toLower() == characteristic.toLower()) {
                return service.uuid;
            }
        }
    }
    return {};
}

// --- BlePlugin: settings and availability --------------------------------------------------------

QCoro::Task<bool> FakeBlePlugin::requestPermissions()
{
    co_return permissionsGranted;
}

void FakeBlePlugin::configure(BlePluginSettings value)
{
    settings = value;
    configured = true;
}

QCoro::Task<BleAdapterState> FakeBlePlugin::adapterState()
{
    if (failAvailabilityQuery) {
        fail("query-failed", "BLE state unavailable");
    }
    co_return state_;
}

QCoro::Task<BleAdapterState> FakeBlePlugin::peripheralAdapterState()
{
    if (failAvailabilityQuery) {
        fail("query-failed", "BLE state unavailable");
    }
    // Follows the adapter's state unless the test scripts a separate one.
    co_return peripheralState.value_or(state_);
}

QCoro::Task<BlePeripheralCapabilities> FakeBlePlugin::peripheralCapabilities()
{
    // Notifying a single central is reported only when the peripheral role is supported too.
    co_return BlePeripheralCapabilities{peripheralSupported, peripheralSupported && targetedNotifySupported};
}

// --- BlePlugin: central ------------------------------------------------------------------------

QCoro::Task<> FakeBlePlugin::startScan(QStringList filter, BleScanMode mode)
{
    // Checked before anything is recorded, so a refused start neither counts nor replaces the
    // filter of a running scan.
    if (failScanStart || state_ != BleAdapterState::poweredOn) {
        fail("scan-failed", "BLE scan could not start");
    }
    ++scanStarts;
    scanFilter = filter;
    scanMode = mode;
    // Assigning the timer replaces that of an earlier scan, so starting twice does not double the
    // results.
    scanTimer_ = air_.time().periodic(air_.advertisingInterval(), [this] { scanTick(); });
    co_return;
}

QCoro::Task<> FakeBlePlugin::stopScan()
{
    scanTimer_.reset();
    co_return;
}

void FakeBlePlugin::scanTick()
{
    // An advertiser is reported again on each tick for as long as it is heard; repeats are not
    // filtered. The scan mode has no effect here.
    for (FakeBlePlugin *other : air_.nodes()) {
        if (other == this || !other->advertising_ || other->state_ != BleAdapterState::poweredOn
            || !air_.inRange(address_, other->address_)) {
            continue;
        }
        // One shared service id is enough, and an empty filter lets every advertiser through.
        const bool wanted = scanFilter.isEmpty() || std::any_of(other->advertised.begin(), other->advertised.end(),
                                                                [&](const QString &uuid) {
                                                                    return scanFilter.contains(uuid, Qt::CaseInsensitive);
                                                                });
        if (wanted) {
            Q_EMIT scanResult(BleScanResult{other->address_, other->advertised, air_.rssi(address_, other->address_)});
        }
    }
}

QCoro::Task<> FakeBlePlugin::connectDevice(QString device)
{
    device = canonicalDeviceId(device);
    co_await step(std::nullopt, device);
    FakeBlePlugin *other = air_.node(device);
    // Handled here and not in step, because there is no link to drop yet: the attempt simply
    // fails, once.
    if (dropAt == FakeBleStep::connect) {
        dropAt.reset();
        fail("connection-failed", "BLE connection failed");
    }
    // Evaluated after the latency, so an adapter switched off or a peer moved away during the wait
    // makes the attempt fail.
    if (state_ != BleAdapterState::poweredOn || !other || other->state_ != BleAdapterState::poweredOn
        || !other->peripheralSupported || !other->advertising_ || !air_.inRange(address_, device)) {
        fail("connection-failed", "BLE connection failed");
    }
    // An existing link keeps its MTU and subscriptions, and no signal is repeated.
    if (links_.contains(device)) {
        co_return;
    }
    // Both records are in place before either signal, so a handler can use the connection at once.
    links_[device] = Link{};
    other->clients_[address_] = Client{};
    Q_EMIT connectionChanged(device, true);
    Q_EMIT other->peripheralConnectionChanged(address_, true);
}

QCoro::Task<std::vector<BleServiceInfo>> FakeBlePlugin::discoverServices(QString device)
{
    device = canonicalDeviceId(device);
    FakeBlePlugin &other = peripheral(device, "discovery");
    // Copied before the wait, since the peer may be gone after it; the result is what was
    // published when discovery began.
    std::vector<BleGattService> published = other.services;
    co_await step(FakeBleStep::discover, device);
    std::vector<BleServiceInfo> out;
    for (const BleGattService &service : published) {
        BleServiceInfo info{service.uuid, {}};
        for (const BleGattCharacteristic &characteristic : service.characteristics) {
            info.characteristics.push_back(BleCharacteristicInfo{characteristic.uuid, characteristic.write,
                                                                 characteristic.writeWithoutResponse,
                                                                 characteristic.notify});
        }
        out.push_back(std::move(info));
    }
    co_return out;
}

QCoro::Task<std::optional<int>> FakeBlePlugin::requestMtu(QString device, int mtu)
{
    device = canonicalDeviceId(device);
    // Fails early when there is no link. The reference is not kept, because the peer may disappear
    // during the step; it is fetched again afterwards.
    peripheral(device, "MTU");
    co_await step(FakeBleStep::mtu, device);
    FakeBlePlugin &other = peripheral(device, "MTU");
    if (failMtuRequest) {
        fail("mtu-failed", "BLE MTU request failed");
    }
    // Both sides keep the MTU they had, so a fresh link stays at 20-byte values.
    if (mtuUnknown) {
        co_return std::nullopt;
    }
    // The smallest of the request and both limits wins: asking for 517 with limits of 247 and 185
    // grants 185. Both records get it, as writes read the link's value and notifications the
    // client's.
    const int granted = std::min({mtu, maxMtu, other.maxMtu});
    links_[device].mtu = granted;
    other.clients_[address_].mtu = granted;
    co_return granted;
}

QCoro::Task<> FakeBlePlugin::setNotify(QString device, QString service, QString characteristic, bool enabled)
{
    device = canonicalDeviceId(device);
    peripheral(device, "subscription");
    co_await step(FakeBleStep::subscribe, device);
    FakeBlePlugin &other = peripheral(device, "subscription");
    const BleGattCharacteristic *found = other.findCharacteristic(characteristic);
    // The characteristic must allow notifications and sit in the named service; ids are compared
    // without regard to case.
    if (!found || !found->notify || other.serviceOf(characteristic).toLower() != service.toLower()) {
        fail("not-supported", "BLE characteristic does not notify");
    }
    const QString uuid = characteristic.toLower();
    Client &client = other.clients_[address_];
    // Repeating the current setting succeeds without a second signal to the peripheral.
    if (enabled == client.subscriptions.contains(uuid)) {
        co_return;
    }
    if (enabled) {
        // The two sets work together: the peripheral's decides who is sent a value, the central's
        // whether an arriving value is raised.
        links_[device].notifying.insert(uuid);
        client.subscriptions.insert(uuid);
    } else {
        links_[device].notifying.remove(uuid);
        client.subscriptions.remove(uuid);
    }
    Q_EMIT other.subscriptionChanged(address_, found->uuid, enabled);
}

QCoro::Task<bool> FakeBlePlugin::isConnected(QString device)
{
    // Looks only at this node's own record, without a radio step.
    co_return links_.contains(canonicalDeviceId(device));
}

QCoro::Task<> FakeBlePlugin::disconnectDevice(QString device)
{
    device = canonicalDeviceId(device);
    ++disconnectCalls;
    co_await step(std::nullopt, device);
    // The peripheral's record is cleared first, then the central's own. A device that was not
    // connected causes no signals, though the call is counted and takes the latency.
    if (FakeBlePlugin *other = air_.node(device)) {
        other->lostCentral(address_);
    }
    dropLink(device);
}

QCoro::Task<> FakeBlePlugin::writeWithoutResponse(QString device, QString service, QString characteristic,
                                                  QByteArray value)
{
    device = canonicalDeviceId(device);
    FakeBlePlugin &other = peripheral(device, "write");
    // The link drops before the value reaches the air, so nothing is logged or counted as written.
    if (dropAt == FakeBleStep::write) {
        co_await step(FakeBleStep::write, device);
        fail("not-connected", "BLE device not connected (write)");
    }
    const BleGattCharacteristic *found = other.findCharacteristic(characteristic);
    if (!found || !found->writeWithoutResponse || other.serviceOf(characteristic).toLower() != service.toLower()) {
        fail("not-supported", "BLE characteristic does not take writes without response");
    }
    // At an MTU of 23 a value of 20 bytes passes and one of 21 is refused.
    if (value.size() > packetLimit(links_[device].mtu)) {
        fail("value-too-long", "BLE value longer than the MTU");
    }
    // Counts writes handed to the air, including those it loses.
    ++writes;
    std::weak_ptr<bool> alive = other.alive_;
    const QString from = address_;
    FakeBlePlugin *target = &other;
    const QString uuid = found->uuid;
    // The link can end while the packet travels, so arrival checks that the target still exists
    // and still knows this central. The sender's address is copied because the sender may be gone
    // by then.
    air_.transmit(address_, device, value, [alive, target, from, uuid, value] {
        if (!alive.expired() && target->clients_.contains(from)) {
            target->deliverWrite(BleWriteRequest{from, uuid, 0, value});
        }
    });
    // The packet is already on its way, so the peripheral can receive it while the writer's task
    // stays pending until releaseStalledWrites.
    if (stallWrites) {
        wendl::Completer<void> held;
        stalledWrites_.push_back(held);
        wendl::Future<void> stalled = held.future();
        co_await stalled;
    }
    // Completion means only that the time has passed; a lost packet completes in the same way.
    co_await air_.time().sleep(air_.latency());
}

void FakeBlePlugin::releaseStalledWrites()
{
    // The list is emptied before any writer resumes, so a write that stalls again during the loop
    // waits for the next release.
    for (wendl::Completer<void> &held : std::exchange(stalledWrites_, {})) {
        held.complete();
    }
}

// --- BlePlugin: peripheral ---------------------------------------------------------------------

QCoro::Task<std::vector<BleGattService>> FakeBlePlugin::publishedServices()
{
    co_await air_.time().sleep(air_.latency());
    co_return std::vector<BleGattService>(services);
}

QCoro::Task<> FakeBlePlugin::addService(BleGattService service)
{
    std::weak_ptr<bool> alive = alive_;
    co_await air_.time().sleep(air_.latency());
    // Judged after the wait, so an adapter switched off in between prevents publishing. The id is
    // not checked for duplicates: adding a service twice lists it twice.
    if (alive.expired() || state_ != BleAdapterState::poweredOn) {
        fail("not-ready", "BLE peripheral not ready");
    }
    ++addedServices;
    services.push_back(std::move(service));
}

QCoro::Task<> FakeBlePlugin::removeService(QString service)
{
    // Removes every service with this id; an unknown id is not an error.
    services.erase(std::remove_if(services.begin(), services.end(),
                                  [&](const BleGattService &candidate) {
                                      return candidate.uuid.toLower() == service.toLower();
                                  }),
                   services.end());
    co_return;
}

QCoro::Task<> FakeBlePlugin::startAdvertising(QStringList uuids)
{
    std::weak_ptr<bool> alive = alive_;
    co_await air_.time().sleep(air_.latency());
    // A refused start leaves the earlier advertisement and its ids as they were.
    if (alive.expired() || failAdvertising || state_ != BleAdapterState::poweredOn || !peripheralSupported) {
        fail("advertising-failed", "BLE advertising could not start");
    }
    advertised = uuids;
    advertising_ = true;
    Q_EMIT advertisingStateChanged(BleAdvertisingState::advertising);
}

QCoro::Task<> FakeBlePlugin::stopAdvertising()
{
    // Stops new connections but keeps existing links. The idle signal comes even when nothing was
    // being advertised.
    advertising_ = false;
    Q_EMIT advertisingStateChanged(BleAdvertisingState::idle);
    co_return;
}

QCoro::Task<QStringList> FakeBlePlugin::subscribedCentrals(QString characteristic)
{
    QStringList out;
    for (const auto &[central, client] : clients_) {
        if (client.subscriptions.contains(characteristic.toLower())) {
            out.append(central);
        }
    }
    co_return out;
}

QCoro::Task<> FakeBlePlugin::notify(QString characteristic, std::optional<QString> device, QByteArray value)
{
    const QString uuid = characteristic.toLower();
    const QString service = serviceOf(characteristic);
    QStringList targets;
    // A named central must be subscribed, or the call fails. Without a name all subscribers are
    // addressed, and having none is not an error.
    if (device) {
        if (!targetedNotifySupported) {
            fail("not-supported", "BLE notification to one central is not supported");
        }
        const QString central = canonicalDeviceId(*device);
        auto client = clients_.find(central);
        if (client == clients_.end() || !client->second.subscriptions.contains(uuid)) {
            fail(kBleDeviceNotFound, "BLE central not subscribed");
        }
        targets.append(central);
    } else {
        targets = co_await subscribedCentrals(characteristic);
    }
    for (const QString &central : targets) {
        Client &client = clients_[central];
        // A scripted length overrides the MTU, so 50 allows 50 bytes even at an MTU of 185. An
        // entry without a value falls back to the MTU.
        auto length = notificationLengths.find(central);
        const int limit = length != notificationLengths.end() && length->second ? *length->second
                                                                                : packetLimit(client.mtu);
        // The check runs per central, so an oversized value ends the loop after earlier centrals
        // have already been sent theirs.
        if (value.size() > limit) {
            fail("value-too-long", "BLE value longer than the MTU");
        }
        FakeBlePlugin *target = air_.node(central);
        // Subscribers without a node are passed over, but only after the length check, so they can
        // still make the call fail.
        if (!target || !client.onAir) {
            continue;
        }
        std::weak_ptr<bool> alive = target->alive_;
        const QString from = address_;
        air_.transmit(address_, central, value, [alive, target, from, service, uuid, value] {
            auto link = target->links_.find(from);
            if (!alive.expired() && link != target->links_.end() && link->second.notifying.contains(uuid)) {
                Q_EMIT target->characteristicValue(from, service, uuid, value);
            }
        });
    }
    co_await air_.time().sleep(air_.latency());
}

QCoro::Task<std::optional<int>> FakeBlePlugin::maximumNotificationLength(QString device)
{
    const QString central = canonicalDeviceId(device);
    auto length = notificationLengths.find(central);
    if (length != notificationLengths.end()) {
        // A scripted entry is returned as it stands, so an empty one reports an unknown length.
        co_return length->second;
    }
    auto client = clients_.find(central);
    // Before an MTU is negotiated the length is unknown here, while notify already applies the
    // 20-byte minimum.
    if (client == clients_.end() || !client->second.mtu) {
        co_return std::nullopt;
    }
    co_return *client->second.mtu - 3;
}

void FakeBlePlugin::setWriteRequestHandler(WriteHandler handler)
{
    // Replaces the previous handler; an empty one brings back the default answer in deliverWrite.
    writeHandler_ = std::move(handler);
}

} // namespace wendloper::platform

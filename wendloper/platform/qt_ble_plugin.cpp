/*
 * Implements the BLE plugin on Qt Bluetooth for both roles: a central that scans, connects and
 * subscribes, and a peripheral that publishes services and notifies. Public methods are coroutines
 * over the state in Private; Qt signals update that state and are passed on as the plugin's own
 * signals. As central, a caller goes from connectDevice to discoverServices before it can write or
 * subscribe. As peripheral, addService has to come before startAdvertising. Steps that need an
 * answer from Qt go through waitFor, which puts a time limit on them.
 */
#include "platform/qt_ble_plugin.h"

#include "core/async.h"
#include "platform/ble_radio_native.h"
#include "platform/platform_log.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QLowEnergyAdvertisingData>
#include <QLowEnergyAdvertisingParameters>
#include <QLowEnergyCharacteristicData>
#include <QLowEnergyController>
#include <QLowEnergyDescriptorData>
#include <QLowEnergyService>
#include <QLowEnergyServiceData>
#include <QPointer>
#include <QTimer>

#include <map>

namespace wendloper::platform {

namespace {

[[noreturn]] void fail(const char *code, QString message)
{
    throw BlePluginError(QString::fromLatin1(code), std::move(message));
}

QString uuidText(const QBluetoothUuid &uuid)
{
    // Lower case without braces is the one form used for map keys, set entries and emitted ids, so
    // incoming uuids are lowered before a lookup.
    return uuid.toString(QUuid::WithoutBraces).toLower();
}

// Waits until `arm` completes or fails the completer it is given, at most `limit`.
template<typename Arm>
QCoro::Task<> waitFor(std::chrono::milliseconds limit, const char *what, Arm arm)
{
    wendl::Completer<void> done;
    // The guard is the context object of the connections `arm` makes and of the timer. It dies
    // with this coroutine, which cuts them all, so a late signal cannot reach a wait that is over.
    auto guard = std::make_unique<QObject>();
    arm(guard.get(), done);
    // The timer holds a copy of the completer, which shares its state with `done`. If `arm` has
    // already completed it, the timer finds that out and does nothing. `what` is kept as a bare
    // pointer, so it has to outlive the wait; the callers pass literals.
    QTimer::singleShot(limit, guard.get(), [done, what]() mutable {
        if (!done.isCompleted()) {
            done.fail(BlePluginError(QStringLiteral("timeout"), QStringLiteral("BLE %1 timed out").arg(QLatin1String(what))));
        }
    });
    wendl::Future<void> result = done.future();
    co_await result;
}

void settle(wendl::Completer<void> &done)
{
    // Several signals may fire for one wait, such as an error after success. The first one decides
    // and later ones are ignored, here and in refuse().
    if (!done.isCompleted()) {
        done.complete();
    }
}

void refuse(wendl::Completer<void> &done, const char *code, QString message)
{
    if (!done.isCompleted()) {
        done.fail(BlePluginError(QString::fromLatin1(code), std::move(message)));
    }
}

QLowEnergyServiceData serviceData(const BleGattService &service)
{
    QLowEnergyServiceData data;
    data.setType(service.primary ? QLowEnergyServiceData::ServiceTypePrimary
                                 : QLowEnergyServiceData::ServiceTypeSecondary);
    data.setUuid(QBluetoothUuid(service.uuid));
    for (const BleGattCharacteristic &characteristic : service.characteristics) {
        QLowEnergyCharacteristicData c;
        c.setUuid(QBluetoothUuid(characteristic.uuid));
        QLowEnergyCharacteristic::PropertyTypes properties;
        if (characteristic.write) {
            properties |= QLowEnergyCharacteristic::Write;
        }
        if (characteristic.writeWithoutResponse) {
            properties |= QLowEnergyCharacteristic::WriteNoResponse;
        }
        if (characteristic.notify) {
            // A central subscribes by writing the client configuration descriptor, so a notifying
            // characteristic needs one. It starts out disabled.
            properties |= QLowEnergyCharacteristic::Notify;
            c.addDescriptor(QLowEnergyDescriptorData(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration,
                                                     QLowEnergyCharacteristic::CCCDDisable));
        }
        c.setProperties(properties);
        c.setValueLength(0, 512);
        if (characteristic.writeable) {
            c.setWriteConstraints(QBluetooth::AttAccessConstraints());
        }
        data.addCharacteristic(c);
    }
    return data;
}

} // namespace

// The state shared by the plugin's methods and its signal handlers. Controllers, services and the
// scan agent belong to Qt parents, so they are held as QPointer, which turns null once the object
// is deleted; each use after a suspension has to allow for that.
struct QtBlePlugin::Private {
    explicit Private(QtBlePlugin *plugin) : q(plugin) {}

    // One remote peripheral this node is connected to as central.
    struct Remote {
        QPointer<QLowEnergyController> controller;
        // Filled by discoverServices, keyed by lower-case service uuid.
        std::map<QString, QPointer<QLowEnergyService>> services;
    };
    struct Published {
        BleGattService description;
        QPointer<QLowEnergyService> service;
    };

    QtBlePlugin *q;
    BlePluginSettings settings;
    WriteHandler writeHandler;
    // Empty until localDevice() first makes the object, which `q` then owns as its parent.
    std::optional<QBluetoothLocalDevice *> local;
    QPointer<QBluetoothDeviceDiscoveryAgent> agent;
    QStringList scanFilter;
    // The latest scan information by address, kept after the scan stops so that connectDevice can
    // use it.
    std::map<QString, QBluetoothDeviceInfo> seen;
    // Keyed by the device text the caller passed to connectDevice, so later calls have to spell it
    // the same way; canonicalDeviceId gives one common spelling.
    std::map<QString, Remote> remotes;
    QPointer<QLowEnergyController> peripheral;
    std::vector<Published> published;
    QSet<QString> subscribed; // characteristic uuids the connected central subscribed to
    // Empty while no central is connected. One value is enough because the peripheral side keeps
    // track of a single central.
    QString connectedCentral;
    // The last problem logged, so that it is logged once per change.
    QString loggedProblem;

    void problem(const QString &text)
    {
        // The sequence off, off, missing logs two lines. query() clears the text once the adapter
        // is powered on, so the same problem is logged again if it returns later.
        if (text != loggedProblem) {
            loggedProblem = text;
            qCWarning(lcPlatform).noquote() << text;
        }
    }

    // True when BlueZ owns its name on the system bus; asked with a short limit.
    bool bluezRunning() const
    {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) {
            return false;
        }
        QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                          QStringLiteral("/org/freedesktop/DBus"),
                                                          QStringLiteral("org.freedesktop.DBus"),
                                                          QStringLiteral("NameHasOwner"));
        ask << QStringLiteral("org.bluez");
        const QDBusMessage reply = bus.call(ask, QDBus::Block, int(queryLimit.count()));
        // An error or a timeout arrives as a different message type, so it counts as not running
        // rather than failing the call.
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
            && reply.arguments().constFirst().toBool();
    }

    BleAdapterState query()
    {
        // Finds the adapter state from the cheapest source on. If the native probe has an answer,
        // each of its cases returns here and Qt is not asked. Without an answer, BlueZ has to be
        // on the bus before any Qt Bluetooth call is made. Absence maps to unsupported, while an
        // adapter that is switched off maps to other, since it can come back.
        if (const std::optional<NativeBleRadio> native = probeNativeBleRadio()) {
            switch (*native) {
            case NativeBleRadio::present:
                loggedProblem.clear();
                return BleAdapterState::poweredOn;
            case NativeBleRadio::off:
                problem(QStringLiteral("Bluetooth adapter off"));
                return BleAdapterState::other;
            case NativeBleRadio::missing:
                problem(QStringLiteral("Bluetooth adapter missing"));
                return BleAdapterState::unsupported;
            }
        } else if (!bluezRunning()) {
            problem(QStringLiteral("Bluetooth service unavailable"));
            return BleAdapterState::unsupported;
        }
        if (QBluetoothLocalDevice::allDevices().isEmpty()) {
            problem(QStringLiteral("Bluetooth adapter missing"));
            return BleAdapterState::unsupported;
        }
        QBluetoothLocalDevice *device = localDevice();
        if (!device->isValid()) {
            problem(QStringLiteral("Bluetooth adapter missing"));
            return BleAdapterState::unsupported;
        }
        if (device->hostMode() == QBluetoothLocalDevice::HostPoweredOff) {
            problem(QStringLiteral("Bluetooth adapter off"));
            return BleAdapterState::other;
        }
        loggedProblem.clear();
        return BleAdapterState::poweredOn;
    }

    // Made only once an adapter is known to exist, so that no query blocks on a missing stack.
    QBluetoothLocalDevice *localDevice()
    {
        // Later calls reuse the same object, so the host mode signal is connected once and a
        // change is emitted once. Changes are reported from the first query that gets this far.
        if (!local) {
            auto *device = new QBluetoothLocalDevice(q);
            QObject::connect(device, &QBluetoothLocalDevice::hostModeStateChanged, q,
                             [this](QBluetoothLocalDevice::HostMode mode) {
                                 Q_EMIT q->adapterStateChanged(mode == QBluetoothLocalDevice::HostPoweredOff
                                                                   ? BleAdapterState::other
                                                                   : BleAdapterState::poweredOn);
                             });
            local = device;
        }
        return *local;
    }

    void requireAdapter(const char *what)
    {
        // Asks afresh on each call instead of trusting an earlier answer. The error is raised
        // inside the calling coroutine and so reaches whoever awaits its task.
        if (query() != BleAdapterState::poweredOn) {
            fail("unavailable", QStringLiteral("Bluetooth adapter unavailable for %1").arg(QLatin1String(what)));
        }
    }

    Remote &remote(const QString &device)
    {
        auto found = remotes.find(device);
        // A null controller means that Qt has deleted the object, which is treated like an unknown
        // device. The returned reference stays valid while other devices are added, but not once
        // disconnectDevice erases this entry, so it should not be held across a co_await.
        if (found == remotes.end() || !found->second.controller) {
            fail("not-connected", QStringLiteral("BLE device not connected"));
        }
        return found->second;
    }

    QLowEnergyService *remoteService(const QString &device, const QString &service)
    {
        Remote &link = remote(device);
        auto found = link.services.find(service.toLower());
        // Services are known only after discoverServices; before that, even one the device really
        // has is reported as not found.
        if (found == link.services.end() || !found->second) {
            fail("not-found", QStringLiteral("BLE service not found"));
        }
        return found->second;
    }

    void onScan(const QBluetoothDeviceInfo &info)
    {
        if (!(info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration)) {
            return;
        }
        QStringList services;
        // An empty filter lets every low energy device through. Otherwise one matching service is
        // enough: with filter {A}, a device announcing A and B passes, and one announcing only B
        // does not.
        bool wanted = scanFilter.isEmpty();
        for (const QBluetoothUuid &uuid : info.serviceUuids()) {
            const QString text = uuidText(uuid);
            services.append(text);
            wanted = wanted || scanFilter.contains(text, Qt::CaseInsensitive);
        }
        // Qt scans without a service filter; the filter is applied here.
        if (!wanted) {
            return;
        }
        const QString device = info.address().toString();
        // A newer report replaces the older one. The same device can be emitted many times,
        // because both newly discovered and updated devices arrive here.
        seen.insert_or_assign(device, info);
        Q_EMIT q->scanResult(BleScanResult{device, services, info.rssi()});
    }

    QLowEnergyController *peripheralController()
    {
        // All published services share this one controller. It is made on first need, and again
        // after removeService has dropped it, so the signals below are connected once for each
        // controller.
        if (peripheral) {
            return peripheral;
        }
        peripheral = QLowEnergyController::createPeripheral(q);
        QLowEnergyController *controller = peripheral;
        QObject::connect(controller, &QLowEnergyController::connected, q, [this, controller] {
            // The address is stored now because the disconnect handler needs it to say which
            // central left.
            connectedCentral = controller->remoteAddress().toString();
            Q_EMIT q->peripheralConnectionChanged(connectedCentral, true);
        });
        QObject::connect(controller, &QLowEnergyController::disconnected, q, [this] {
            // State is cleared before the signal goes out, so a receiver that calls
            // subscribedCentrals already sees no central. The copy keeps the address for the
            // signal.
            const QString central = connectedCentral;
            connectedCentral.clear();
            subscribed.clear();
            if (!central.isEmpty()) {
                Q_EMIT q->peripheralConnectionChanged(central, false);
            }
        });
        QObject::connect(controller, &QLowEnergyController::errorOccurred, q,
                         [this](QLowEnergyController::Error error) {
                             if (error == QLowEnergyController::AdvertisingError) {
                                 Q_EMIT q->advertisingStateChanged(BleAdvertisingState::error);
                             }
                         });
        QObject::connect(controller, &QLowEnergyController::stateChanged, q,
                         [this](QLowEnergyController::ControllerState state) {
                             // Only the move into advertising is passed on; other controller
                             // states cause no advertising signal.
                             if (state == QLowEnergyController::AdvertisingState) {
                                 Q_EMIT q->advertisingStateChanged(BleAdvertisingState::advertising);
                             }
                         });
        return controller;
    }

    void watchPublished(QLowEnergyService *service)
    {
        // In the peripheral role this signal means that the connected central wrote a value. The
        // handler is looked up at the time of the write, so one set after addService still takes
        // effect.
        QObject::connect(service, &QLowEnergyService::characteristicChanged, q,
                         [this](const QLowEnergyCharacteristic &characteristic, const QByteArray &value) {
                             // Qt reports a central's write after accepting it; the answer cannot refuse it.
                             if (writeHandler) {
                                 writeHandler(BleWriteRequest{connectedCentral, uuidText(characteristic.uuid()), 0, value});
                             }
                         });
        QObject::connect(service, &QLowEnergyService::descriptorWritten, q,
                         [this](const QLowEnergyDescriptor &descriptor, const QByteArray &value) {
                             if (descriptor.uuid()
                                 != QBluetoothUuid(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration)) {
                                 return;
                             }
                             const QString characteristic = uuidText(characteristicOf(descriptor));
                             // Either of the two low bits switches the subscription on: a first
                             // byte of 0x01 or 0x02 gives true, while 0x00 or an empty value gives
                             // false.
                             const bool on = !value.isEmpty() && (value.at(0) & 0x03) != 0;
                             if (on) {
                                 subscribed.insert(characteristic);
                             } else {
                                 subscribed.remove(characteristic);
                             }
                             Q_EMIT q->subscriptionChanged(connectedCentral, characteristic, on);
                         });
    }

    QBluetoothUuid characteristicOf(const QLowEnergyDescriptor &descriptor) const
    {
        // A descriptor does not tell which characteristic it belongs to, so the published services
        // are searched for an equal one. A null uuid comes back if none matches.
        for (const Published &entry : published) {
            if (!entry.service) {
                continue;
            }
            for (const QLowEnergyCharacteristic &characteristic : entry.service->characteristics()) {
                for (const QLowEnergyDescriptor &candidate : characteristic.descriptors()) {
                    if (candidate == descriptor) {
                        return characteristic.uuid();
                    }
                }
            }
        }
        return {};
    }
};

QtBlePlugin::QtBlePlugin(QObject *parent) : BlePlugin(parent), d_(std::make_unique<Private>(this)) {}

// Defined here because the unique_ptr can delete Private only where the type is complete.
QtBlePlugin::~QtBlePlugin() = default;

QCoro::Task<bool> QtBlePlugin::requestPermissions()
{
    // Neither BlueZ nor the Win32 radio asks the user.
    co_return true;
}

void QtBlePlugin::configure(BlePluginSettings settings)
{
    // Qt runs one command at a time per controller, and the peripheral has one controller: the
    // queues asked for are the ones it has.
    d_->settings = settings;
}

QString QtBlePlugin::canonicalDeviceId(const QString &device) const
{
    const QBluetoothAddress address(device);
    // "aa:bb:cc:dd:ee:ff" becomes "AA:BB:CC:DD:EE:FF", the form scan results carry. Text that does
    // not parse as an address is returned unchanged.
    return address.isNull() ? device : address.toString();
}

QCoro::Task<BleAdapterState> QtBlePlugin::adapterState()
{
    co_return d_->query();
}

QCoro::Task<> QtBlePlugin::startScan(QStringList services, BleScanMode)
{
    d_->requireAdapter("scanning");
    // Set even when a scan is already running, so a second call changes the filter without a
    // restart.
    d_->scanFilter = services;
    // The agent is made once and reused; connecting its signals on each start would deliver every
    // result several times.
    if (!d_->agent) {
        d_->agent = new QBluetoothDeviceDiscoveryAgent(this);
        // Zero switches the time limit off, so the scan runs until stopScan.
        d_->agent->setLowEnergyDiscoveryTimeout(0);
        Private *d = d_.get();
        connect(d_->agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this,
                [d](const QBluetoothDeviceInfo &info) { d->onScan(info); });
        connect(d_->agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, this,
                [d](const QBluetoothDeviceInfo &info, QBluetoothDeviceInfo::Fields) { d->onScan(info); });
        connect(d_->agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, this,
                [d](QBluetoothDeviceDiscoveryAgent::Error) {
                    d->problem(QStringLiteral("Bluetooth scan failed: ") + d->agent->errorString());
                });
    }
    if (!d_->agent->isActive()) {
        d_->agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    }
    // Catches a start that fails at once. Failures that come later reach only the errorOccurred
    // handler, which logs them.
    if (d_->agent->error() != QBluetoothDeviceDiscoveryAgent::NoError) {
        fail("scan-failed", d_->agent->errorString());
    }
    co_return;
}

QCoro::Task<> QtBlePlugin::stopScan()
{
    // The agent, the filter and the devices seen stay, so a device found earlier can still be
    // connected.
    if (d_->agent && d_->agent->isActive()) {
        d_->agent->stop();
    }
    co_return;
}

QCoro::Task<> QtBlePlugin::connectDevice(QString device)
{
    d_->requireAdapter("connecting");
    auto known = d_->seen.find(device);
    // A device no scan has seen can still be connected by its address. Such an entry carries no
    // core configuration, so low energy is set below for both cases.
    QBluetoothDeviceInfo info = known != d_->seen.end() ? known->second
                                                        : QBluetoothDeviceInfo(QBluetoothAddress(device), QString(), 0);
    info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    auto existing = d_->remotes.find(device);
    // A link that is up or coming up is left alone, and the call returns without a second
    // controller or signal.
    if (existing != d_->remotes.end() && existing->second.controller
        && existing->second.controller->state() != QLowEnergyController::UnconnectedState) {
        co_return;
    }
    QLowEnergyController *controller = QLowEnergyController::createCentral(info, this);
    // Replaces any earlier entry together with its services, so discoverServices has to run again
    // after a reconnect.
    d_->remotes[device] = Private::Remote{controller, {}};
    // This connection has the plugin as context and lasts as long as the controller, unlike those
    // on the guard below, which end with the wait.
    connect(controller, &QLowEnergyController::disconnected, this, [this, device] {
        Q_EMIT connectionChanged(device, false);
    });
    co_await waitFor(connectLimit, "connection", [controller](QObject *guard, wendl::Completer<void> &done) {
        QObject::connect(controller, &QLowEnergyController::connected, guard, [done]() mutable { settle(done); });
        QObject::connect(controller, &QLowEnergyController::errorOccurred, guard,
                         [done, controller]() mutable { refuse(done, "connection-failed", controller->errorString()); });
        // Called last, so that an error reported during the call already finds its handler.
        controller->connectToDevice();
    });
    // Reached only on success: a refusal or timeout is thrown by the co_await above.
    Q_EMIT connectionChanged(device, true);
}

QCoro::Task<std::vector<BleServiceInfo>> QtBlePlugin::discoverServices(QString device)
{
    // Held as QPointer because disconnectDevice may run while this coroutine is suspended and have
    // the controller deleted; hence the check after the wait.
    QPointer<QLowEnergyController> controller = d_->remote(device).controller;
    co_await waitFor(connectLimit, "discovery", [controller](QObject *guard, wendl::Completer<void> &done) {
        QObject::connect(controller, &QLowEnergyController::discoveryFinished, guard, [done]() mutable { settle(done); });
        QObject::connect(controller, &QLowEnergyController::errorOccurred, guard,
                         [done, controller]() mutable { refuse(done, "discovery-failed", controller->errorString()); });
        controller->discoverServices();
    });
    if (!controller) {
        fail("not-connected", QStringLiteral("BLE device not connected"));
    }
    std::vector<BleServiceInfo> out;
    for (const QBluetoothUuid &uuid : controller->services()) {
        QPointer<QLowEnergyService> service = controller->createServiceObject(uuid, controller);
        // A service Qt makes no object for is left out of the answer.
        if (!service) {
            continue;
        }
        // Each wait has its own limit: a device with three services can take up to four times
        // connectLimit, once for the list and once for each service.
        co_await waitFor(connectLimit, "service details", [service](QObject *guard, wendl::Completer<void> &done) {
            QObject::connect(service, &QLowEnergyService::stateChanged, guard,
                             [done](QLowEnergyService::ServiceState state) mutable {
                                 if (state == QLowEnergyService::RemoteServiceDiscovered) {
                                     settle(done);
                                 }
                             });
            QObject::connect(service, &QLowEnergyService::errorOccurred, guard,
                             [done]() mutable { refuse(done, "discovery-failed", QStringLiteral("BLE service discovery failed")); });
            service->discoverDetails();
        });
        // The service is a child of the controller, so this pointer turns null when the controller
        // is deleted, which ends the loop before the controller is used again.
        if (!service) {
            fail("not-connected", QStringLiteral("BLE device not connected"));
        }
        const QString serviceId = uuidText(uuid);
        connect(service, &QLowEnergyService::characteristicChanged, this,
                [this, device, serviceId](const QLowEnergyCharacteristic &characteristic, const QByteArray &value) {
                    Q_EMIT characteristicValue(device, serviceId, uuidText(characteristic.uuid()), value);
                });
        // The entry is looked up again after the wait, since it may be gone by now; remote() then
        // raises "not-connected".
        d_->remote(device).services.insert_or_assign(serviceId, service);
        BleServiceInfo info{serviceId, {}};
        for (const QLowEnergyCharacteristic &characteristic : service->characteristics()) {
            const auto properties = characteristic.properties();
            info.characteristics.push_back(BleCharacteristicInfo{uuidText(characteristic.uuid()),
                                                                 bool(properties & QLowEnergyCharacteristic::Write),
                                                                 bool(properties & QLowEnergyCharacteristic::WriteNoResponse),
                                                                 bool(properties & QLowEnergyCharacteristic::Notify)});
        }
        out.push_back(std::move(info));
    }
    co_return out;
}

QCoro::Task<std::optional<int>> QtBlePlugin::requestMtu(QString device, int)
{
    // BlueZ negotiates the MTU itself when the link comes up; Qt only reports it.
    const int mtu = d_->remote(device).controller->mtu();
    // A size of zero or below means that Qt has none to report, which becomes an empty answer. The
    // size the caller asks for has no effect.
    co_return mtu > 0 ? std::optional<int>(mtu) : std::nullopt;
}

QCoro::Task<> QtBlePlugin::setNotify(QString device, QString service, QString characteristic, bool enabled)
{
    QPointer<QLowEnergyService> remote = d_->remoteService(device, service);
    const QLowEnergyCharacteristic c = remote->characteristic(QBluetoothUuid(characteristic));
    const QLowEnergyDescriptor cccd = c.clientCharacteristicConfiguration();
    // Without a client configuration descriptor there is nothing to write the subscription to.
    // Checking first gives a clear error instead of a wait that runs into its limit.
    if (!c.isValid() || !cccd.isValid()) {
        fail("not-supported", QStringLiteral("BLE characteristic does not notify"));
    }
    co_await waitFor(connectLimit, "subscription", [remote, cccd, enabled](QObject *guard, wendl::Completer<void> &done) {
        QObject::connect(remote, &QLowEnergyService::descriptorWritten, guard,
                         [done](const QLowEnergyDescriptor &, const QByteArray &) mutable { settle(done); });
        QObject::connect(remote, &QLowEnergyService::errorOccurred, guard,
                         [done]() mutable { refuse(done, "subscribe-failed", QStringLiteral("BLE subscription failed")); });
        // Subscribing is a write to the remote descriptor; descriptorWritten confirms it and ends
        // the wait.
        remote->writeDescriptor(cccd, enabled ? QLowEnergyCharacteristic::CCCDEnableNotification
                                              : QLowEnergyCharacteristic::CCCDDisable);
    });
}

QCoro::Task<bool> QtBlePlugin::isConnected(QString device)
{
    auto found = d_->remotes.find(device);
    // Any state but unconnected counts, so this is also true while a link is being set up or
    // closed. connectDevice uses the same test.
    co_return found != d_->remotes.end() && found->second.controller
        && found->second.controller->state() != QLowEnergyController::UnconnectedState;
}

QCoro::Task<> QtBlePlugin::disconnectDevice(QString device)
{
    auto found = d_->remotes.find(device);
    if (found == d_->remotes.end()) {
        // Disconnecting an unknown device succeeds without doing anything.
        co_return;
    }
    QPointer<QLowEnergyController> controller = found->second.controller;
    // Erased before the wait, so that other calls made meanwhile see the device as not connected
    // and a new connectDevice gets an entry of its own.
    d_->remotes.erase(found);
    if (!controller) {
        co_return;
    }
    if (controller->state() != QLowEnergyController::UnconnectedState) {
        co_await waitFor(queryLimit * 4, "disconnect", [controller](QObject *guard, wendl::Completer<void> &done) {
            QObject::connect(controller, &QLowEnergyController::disconnected, guard, [done]() mutable { settle(done); });
            controller->disconnectFromDevice();
        });
    }
    if (controller) {
        // Deletion is left to the event loop because the controller may still be emitting the
        // signal that resumed this coroutine.
        controller->deleteLater();
    }
}

QCoro::Task<> QtBlePlugin::writeWithoutResponse(QString device, QString service, QString characteristic,
                                                QByteArray value)
{
    QLowEnergyService *remote = d_->remoteService(device, service);
    const QLowEnergyCharacteristic c = remote->characteristic(QBluetoothUuid(characteristic));
    if (!c.isValid()) {
        fail("not-found", QStringLiteral("BLE characteristic not found"));
    }
    // Nothing confirms this kind of write, so the task finishes once the value is handed to Qt.
    remote->writeCharacteristic(c, value, QLowEnergyService::WriteWithoutResponse);
    co_return;
}

QCoro::Task<BlePeripheralCapabilities> QtBlePlugin::peripheralCapabilities()
{
    const BleAdapterState state = co_await peripheralAdapterState();
    co_return BlePeripheralCapabilities{state == BleAdapterState::poweredOn, false};
}

QCoro::Task<BleAdapterState> QtBlePlugin::peripheralAdapterState()
{
    // Asked before query(), so a system that rules the role out is reported as unsupported without
    // probing the adapter or logging a problem.
    if (!nativeBlePeripheralAllowed()) {
        co_return BleAdapterState::unsupported;
    }
    co_return d_->query();
}

QCoro::Task<std::vector<BleGattService>> QtBlePlugin::publishedServices()
{
    std::vector<BleGattService> out;
    for (const Private::Published &entry : d_->published) {
        // Returns the descriptions as they were given to addService, not what Qt made of them.
        out.push_back(entry.description);
    }
    co_return out;
}

QCoro::Task<> QtBlePlugin::addService(BleGattService service)
{
    if (!nativeBlePeripheralAllowed()) {
        fail("unsupported", QStringLiteral("BLE peripheral role unavailable"));
    }
    d_->requireAdapter("the peripheral role");
    // The object expression runs before the argument, so peripheralController() has already set
    // `peripheral` when it is passed as the parent. Qt accepts services only on an unconnected
    // controller, so they have to be added before advertising starts.
    QLowEnergyService *added = d_->peripheralController()->addService(serviceData(service), d_->peripheral);
    if (!added) {
        fail("add-failed", QStringLiteral("BLE service could not be added"));
    }
    d_->watchPublished(added);
    // The description is moved only here, after serviceData has read it. The entry also lets
    // characteristicOf and notify find the service.
    d_->published.push_back(Private::Published{std::move(service), added});
    co_return;
}

QCoro::Task<> QtBlePlugin::removeService(QString service)
{
    auto &published = d_->published;
    published.erase(std::remove_if(published.begin(), published.end(),
                                   [&](const Private::Published &entry) {
                                       return entry.description.uuid.toLower() == service.toLower();
                                   }),
                    published.end());
    // Qt cannot take one service out of its GATT database; a fresh controller starts empty.
    if (published.empty() && d_->peripheral) {
        d_->peripheral->deleteLater();
        // deleteLater clears the QPointer only when the object really goes. Without this line an
        // addService before then would build on a controller about to be deleted.
        d_->peripheral = nullptr;
    }
    co_return;
}

QCoro::Task<> QtBlePlugin::startAdvertising(QStringList services)
{
    // Only addService makes the controller, so its absence means that nothing is published.
    if (!d_->peripheral) {
        fail("advertising-failed", QStringLiteral("BLE advertising needs a published service"));
    }
    QLowEnergyAdvertisingData data;
    data.setDiscoverability(QLowEnergyAdvertisingData::DiscoverabilityGeneral);
    QList<QBluetoothUuid> uuids;
    for (const QString &uuid : services) {
        uuids.append(QBluetoothUuid(uuid));
    }
    data.setServices(uuids);
    d_->peripheral->startAdvertising(QLowEnergyAdvertisingParameters(), data);
    // Covers a failure known at once; a later one arrives through errorOccurred as an advertising
    // state change.
    if (d_->peripheral->error() == QLowEnergyController::AdvertisingError) {
        fail("advertising-failed", d_->peripheral->errorString());
    }
    co_return;
}

QCoro::Task<> QtBlePlugin::stopAdvertising()
{
    if (d_->peripheral) {
        // The controller and its services stay, so advertising can start again without adding them
        // anew.
        d_->peripheral->stopAdvertising();
    }
    co_return;
}

QCoro::Task<QStringList> QtBlePlugin::subscribedCentrals(QString characteristic)
{
    // The answer has at most one entry, and a subscription ends with the central's connection.
    if (d_->connectedCentral.isEmpty() || !d_->subscribed.contains(characteristic.toLower())) {
        co_return QStringList{};
    }
    co_return QStringList{d_->connectedCentral};
}

QCoro::Task<> QtBlePlugin::notify(QString characteristic, std::optional<QString> device, QByteArray value)
{
    if (device) {
        fail("not-supported", QStringLiteral("BLE notification to one central is not supported"));
    }
    for (const Private::Published &entry : d_->published) {
        if (!entry.service) {
            continue;
        }
        const QLowEnergyCharacteristic c = entry.service->characteristic(QBluetoothUuid(characteristic));
        if (c.isValid()) {
            // Writing the local value is what makes Qt notify a subscribed central. The first
            // published service that has the characteristic is used and the search ends there.
            entry.service->writeCharacteristic(c, value);
            co_return;
        }
    }
    fail("not-found", QStringLiteral("BLE characteristic not found"));
}

QCoro::Task<std::optional<int>> QtBlePlugin::maximumNotificationLength(QString device)
{
    if (!d_->peripheral || device != d_->connectedCentral || d_->peripheral->mtu() <= 0) {
        co_return std::nullopt;
    }
    // A notification spends three bytes of the MTU on its opcode and attribute handle, so an MTU
    // of 23 leaves 20 for the value.
    co_return d_->peripheral->mtu() - 3;
}

void QtBlePlugin::setWriteRequestHandler(WriteHandler handler)
{
    // Replaces the earlier handler; with an empty one, writes from a central are not passed on.
    d_->writeHandler = std::move(handler);
}

} // namespace wendloper::platform

/*
 * Forwards radio operations as JSON lines over a local socket to a host that runs the shared
 * radio. call gives a request an id, parks a completer in pending_ and awaits it; readLines hands
 * incoming lines to take, which settles the completer with that id or, when there is no id, passes
 * the line on as a signal or a write request. When the socket drops, the waiting calls fail with
 * radio-gone. Without WENDL_SHARED_BLE_AIR only the factory is built, and it gives null.
 */
#include "platform/socket_ble_plugin.h"

#ifdef WENDL_SHARED_BLE_AIR

#include "platform/socket_ble_wire.h"

#include <QLocalSocket>

namespace wendloper::platform {

using namespace ble_wire;

SocketBlePlugin::SocketBlePlugin(const QString &path, QObject *parent) : BlePlugin(parent)
{
    socket_ = new QLocalSocket(this);
    // Both signals are connected before the connection starts, so lines or a disconnect that come
    // during the wait below are handled.
    connect(socket_, &QLocalSocket::readyRead, this, &SocketBlePlugin::readLines);
    connect(socket_, &QLocalSocket::disconnected, this, &SocketBlePlugin::failPending);
    socket_->connectToServer(path);
    // Blocks the calling thread for up to ten seconds. A failed connection is not reported here:
    // connected() stays false and the first call throws radio-gone.
    socket_->waitForConnected(10'000);
}

SocketBlePlugin::~SocketBlePlugin()
{
    // pending_ goes away with the object, so calls still waiting are failed first.
    failPending();
}

bool SocketBlePlugin::connected() const
{
    return socket_->state() == QLocalSocket::ConnectedState;
}

void SocketBlePlugin::send(const Json &value)
{
    socket_->write(line(value));
    // Pushes the line out now rather than when control returns to the event loop.
    socket_->flush();
}

QCoro::Task<Json> SocketBlePlugin::call(const char *name, Json args)
{
    // A request made after the disconnect would stay in pending_, because failPending has already
    // run by then.
    if (!connected()) {
        throw BlePluginError(QStringLiteral("radio-gone"), QStringLiteral("The shared radio is gone"));
    }
    const std::int64_t id = nextId_++;
    wendl::Completer<Json> answer;
    // The future is taken before the completer moves into the map, and the entry is stored before
    // the request is sent, so an answer finds its completer.
    const wendl::Future<Json> result = answer.future();
    pending_.emplace(id, std::move(answer));
    send(Json{{"id", id}, {"call", name}, {"args", std::move(args)}});
    co_return co_await result;
}

void SocketBlePlugin::failPending()
{
    // The map is emptied before any completer fails: code waiting on one may run at once and
    // change pending_, which would upset a loop over the member itself.
    std::map<std::int64_t, wendl::Completer<Json>> pending = std::exchange(pending_, {});
    for (auto &[id, answer] : pending) {
        answer.fail(BlePluginError(QStringLiteral("radio-gone"), QStringLiteral("The shared radio is gone")));
    }
}

void SocketBlePlugin::readLines()
{
    // One readyRead can bring several lines or only part of one. The loop takes the complete
    // lines, and a partial one stays buffered until its end arrives.
    while (socket_->canReadLine()) {
        const QByteArray read = socket_->readLine().trimmed();
        if (read.isEmpty()) {
            continue;
        }
        try {
            take(wendl::json::parse(read));
        } catch (const wendl::FormatError &) {
            // Nothing of ours writes a line that is not JSON.
        }
    }
}

void SocketBlePlugin::take(const Json &value)
{
    // An id marks an answer, its absence an event. A line with id 7 and a result completes call 7;
    // a second line with id 7 finds no entry and is dropped.
    if (const std::optional<std::int64_t> id = wendl::json::intField(value, "id")) {
        const auto found = pending_.find(*id);
        if (found == pending_.end()) {
            return;
        }
        // The completer leaves the map before it is settled, since settling may run code that
        // changes pending_ and makes found invalid.
        wendl::Completer<Json> answer = std::move(found->second);
        pending_.erase(found);
        if (const Json *error = wendl::json::field(value, "error")) {
            answer.fail(BlePluginError(textOf(*error, "code"), textOf(*error, "message")));
        } else {
            // An answer without a result completes with null, which is enough for operations that
            // return nothing.
            answer.complete(value.value("result", Json()));
        }
        return;
    }
    const QString event = textOf(value, "event");
    if (event == QLatin1String("adapterStateChanged")) {
        // Enum values travel as plain numbers, so both ends must give the enumerators the same
        // values.
        Q_EMIT adapterStateChanged(BleAdapterState(number(value, "state")));
    } else if (event == QLatin1String("scanResult")) {
        Q_EMIT scanResult(
            BleScanResult{textOf(value, "device"), listOf(value.value("services", Json())), number(value, "rssi")});
    } else if (event == QLatin1String("connectionChanged")) {
        Q_EMIT connectionChanged(textOf(value, "device"), flag(value, "connected"));
    } else if (event == QLatin1String("characteristicValue")) {
        Q_EMIT characteristicValue(textOf(value, "device"), textOf(value, "service"), textOf(value, "characteristic"),
                                   bytesOf(value, "value"));
    } else if (event == QLatin1String("subscriptionChanged")) {
        Q_EMIT subscriptionChanged(textOf(value, "device"), textOf(value, "characteristic"),
                                   flag(value, "subscribed"));
    } else if (event == QLatin1String("peripheralConnectionChanged")) {
        Q_EMIT peripheralConnectionChanged(textOf(value, "device"), flag(value, "connected"));
    } else if (event == QLatin1String("advertisingStateChanged")) {
        Q_EMIT advertisingStateChanged(BleAdvertisingState(number(value, "state")));
    } else if (event == QLatin1String("write") && writeHandler_) {
        // Reached only while a handler is set; a write that arrives without one is dropped.
        // Nothing goes back over the socket from here.
        writeHandler_(BleWriteRequest{textOf(value, "device"), textOf(value, "characteristic"),
                                      number(value, "offset"), bytesOf(value, "value")});
    }
}

QCoro::Task<bool> SocketBlePlugin::requestPermissions()
{
    const Json result = co_await call("requestPermissions", Json::object());
    // Only a JSON true grants the permission; null or any other type counts as a refusal.
    co_return result.is_boolean() && result.get<bool>();
}

void SocketBlePlugin::configure(BlePluginSettings settings)
{
    // Sent without an id, so no answer is awaited. While the socket is down the settings are
    // dropped, not kept for later.
    if (connected()) {
        send(Json{{"call", "configure"},
                  {"args",
                   {{"centralQueuePerDevice", settings.centralQueuePerDevice},
                    {"peripheralQueueGlobal", settings.peripheralQueueGlobal},
                    {"peripheralTimeout", std::int64_t(settings.peripheralTimeout.count())}}}});
    }
}

QString SocketBlePlugin::canonicalDeviceId(const QString &device) const
{
    // The host's radios spell addresses as FakeBlePlugin does: upper case with colons.
    QString digits;
    // Separators are dropped first, so aa-bb-cc-dd-ee-ff and aabbccddeeff both become
    // AA:BB:CC:DD:EE:FF.
    for (const QChar c : device) {
        if (c.isLetterOrNumber()) {
            digits.append(c.toUpper());
        }
    }
    // Anything that does not leave twelve letters or digits is not treated as an address: it keeps
    // its separators and is only upper-cased, so dev-1 becomes DEV-1.
    if (digits.size() != 12) {
        return device.toUpper();
    }
    QStringList pairs;
    for (int i = 0; i < 12; i += 2) {
        pairs.append(digits.mid(i, 2));
    }
    return pairs.join(QLatin1Char(':'));
}

QCoro::Task<BleAdapterState> SocketBlePlugin::adapterState()
{
    const Json result = co_await call("adapterState", Json::object());
    // An answer that is not an integer reads as the state other; an integer is cast without a
    // range check.
    co_return BleAdapterState(result.is_number_integer() ? result.get<int>() : int(BleAdapterState::other));
}

QCoro::Task<> SocketBlePlugin::startScan(QStringList services, BleScanMode mode)
{
    // The result is ignored, but the wait still matters: an error answer from the host is thrown
    // from here, as in the other operations that return nothing.
    co_await call("startScan", Json{{"services", list(services)}, {"mode", int(mode)}});
}

QCoro::Task<> SocketBlePlugin::stopScan()
{
    co_await call("stopScan", Json::object());
}

QCoro::Task<> SocketBlePlugin::connectDevice(QString device)
{
    co_await call("connectDevice", Json{{"device", text(device)}});
}

QCoro::Task<std::vector<BleServiceInfo>> SocketBlePlugin::discoverServices(QString device)
{
    const Json result = co_await call("discoverServices", Json{{"device", text(device)}});
    std::vector<BleServiceInfo> out;
    // An answer that is not an array gives an empty list, so a caller cannot tell it from a device
    // without services.
    if (result.is_array()) {
        for (const Json &service : result) {
            out.push_back(serviceInfoOf(service));
        }
    }
    co_return out;
}

QCoro::Task<std::optional<int>> SocketBlePlugin::requestMtu(QString device, int mtu)
{
    co_return optionalIntOf(co_await call("requestMtu", Json{{"device", text(device)}, {"mtu", mtu}}));
}

QCoro::Task<> SocketBlePlugin::setNotify(QString device, QString service, QString characteristic, bool enabled)
{
    co_await call("setNotify", Json{{"device", text(device)},
                                    {"service", text(service)},
                                    {"characteristic", text(characteristic)},
                                    {"enabled", enabled}});
}

QCoro::Task<bool> SocketBlePlugin::isConnected(QString device)
{
    const Json result = co_await call("isConnected", Json{{"device", text(device)}});
    co_return result.is_boolean() && result.get<bool>();
}

QCoro::Task<> SocketBlePlugin::disconnectDevice(QString device)
{
    co_await call("disconnectDevice", Json{{"device", text(device)}});
}

QCoro::Task<> SocketBlePlugin::writeWithoutResponse(QString device, QString service, QString characteristic,
                                                    QByteArray value)
{
    // The value goes through hex because JSON text cannot carry arbitrary bytes. Despite the name,
    // this waits for the host to answer the request.
    co_await call("writeWithoutResponse", Json{{"device", text(device)},
                                               {"service", text(service)},
                                               {"characteristic", text(characteristic)},
                                               {"value", hex(value)}});
}

QCoro::Task<BlePeripheralCapabilities> SocketBlePlugin::peripheralCapabilities()
{
    const Json result = co_await call("peripheralCapabilities", Json::object());
    co_return BlePeripheralCapabilities{flag(result, "peripheral"), flag(result, "targetedNotify")};
}

QCoro::Task<BleAdapterState> SocketBlePlugin::peripheralAdapterState()
{
    const Json result = co_await call("peripheralAdapterState", Json::object());
    co_return BleAdapterState(result.is_number_integer() ? result.get<int>() : int(BleAdapterState::other));
}

QCoro::Task<std::vector<BleGattService>> SocketBlePlugin::publishedServices()
{
    const Json result = co_await call("publishedServices", Json::object());
    std::vector<BleGattService> out;
    if (result.is_array()) {
        for (const Json &service : result) {
            out.push_back(gattServiceOf(service));
        }
    }
    co_return out;
}

QCoro::Task<> SocketBlePlugin::addService(BleGattService service)
{
    co_await call("addService", Json{{"service", gattService(service)}});
}

QCoro::Task<> SocketBlePlugin::removeService(QString service)
{
    co_await call("removeService", Json{{"service", text(service)}});
}

QCoro::Task<> SocketBlePlugin::startAdvertising(QStringList services)
{
    co_await call("startAdvertising", Json{{"services", list(services)}});
}

QCoro::Task<> SocketBlePlugin::stopAdvertising()
{
    co_await call("stopAdvertising", Json::object());
}

QCoro::Task<QStringList> SocketBlePlugin::subscribedCentrals(QString characteristic)
{
    co_return listOf(co_await call("subscribedCentrals", Json{{"characteristic", text(characteristic)}}));
}

QCoro::Task<> SocketBlePlugin::notify(QString characteristic, std::optional<QString> device, QByteArray value)
{
    co_await call("notify", Json{{"characteristic", text(characteristic)},
                                 {"device", device ? text(*device) : Json()},
                                 {"value", hex(value)}});
}

QCoro::Task<std::optional<int>> SocketBlePlugin::maximumNotificationLength(QString device)
{
    co_return optionalIntOf(co_await call("maximumNotificationLength", Json{{"device", text(device)}}));
}

void SocketBlePlugin::setWriteRequestHandler(WriteHandler handler)
{
    // Stored before the host is told, so a write that follows finds it. An empty handler sends on
    // as false, and take drops any write that still arrives.
    writeHandler_ = std::move(handler);
    if (connected()) {
        send(Json{{"call", "setWriteHandler"}, {"args", {{"on", bool(writeHandler_)}}}});
    }
}

std::unique_ptr<BlePlugin> sharedAirRadioFromEnvironment()
{
    const QString path = qEnvironmentVariable("WENDL_BLE_AIR_SOCKET");
    // An unset variable and an empty one both mean no shared radio. Any other path gives a plug-in
    // even if nothing listens there, after the constructor's wait.
    if (path.isEmpty()) {
        return nullptr;
    }
    return std::make_unique<SocketBlePlugin>(path);
}

} // namespace wendloper::platform

#else

namespace wendloper::platform {

// Keeps the factory available in builds without the shared radio, so callers need no condition of
// their own; the environment is not read.
std::unique_ptr<BlePlugin> sharedAirRadioFromEnvironment()
{
    return nullptr;
}

} // namespace wendloper::platform

#endif

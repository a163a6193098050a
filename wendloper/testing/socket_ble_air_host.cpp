/*
 * Listens on a local socket and gives each program that connects a fake radio of its own on one
 * shared air. A session pairs the socket with the radio: the radio's signals go out as event
 * lines, and lines read from the socket become calls run by answer(), which replies under the
 * request's id. Calls run side by side, so replies may come in another order than their requests.
 * The session list and the calls in progress share ownership of a session, and its radio goes when
 * the last of them lets go.
 */
#include "testing/socket_ble_air_host.h"

#include "platform/socket_ble_wire.h"
#include "testing/fake_ble_plugin.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

namespace wendloper::platform {

using namespace ble_wire;

// Shared ownership lets a call that is still waiting on its radio outlive the connection. The
// socket belongs to the host as its QObject parent, so it is only watched here and reads as null
// once deleted.
struct SocketBleAirHost::Session {
    QPointer<QLocalSocket> socket;
    // Declared after the socket, so it is destroyed first, and a signal sent while the radio is
    // torn down still finds a valid socket pointer.
    std::unique_ptr<FakeBlePlugin> radio;

    void send(const Json &value) const
    {
        // A call may finish after its socket is gone; its line is then dropped.
        if (socket) {
            socket->write(line(value));
            socket->flush();
        }
    }
};

SocketBleAirHost::SocketBleAirHost(FakeBleAir &air, QString path, QString prefix)
    : air_(air), prefix_(std::move(prefix))
{
    server_ = new QLocalServer(this);
    // Takes effect only when set before listen(): it limits access to the socket to the user
    // running this process.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left behind by a process that crashed would make listen() fail, so it is
    // removed first.
    QLocalServer::removeServer(path);
    if (server_->listen(path)) {
        connect(server_, &QLocalServer::newConnection, this, &SocketBleAirHost::accept);
    }
}

SocketBleAirHost::~SocketBleAirHost()
{
    // The sockets' signals are cut before the sessions are cleared, so a disconnect reported
    // during teardown cannot run the handler that erases from the same list.
    for (const std::shared_ptr<Session> &session : sessions_) {
        if (session->socket) {
            session->socket->disconnect(this);
        }
    }
    sessions_.clear();
}

bool SocketBleAirHost::listening() const
{
    return server_->isListening();
}

std::vector<FakeBlePlugin *> SocketBleAirHost::radios() const
{
    // The pointers are borrowed: each is valid only as long as its session, so a caller must not
    // keep one past that program's disconnect.
    std::vector<FakeBlePlugin *> out;
    for (const std::shared_ptr<Session> &session : sessions_) {
        out.push_back(session->radio.get());
    }
    return out;
}

void SocketBleAirHost::accept()
{
    while (QLocalSocket *socket = server_->nextPendingConnection()) {
        // A pending socket starts as the server's child; from here the host owns it.
        socket->setParent(this);
        auto session = std::make_shared<Session>();
        session->socket = socket;
        // Counts up and never down, so an address is not reused: a program that leaves and
        // connects again gets the next number. With the default prefix the third connection is
        // AA:BB:CC:00:01:03. Two digits is a minimum width, so the hundredth ends in 100.
        ++connections_;
        session->radio = std::make_unique<FakeBlePlugin>(air_, prefix_ + QStringLiteral("%1").arg(connections_, 2, 10,
                                                                                                    QLatin1Char('0')));
        FakeBlePlugin *radio = session->radio.get();
        // The signal handlers below hold a plain pointer because the session owns the radio that
        // calls them. A shared pointer there would make the session own itself through its radio,
        // and neither would be freed.
        Session *raw = session.get();
        // States cross the socket as their enum numbers, so both ends must be built with the same
        // enumerator values.
        connect(radio, &BlePlugin::adapterStateChanged, this,
                [raw](BleAdapterState state) { raw->send(Json{{"event", "adapterStateChanged"}, {"state", int(state)}}); });
        connect(radio, &BlePlugin::scanResult, this, [raw](const BleScanResult &r) {
            raw->send(Json{{"event", "scanResult"}, {"device", text(r.device)}, {"services", list(r.services)}, {"rssi", r.rssi}});
        });
        connect(radio, &BlePlugin::connectionChanged, this, [raw](const QString &device, bool connected) {
            raw->send(Json{{"event", "connectionChanged"}, {"device", text(device)}, {"connected", connected}});
        });
        connect(radio, &BlePlugin::characteristicValue, this,
                [raw](const QString &device, const QString &service, const QString &c, const QByteArray &value) {
                    raw->send(Json{{"event", "characteristicValue"},
                                   {"device", text(device)},
                                   {"service", text(service)},
                                   {"characteristic", text(c)},
                                   {"value", hex(value)}});
                });
        connect(radio, &BlePlugin::subscriptionChanged, this, [raw](const QString &device, const QString &c, bool on) {
            raw->send(Json{{"event", "subscriptionChanged"}, {"device", text(device)}, {"characteristic", text(c)},
                           {"subscribed", on}});
        });
        connect(radio, &BlePlugin::peripheralConnectionChanged, this, [raw](const QString &device, bool connected) {
            raw->send(Json{{"event", "peripheralConnectionChanged"}, {"device", text(device)}, {"connected", connected}});
        });
        connect(radio, &BlePlugin::advertisingStateChanged, this, [raw](BleAdvertisingState state) {
            raw->send(Json{{"event", "advertisingStateChanged"}, {"state", int(state)}});
        });
        // Held weakly because the socket can outlive the session. A shared pointer captured here
        // would keep the radio on the air after the session has left the list.
        connect(socket, &QLocalSocket::readyRead, this, [this, weak = std::weak_ptr<Session>(session)] {
            const std::shared_ptr<Session> held = weak.lock();
            if (!held || !held->socket) {
                return;
            }
            // One readyRead can bring several lines or part of one. Whole lines are taken in a
            // loop, and an unfinished one stays in the socket's buffer until its newline arrives.
            while (held->socket->canReadLine()) {
                const QByteArray read = held->socket->readLine().trimmed();
                if (read.isEmpty()) {
                    continue;
                }
                Json request;
                try {
                    request = wendl::json::parse(read);
                } catch (const wendl::FormatError &) {
                    // A line that does not parse yields no id to answer, so it is dropped and
                    // reading goes on with the next.
                    continue;
                }
                // Not awaited, so a slow call does not hold up the lines behind it. Passing the
                // shared pointer keeps the session alive until the call ends.
                wendl::runDetached(answer(held, std::move(request)), QStringLiteral("Shared radio call"));
            }
        });
        // A program that goes takes its radio off the air.
        connect(socket, &QLocalSocket::disconnected, this, [this, raw] {
            // The pointer serves only to find the entry. Erasing it drops the list's share, which
            // destroys the radio unless a call still holds the session. The loop must stop there,
            // as the erase invalidates the iterator.
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
                if (it->get() == raw) {
                    sessions_.erase(it);
                    break;
                }
            }
        });
        sessions_.push_back(std::move(session));
    }
}

// Runs one request by name and sends at most one line back. The session is taken by value so that
// the radio reference stays valid across each co_await. A request without an id is still carried
// out, but neither its result nor its error is reported.
QCoro::Task<> SocketBleAirHost::answer(std::shared_ptr<Session> session, Json request)
{
    FakeBlePlugin &radio = *session->radio;
    const QString name = textOf(request, "call");
    const Json args = request.value("args", Json::object());
    const std::optional<std::int64_t> id = wendl::json::intField(request, "id");
    // Stays null for calls that return nothing: a stopScan with id 5 is answered
    // {"id":5,"result":null}.
    Json result;
    try {
        if (name == QLatin1String("configure")) {
            radio.configure(BlePluginSettings{flag(args, "centralQueuePerDevice"), flag(args, "peripheralQueueGlobal"),
                                              wendl::Micros(wendl::json::intField(args, "peripheralTimeout").value_or(0))});
        } else if (name == QLatin1String("setWriteHandler")) {
            // Left empty unless "on" is set, so turning the handler off passes an empty function
            // to the radio.
            BlePlugin::WriteHandler handler;
            if (flag(args, "on")) {
                // The handler is given to the radio that the session owns, so it holds the session
                // weakly to avoid a cycle. It returns a default answer at once: the program is
                // told of the write as an event and has no say in the reply.
                handler = [weak = std::weak_ptr<Session>(session)](const BleWriteRequest &w) {
                    if (const std::shared_ptr<Session> held = weak.lock()) {
                        held->send(Json{{"event", "write"},
                                        {"device", text(w.device)},
                                        {"characteristic", text(w.characteristic)},
                                        {"offset", w.offset},
                                        {"value", hex(w.value)}});
                    }
                    return BleWriteAnswer{};
                };
            }
            radio.setWriteRequestHandler(std::move(handler));
        } else if (name == QLatin1String("requestPermissions")) {
            result = co_await radio.requestPermissions();
        } else if (name == QLatin1String("adapterState")) {
            result = int(co_await radio.adapterState());
        } else if (name == QLatin1String("startScan")) {
            co_await radio.startScan(listOf(args.value("services", Json())), BleScanMode(number(args, "mode")));
        } else if (name == QLatin1String("stopScan")) {
            co_await radio.stopScan();
        } else if (name == QLatin1String("connectDevice")) {
            co_await radio.connectDevice(textOf(args, "device"));
        } else if (name == QLatin1String("discoverServices")) {
            result = Json::array();
            for (const BleServiceInfo &service : co_await radio.discoverServices(textOf(args, "device"))) {
                result.push_back(serviceInfo(service));
            }
        } else if (name == QLatin1String("requestMtu")) {
            result = optionalInt(co_await radio.requestMtu(textOf(args, "device"), number(args, "mtu")));
        } else if (name == QLatin1String("setNotify")) {
            co_await radio.setNotify(textOf(args, "device"), textOf(args, "service"), textOf(args, "characteristic"),
                                     flag(args, "enabled"));
        } else if (name == QLatin1String("isConnected")) {
            result = co_await radio.isConnected(textOf(args, "device"));
        } else if (name == QLatin1String("disconnectDevice")) {
            co_await radio.disconnectDevice(textOf(args, "device"));
        } else if (name == QLatin1String("writeWithoutResponse")) {
            co_await radio.writeWithoutResponse(textOf(args, "device"), textOf(args, "service"),
                                                textOf(args, "characteristic"), bytesOf(args, "value"));
        } else if (name == QLatin1String("peripheralCapabilities")) {
            const BlePeripheralCapabilities capabilities = co_await radio.peripheralCapabilities();
            result = Json{{"peripheral", capabilities.peripheral}, {"targetedNotify", capabilities.targetedNotify}};
        } else if (name == QLatin1String("peripheralAdapterState")) {
            result = int(co_await radio.peripheralAdapterState());
        } else if (name == QLatin1String("publishedServices")) {
            result = Json::array();
            for (const BleGattService &service : co_await radio.publishedServices()) {
                result.push_back(gattService(service));
            }
        } else if (name == QLatin1String("addService")) {
            co_await radio.addService(gattServiceOf(args.value("service", Json::object())));
        } else if (name == QLatin1String("removeService")) {
            co_await radio.removeService(textOf(args, "service"));
        } else if (name == QLatin1String("startAdvertising")) {
            co_await radio.startAdvertising(listOf(args.value("services", Json())));
        } else if (name == QLatin1String("stopAdvertising")) {
            co_await radio.stopAdvertising();
        } else if (name == QLatin1String("subscribedCentrals")) {
            result = list(co_await radio.subscribedCentrals(textOf(args, "characteristic")));
        } else if (name == QLatin1String("notify")) {
            const Json *device = wendl::json::field(args, "device");
            // A device that is absent, null or not a string is passed on as no device, which keeps
            // it distinct from a device given by name.
            co_await radio.notify(textOf(args, "characteristic"),
                                  device && device->is_string() ? std::optional<QString>(wendl::json::toQString(*device))
                                                                : std::nullopt,
                                  bytesOf(args, "value"));
        } else if (name == QLatin1String("maximumNotificationLength")) {
            result = optionalInt(co_await radio.maximumNotificationLength(textOf(args, "device")));
        } else {
            // Thrown inside the try so that it leaves through the handler below like a radio's own
            // error. A call named foo with id 7 gets the code unknown-call and the message
            // "Unknown call foo" under id 7.
            throw BlePluginError(QStringLiteral("unknown-call"), QStringLiteral("Unknown call ") + name);
        }
    } catch (const BlePluginError &error) {
        if (id) {
            session->send(Json{{"id", *id}, {"error", {{"code", text(error.code())}, {"message", text(error.message())}}}});
        }
        co_return;
    } catch (const wendl::WendlError &error) {
        if (id) {
            session->send(Json{{"id", *id},
                               {"error", {{"code", text(QString::fromLatin1(error.typeName()))},
                                          {"message", text(error.message())}}}});
        }
        co_return;
    }
    if (id) {
        session->send(Json{{"id", *id}, {"result", result}});
    }
}

} // namespace wendloper::platform

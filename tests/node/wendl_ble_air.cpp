// A Bluetooth LE air on real time shared by the programs of a road, with one Bitchat peer on it.
//
//   wendl_ble_air SOCKET
//
// Each program started with WENDL_BLE_AIR_SOCKET=SOCKET gets its own radio on the air. The peer
// publishes and advertises the Bitchat service and characteristic and records each value written
// to it; the road drives it with JSON lines on stdin, one answer a line on stdout:
//   {"notify": hex}     -> {"ok": true}: notifies every subscribed central of the value
//   {"writes": n}       -> {"writes": [hex, ...]}: the values written to the peer, from the n-th on
//   {"centrals": true}  -> {"centrals": [address, ...]}: the centrals subscribed to the peer
// The first line is {"ready": true} once the socket is listened on; stdin's end ends the host.
#include "testing/fake_ble_air.h"
#include "testing/fake_ble_plugin.h"
#include "testing/socket_ble_air_host.h"

#include "core/async.h"
#include "core/json.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

using namespace wendloper::platform;
using wendl::Json;

namespace {

const QString kService = QStringLiteral("f47b5e2d-4a9e-4c5a-9b3f-8e1d2c3a4b5c");
const QString kCharacteristic = QStringLiteral("a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5d");

void answer(const Json &value)
{
    std::cout << wendl::json::write(value).toStdString() << std::endl;
}

QCoro::Task<> publish(FakeBlePlugin &peer)
{
    co_await peer.addService(BleGattService{kService, true, {BleGattCharacteristic{kCharacteristic, true, true, true, true}}});
    co_await peer.startAdvertising({kService});
}

QCoro::Task<> notifyAll(FakeBlePlugin &peer, QByteArray value)
{
    try {
        co_await peer.notify(kCharacteristic, std::nullopt, std::move(value));
        answer(Json{{"ok", true}});
    } catch (const wendl::WendlError &error) {
        answer(Json{{"error", error.message().toStdString()}});
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::cerr << "usage: wendl_ble_air SOCKET" << std::endl;
        return 2;
    }
    wendl::ManualTimeSource time;
    FakeBleAir air{time, 1};
    SocketBleAirHost host(air, QString::fromLocal8Bit(argv[1]));
    if (!host.listening()) {
        std::cerr << "wendl_ble_air: cannot listen on " << argv[1] << std::endl;
        return 1;
    }
    FakeBlePlugin peer(air, QStringLiteral("11:00:00:00:00:0E"));
    peer.maxMtu = 517;

    // What the peer sees of its centrals goes to standard error, for the road's failure report.
    QElapsedTimer since;
    since.start();
    const auto trail = [&](const QString &what) {
        std::cerr << "wendl_ble_air: " << since.elapsed() / 1000.0 << " s: " << what.toStdString() << std::endl;
    };
    const auto state = [](bool on, const char *yes, const char *no) { return QString::fromLatin1(on ? yes : no); };
    QObject::connect(&peer, &BlePlugin::peripheralConnectionChanged, [&](const QString &central, bool connected) {
        trail(QStringLiteral("central %1 %2").arg(central, state(connected, "connected", "disconnected")));
    });
    QObject::connect(&peer, &BlePlugin::subscriptionChanged, [&](const QString &central, const QString &, bool on) {
        trail(QStringLiteral("central %1 %2").arg(central, state(on, "subscribed", "unsubscribed")));
    });
    QObject::connect(&peer, &BlePlugin::advertisingStateChanged, [&](BleAdvertisingState advertising) {
        trail(QStringLiteral("advertising state %1").arg(int(advertising)));
    });

    std::vector<QByteArray> written;
    peer.setWriteRequestHandler([&](const BleWriteRequest &request) {
        if (request.characteristic.compare(kCharacteristic, Qt::CaseInsensitive) == 0) {
            if (written.empty()) {
                trail(QStringLiteral("first value written by %1").arg(request.device));
            }
            written.push_back(request.value);
        }
        return BleWriteAnswer{};
    });
    wendl::runDetached(publish(peer), QStringLiteral("Bitchat peer"));

    // The air's clock follows real time.
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 moved = 0;
    QTimer clock;
    QObject::connect(&clock, &QTimer::timeout, [&] {
        const qint64 now = elapsed.nsecsElapsed() / 1000;
        time.advance(wendl::Micros(now - moved));
        moved = now;
    });
    clock.start(5);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t read = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (read <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, std::size_t(read));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.find_first_not_of(" \r\t") == std::string::npos) {
                continue;
            }
            Json request;
            try {
                request = wendl::json::parse(QByteArray::fromStdString(line));
            } catch (const wendl::FormatError &) {
                answer(Json{{"error", "not JSON"}});
                continue;
            }
            if (const std::optional<QString> value = wendl::json::textField(request, "notify")) {
                wendl::runDetached(notifyAll(peer, QByteArray::fromHex(value->toLatin1())),
                                   QStringLiteral("Bitchat peer notify"));
            } else if (const std::optional<std::int64_t> from = wendl::json::intField(request, "writes")) {
                Json out = Json::array();
                for (std::size_t i = std::size_t(std::max<std::int64_t>(*from, 0)); i < written.size(); ++i) {
                    out.push_back(written[i].toHex().toStdString());
                }
                answer(Json{{"writes", out}});
            } else if (request.contains("centrals")) {
                Json out = Json::array();
                for (const QString &central : peer.connectedCentrals()) {
                    out.push_back(central.toStdString());
                }
                answer(Json{{"centrals", out}});
            } else {
                answer(Json{{"error", "unknown request"}});
            }
        }
    });
    answer(Json{{"ready", true}});
    return app.exec();
}

#pragma once

// The host of a Bluetooth LE air shared between processes: one FakeBlePlugin on a FakeBleAir for
// every program connected to its Unix socket, each call and signal a line of
// platform/socket_ble_wire.h.

#include "testing/fake_ble_air.h"

#include "core/json.h"

#include <QObject>

#include <memory>
#include <vector>

class QLocalServer;

namespace wendloper::platform {

class FakeBlePlugin;

// Serves one FakeBlePlugin on `air` to each program connected at `path`, at the addresses
// "<prefix>01", "<prefix>02", ... in the order they connect.
class SocketBleAirHost : public QObject {
    Q_OBJECT

public:
    SocketBleAirHost(FakeBleAir &air, QString path, QString prefix = QStringLiteral("AA:BB:CC:00:01:"));
    ~SocketBleAirHost() override;

    // False when the socket could not be listened on.
    bool listening() const;
    // The radios of the connected programs, by address.
    std::vector<FakeBlePlugin *> radios() const;

private:
    struct Session;
    void accept();
    QCoro::Task<> answer(std::shared_ptr<Session> session, wendl::Json request);

    FakeBleAir &air_;
    QString prefix_;
    QLocalServer *server_ = nullptr;
    int connections_ = 0;
    std::vector<std::shared_ptr<Session>> sessions_;
};

} // namespace wendloper::platform

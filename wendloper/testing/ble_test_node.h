#pragma once

// One Bluetooth LE mesh node for tests: a FakeBlePlugin on a FakeBleAir, the real backend on it and
// the transport over a given router (a recording double or a real router through its adapter),
// with recorders for the errors, changes and packets the transport reports.

#include "testing/fake_ble_air.h"
#include "testing/fake_ble_plugin.h"
#include "transport/ble/ble_mesh_router.h"
#include "transport/ble/ble_mesh_transport.h"
#include "transport/ble/universal_ble_backend.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace wendloper {

class BleTestNode {
public:
    // The router and the air must outlive the node.
    BleTestNode(platform::FakeBleAir &air, QString address, BleMeshRouter &router,
                wendl::FindingSignalFilterFactory filters = {});
    ~BleTestNode();
    BleTestNode(const BleTestNode &) = delete;
    BleTestNode &operator=(const BleTestNode &) = delete;

    const QString &address() const { return plugin.address(); }
    BleMeshTransport &operator*() { return *transport; }
    BleMeshTransport *operator->() { return transport.get(); }

    platform::FakeBlePlugin plugin;
    BleMeshRouter &router;
    std::unique_ptr<BleMeshTransport> transport;

    // Recorders.
    QStringList errors;
    int changes = 0;
    qsizetype bytesSent = 0;
    qsizetype bytesReceived = 0;
};

} // namespace wendloper

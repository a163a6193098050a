#pragma once

// What the Bitchat pages need of the transport: its Bluetooth status and the way to start it.

#include "transport/ble/ble_mesh_transport.h"

#include <QCoro/QCoroTask>
#include <QProperty>

namespace wendloper {

class BitchatPagesTransport {
public:
    virtual ~BitchatPagesTransport() = default;
    virtual QBindable<BleStatus> bindableBleStatus() = 0;
    virtual QCoro::Task<> startBluetooth() = 0;
};

} // namespace wendloper

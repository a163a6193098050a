/*
 * Maps the radio calls of a discovery generation onto the transport's backend, choosing connect or
 * accept by the link's role.
 */
#include "transport/bitchat/ble_bitchat_generation_air.h"

#include "transport/ble/ble_mesh_transport.h"
#include "transport/ble/universal_ble_backend.h"

namespace wendloper {

BitchatLinkPtr BleBitchatGenerationAir::reserveLink(std::function<bool()> guard, QString device, BleRole role)
{
    UniversalBleBackend *backend = &transport_.backend();
    // The operations capture the backend rather than this adapter, so a link may outlive the
    // adapter but not the transport. Disconnecting takes no guard: a link can still be closed once
    // its generation has stopped being current.
    BleBitchatLink::Operation disconnect = [backend, device, role] { return backend->disconnectBitchat(device, role); };
    BleBitchatLink::Operation open;
    if (role == BleRole::central) {
        open = [backend, device, guard] { return backend->connectBitchat(device, guard); };
    } else {
        open = [backend, device, guard] { return backend->acceptBitchat(device, guard); };
    }
    return transport_.reserveBitchatLink(guard, device, std::move(disconnect), std::move(open), role);
}

QCoro::Task<int> BleBitchatGenerationAir::packetLength(QString device, BleRole role)
{
    return transport_.backend().maximumBitchatPacketLength(std::move(device), role);
}

QCoro::Task<> BleBitchatGenerationAir::send(QString device, BleRole role, QByteArray bytes)
{
    return transport_.backend().sendBitchat(std::move(device), role, std::move(bytes));
}

} // namespace wendloper

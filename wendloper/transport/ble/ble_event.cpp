/*
 * Builds the text keys of a radio event; the role prefix keeps two links with the same device id
 * apart.
 */
#include "transport/ble/ble_event.h"

#include "transport/wire/endpoint_id.h"

namespace wendloper {

QString BleEvent::physicalKey() const
{
    return (role == BleRole::central ? QStringLiteral("c:") : QStringLiteral("p:")) + device;
}

QString BleEvent::key() const
{
    return protocol == BleProtocol::wendl ? physicalKey() : EndpointId(EndpointKind::bitchat, physicalKey()).text();
}

} // namespace wendloper

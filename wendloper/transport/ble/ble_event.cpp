#include "transport/ble/ble_event.h"

namespace wendloper {

QString BleEvent::physicalKey() const
{
    return (role == BleRole::central ? QStringLiteral("c:") : QStringLiteral("p:")) + device;
}

QString BleEvent::key() const
{
    return protocol == BleProtocol::wendl ? physicalKey() : QStringLiteral("bitchat:") + physicalKey();
}

} // namespace wendloper

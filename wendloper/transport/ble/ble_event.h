#pragma once

#include "core/timestamp.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace wendloper {

// Which protocol owns a link or an address on the shared radio.
enum class BleProtocol { wendl, bitchat };

// central: this node connected to the device; peripheral: the device connected to this node.
enum class BleRole { central, peripheral };

enum class BleAvailability { ready, off, denied, unsupported };

enum class BleEventType { discovered, ready, disconnected, data, availability };

// One thing that happened on the radio, as the backend reports it.
struct BleEvent {
    BleEventType type = BleEventType::availability;
    // Canonical device id; empty for availability events.
    QString device;
    BleRole role = BleRole::central;
    BleProtocol protocol = BleProtocol::wendl;
    // The packet of a data event.
    std::optional<QByteArray> value;
    std::optional<BleAvailability> availability;
    // Of a discovery.
    std::optional<int> rssi;
    std::optional<wendl::Timestamp> seenAt;
    QStringList services;

    // "c:" or "p:" by role, then the device id.
    QString physicalKey() const;
    // The physical key for the own protocol, "bitchat:" and the physical key for Bitchat.
    QString key() const;
};

// What the backend can do, read once by the transport.
struct BleCapabilities {
    bool central = true;
    bool peripheral = false;
    // When true, at most 5 scan starts in 30 s.
    bool limitedScans = false;
    // Every peripheral notification goes through one global queue of the plug-in.
    bool sharedPeripheralQueue = true;

    bool operator==(const BleCapabilities &) const = default;
};

} // namespace wendloper

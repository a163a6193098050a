#pragma once

// What the Bitchat discovery runtime reaches of the transport service: its state, radio, clock
// and Bitchat settings, the owner binding, and the public room's side of the transport. The
// transport service implements it.

#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/bitchat/discovery_generation_ports.h"

#include "core/time_source.h"
#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QLocale>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppServices;
class BitchatAccountTransport;
class BitchatRoomTransport;
class BitchatSosCopyLease;
class BitchatTunnelOwner;
class BleMeshTransport;

class BitchatRuntimePort {
public:
    virtual ~BitchatRuntimePort() = default;

    virtual bool isClosed() const = 0;
    // The registry's transport service is this one.
    virtual bool isTransportOf(const AppServices &services) const = 0;
    virtual const BitchatAccountTransport &account() const = 0;
    virtual BitchatRoomTransport &room() = 0;
    // None on a device without Bluetooth LE.
    virtual BleMeshTransport *ble() const = 0;
    virtual wendl::Timestamp now() const = 0;
    // The clock that runs the service's timers.
    virtual wendl::TimeSource &timeSource() const = 0;
    // The language the mounted screens show (`AppUi::locale`); none while no screen is mounted.
    virtual std::optional<QLocale> displayLocale() const = 0;
    virtual std::int64_t discoveryGeneration() const = 0;
    virtual wendl::Micros announcementInterval() const = 0;
    virtual bool relayAllowed() const = 0;
    // The transport's relay token (`TransportService::bitchatRelayEpoch`).
    virtual std::shared_ptr<const void> relayEpoch() const = 0;
    virtual std::optional<BitchatAnnouncementLoan> borrowAnnouncement(const std::shared_ptr<BitchatTunnelOwner> &owner,
                                                                       const QByteArray &ownKey,
                                                                       const std::optional<QString> &lastContact) = 0;
    // StateError "Original Bitchat owner unavailable". `tunnelContact` lends the private tunnel's
    // writer for a contact.
    virtual void bind(std::shared_ptr<BitchatTunnelOwner> owner, std::function<QCoro::Task<>()> close,
                      std::function<void()> maintenance, std::function<QSet<QString>()> publicIngress,
                      std::function<std::optional<BitchatTunnelWriter>(const QString &peerId)> tunnelContact,
                      std::function<wendl::MeshRouterDeps::PublicTunnelEgress()> publicEgress = {}) = 0;
    // The private tunnel's side of the transport; receiving is true when the packet opened for
    // this node.
    virtual std::optional<BitchatTunnelContact> recognizeTunnelContact(const std::shared_ptr<BitchatTunnelOwner> &owner,
                                                                       const QByteArray &key, const QByteArray &tag) = 0;
    virtual QCoro::Task<bool> receivePrivateTunnel(std::shared_ptr<BitchatTunnelOwner> owner, QByteArray frame,
                                                   BitchatTunnelContact contact, std::function<bool()> current) = 0;
    // The public tunnel's side: a verified packet for the own mesh, dropped unless `owner` is the
    // bound owner and the transport open and not shutting down; and SOS copy leases.
    virtual QCoro::Task<> receivePublicTunnel(std::shared_ptr<BitchatTunnelOwner> owner, QString edge,
                                              std::shared_ptr<const wendl::MeshPublicTunnelPacket> packet) = 0;
    virtual std::shared_ptr<BitchatSosCopyLease> borrowSosCopy(const std::shared_ptr<BitchatTunnelOwner> &owner,
                                                               const wendl::AreaPost &post) = 0;
    virtual void release(const std::shared_ptr<BitchatTunnelOwner> &owner) = 0;
};

} // namespace wendloper

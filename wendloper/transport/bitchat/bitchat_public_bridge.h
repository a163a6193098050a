#pragma once

// The Bitchat public bridge: the gates under which the router takes public packets from the
// Bitchat edges, carries out the runtime's outside publications, and lends the runtime a copy of
// an SOS post. The router holds the rates and the packets; the bridge holds no state of its own.

#include "service/bitchat/bitchat_room_transport.h"
#include "transport/ports/transport_context.h"

#include "core/async.h"
#include "mesh/area/public_area.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class MeshPublicTunnelPacket;
} // namespace wendl

namespace wendloper {

class BitchatSosCopyLease;
class BitchatTunnel;
class BitchatTunnelOwner;

// What the bridge reads of the rest of the service.
class BitchatPublicBridgePort {
public:
    virtual ~BitchatPublicBridgePort() = default;

    virtual bool disposing() const = 0;
    virtual bool shuttingDown() const = 0;
    virtual bool restrictedContacts() const = 0;
    // The id the area names an alias by: its contact's id when it is a contact's.
    virtual QString areaAuthorId(const QString &alias) const = 0;
    // The alias or its contact id is in the community's muted list.
    virtual bool authorMuted(const QString &alias, const QString &author) const = 0;
};

class BitchatPublicBridge final : public BitchatRoomTransport,
                                  public std::enable_shared_from_this<BitchatPublicBridge> {
public:
    BitchatPublicBridge(TransportContext context, BitchatPublicBridgePort &port, const BitchatTunnel &tunnel);
    BitchatPublicBridge(const BitchatPublicBridge &) = delete;
    BitchatPublicBridge &operator=(const BitchatPublicBridge &) = delete;

    // Open, not disposing, the mesh built, communication allowed and contacts unrestricted.
    bool open() const;
    // The public room's view of the account.
    bool usesDatabase(const DatabaseService &database) const override;
    std::optional<QString> signedInUserId() const override;
    // The router's outside rate while the bridge is open.
    bool claimBitchatPublicIngress(const QString &sourceId, bool counted, const QString &linkId) override;
    // Dropped unless `runtime` is the tunnel's bound owner and the transport open and not shutting
    // down.
    QCoro::Task<> receive(std::shared_ptr<BitchatTunnelOwner> runtime, QString linkId,
                          std::shared_ptr<const wendl::MeshPublicTunnelPacket> packet);
    // The router's outside publication while the bridge is open, the user discoverable and `live`
    // holds. StateError "External public publication retired" / "Public rate limit", or the
    // publication's own failure.
    QCoro::Task<> publish(std::function<bool()> live, std::function<QCoro::Task<>()> publication);
    template<typename T>
    QCoro::Task<T> publish(std::function<bool()> live, std::function<QCoro::Task<T>()> publication);
    wendl::Future<void> publishBitchatPublic(std::function<bool()> live,
                                             std::function<wendl::Future<void>()> work) override;
    // A copy of an SOS post for the bound owner while its author may be shown; none otherwise.
    std::shared_ptr<BitchatSosCopyLease> borrowSosCopy(const std::shared_ptr<BitchatTunnelOwner> &runtime,
                                                       const wendl::AreaPost &post);

private:
    bool sosAdmitted(const std::shared_ptr<BitchatTunnelOwner> &runtime, const wendl::AreaPost &post,
                     const QString &author, const QString &account) const;
    template<typename T>
    static QCoro::Task<> publishedInto(std::function<QCoro::Task<T>()> publication,
                                       std::shared_ptr<std::optional<T>> result);

    TransportContext context_;
    BitchatPublicBridgePort &port_;
    const BitchatTunnel &tunnel_;
};

template<typename T>
QCoro::Task<T> BitchatPublicBridge::publish(std::function<bool()> live, std::function<QCoro::Task<T>()> publication)
{
    auto result = std::make_shared<std::optional<T>>();
    std::function<QCoro::Task<>()> into = [publication, result]() { return publishedInto<T>(publication, result); };
    QCoro::Task<> published = publish(std::move(live), std::move(into));
    co_await std::move(published);
    T value = std::move(**result);
    co_return value;
}

template<typename T>
QCoro::Task<> BitchatPublicBridge::publishedInto(std::function<QCoro::Task<T>()> publication,
                                                 std::shared_ptr<std::optional<T>> result)
{
    QCoro::Task<T> running = publication();
    *result = co_await std::move(running);
}

} // namespace wendloper

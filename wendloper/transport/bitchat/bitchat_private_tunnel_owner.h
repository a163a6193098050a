#pragma once

// The private tunnel of one discovery generation for one attachment of the public room: it keeps a
// route for each contact whose recognition tag a Bitchat peer announced on one of the generation's
// links, captures type-17 frames (and fragments that may complete one) from a routed sender as they
// arrive, hands the ones that open to the transport, and lends the transport an egress that writes
// sealed frames to a routed peer.

#include "transport/bitchat/discovery_generation_ports.h"
#include "transport/ports/transport_feature_types.h"

#include "core/timestamp.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wendloper {

class DiscoveryGeneration;

// What the owner reaches of the transport service, on behalf of the runtime that owns the tunnel.
class BitchatPrivateTunnelHost {
public:
    virtual ~BitchatPrivateTunnelHost() = default;
    // The contact whose recognition tag `tag` is under the Noise static key `noiseKey`, if any.
    virtual std::optional<BitchatTunnelContact> recognize(const QByteArray &noiseKey, const QByteArray &tag) = 0;
    // One uncounted claim of the transport's public ingress.
    virtual bool claimIngress(const QString &sourceId, const QString &linkKey) = 0;
    // True when the transport took the frame's packet.
    virtual QCoro::Task<bool> receive(QByteArray frame, BitchatTunnelContact contact, std::function<bool()> current) = 0;
    // Milliseconds since the Unix epoch.
    virtual std::int64_t wallClockMs();
};

// One remembered route: the contact is reachable as this Bitchat peer on this link.
struct BitchatTunnelRoute {
    BitchatTunnelContact contact;
    // The peer id in lowercase hexadecimal.
    QString senderKey;
    QByteArray sender;
    BitchatLinkPtr link;
    wendl::Timestamp rememberedAt;
    std::uint64_t frameTimestampMs = 0;
};
using BitchatTunnelRoutePtr = std::shared_ptr<const BitchatTunnelRoute>;

class BitchatPrivateTunnelOwner;

// A frame's hold on its sender's route, taken when the frame arrived.
class BitchatPrivateTunnelCapture final : public BitchatPrivateTunnelArrival {
public:
    BitchatPrivateTunnelCapture(std::weak_ptr<BitchatPrivateTunnelOwner> owner, BitchatTunnelRoutePtr route,
                                BitchatLinkPtr link, wendl::Timestamp capturedAt, std::int64_t capturedWallMs);

    // Usable while its link is owned, its route valid and less than 120 s have passed.
    bool current();
    QCoro::Task<bool> receive(wendl::BitchatFrame frame) override;

    const BitchatTunnelRoutePtr &route() const { return route_; }

private:
    static bool _current(const std::weak_ptr<BitchatPrivateTunnelOwner> &owner, const BitchatTunnelRoutePtr &route,
                         const BitchatLinkPtr &link, wendl::Timestamp capturedAt);

    std::weak_ptr<BitchatPrivateTunnelOwner> owner_;
    BitchatTunnelRoutePtr route_;
    BitchatLinkPtr link_;
    wendl::Timestamp capturedAt_;
    std::int64_t capturedWallMs_;
};

class BitchatPrivateTunnelOwner final : public BitchatPrivateTunnel,
                                        public std::enable_shared_from_this<BitchatPrivateTunnelOwner> {
public:
    static constexpr std::size_t maxRoutes = 256;
    static constexpr wendl::Micros routeLifetime = std::chrono::seconds(300);
    static constexpr wendl::Micros arrivalLifetime = std::chrono::seconds(120);
    static constexpr int tunnelType = 17;
    static constexpr int fragmentType = 32;
    static constexpr qsizetype maxFrameBytes = 23'552;

    BitchatPrivateTunnelOwner(std::shared_ptr<DiscoveryGeneration> generation, BitchatGenerationRoomPtr room,
                              BitchatGenerationRadioPtr binding, std::shared_ptr<BitchatPrivateTunnelHost> host);

    bool current();
    void retire() override;
    void remember(const wendl::BitchatPublicEvent &event, const BitchatLinkPtr &link) override;
    BitchatPrivateArrivalPtr captureArrival(const wendl::BitchatFrame &frame, const BitchatLinkPtr &link) override;
    // A writer of sealed frames to the contact's routed peer; none without a valid route or an
    // owned link. Each call: StateError "Private tunnel route retired" when the route lapsed or
    // the guard failed before or after sealing.
    std::optional<BitchatTunnelWriter> borrowEgress(const QString &contactId);

    bool isRetired() const { return retired_; }
    std::size_t routeCount() const { return routes_.size(); }
    BitchatTunnelRoutePtr route(const QString &contactId) const;

    // What the arrivals and egress calls check again later.
    bool _owns(const BitchatLinkPtr &link);
    bool _routeCurrent(const BitchatTunnelRoutePtr &route, wendl::Timestamp now);
    void _prune(wendl::Timestamp now);
    wendl::Timestamp _now();
    const std::shared_ptr<BitchatPrivateTunnelHost> &host() const { return host_; }
    std::shared_ptr<DiscoveryGeneration> generation() const { return generation_.lock(); }

private:
    using Routes = std::vector<std::pair<QString, BitchatTunnelRoutePtr>>;

    Routes::iterator _find(const QString &contactId);
    static QCoro::Task<> _egress(std::weak_ptr<BitchatPrivateTunnelOwner> weak, BitchatTunnelRoutePtr route,
                                 BitchatLinks targets, wendl::TransmissionPriority priority,
                                 std::function<bool()> guard, BitchatTunnelSealer sealer);

    std::weak_ptr<DiscoveryGeneration> generation_;
    BitchatGenerationRoomPtr room_;
    BitchatGenerationRadioPtr binding_;
    std::shared_ptr<BitchatPrivateTunnelHost> host_;
    // Insertion-ordered by the contact's profile id.
    Routes routes_;
    bool retired_ = false;
    std::optional<wendl::Timestamp> prunedAt_;
};

} // namespace wendloper

#pragma once

// What the transport holds of the Bitchat runtime that binds itself as owner of the private
// tunnel: the packet format it speaks for the tunnel. The runtime itself lives with the Bitchat
// feature.

#include "identity/peer_profile.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace wendl {
class MeshIdentity;
}

namespace wendloper {

// What the tunnel's sealer is given for one frame.
struct BitchatTunnelSeal {
    std::uint64_t counter = 0;
    QByteArray route;
    QByteArray payload;
    wendl::PeerProfile recipient;
    wendl::PeerProfile ownProfile;
    QByteArray senderId;
    std::uint64_t timeMs = 0;
    QString ownAlias;
};

// Seals and opens private tunnel packets.
class BitchatTunnelPackets {
public:
    virtual ~BitchatTunnelPackets() = default;
    // The frame to write; FormatError "Invalid private tunnel route" / "Private tunnel frame too large".
    virtual QCoro::Task<QByteArray> seal(const wendl::MeshIdentity &own, BitchatTunnelSeal request) const = 0;
    // The plaintext of a received frame, or none when it does not open or `live` fails.
    virtual QCoro::Task<std::optional<QByteArray>> open(QByteArray packet, std::function<bool()> live,
                                                        const wendl::MeshIdentity &own, wendl::PeerProfile sender,
                                                        QString ownProfileId) const = 0;
};

// The protocol library's tunnel frames.
class BitchatPrivateTunnelPackets final : public BitchatTunnelPackets {
public:
    QCoro::Task<QByteArray> seal(const wendl::MeshIdentity &own, BitchatTunnelSeal request) const override;
    QCoro::Task<std::optional<QByteArray>> open(QByteArray packet, std::function<bool()> live,
                                                const wendl::MeshIdentity &own, wendl::PeerProfile sender,
                                                QString ownProfileId) const override;
};

class BitchatTunnelOwner {
public:
    virtual ~BitchatTunnelOwner() = default;
    virtual const BitchatTunnelPackets &tunnelPackets() const = 0;
    // The transport's discovery identity has just rotated, or Bitchat relaying has just become
    // allowed or refused.
    virtual void discoveryStateChanged() {}
};

} // namespace wendloper

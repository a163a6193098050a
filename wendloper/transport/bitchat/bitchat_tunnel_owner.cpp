/*
 * Forwards sealing and opening of private tunnel packets to the protocol library, keeping no state
 * between calls.
 */
#include "transport/bitchat/bitchat_tunnel_owner.h"

#include "bitchat/bitchat_private_tunnel_packet.h"

namespace wendloper {

QCoro::Task<QByteArray> BitchatPrivateTunnelPackets::seal(const wendl::MeshIdentity &own,
                                                          BitchatTunnelSeal request) const
{
    // The library takes the request's fields in an order of its own; several share a type, so a
    // swap of two, such as the counter and timeMs, would still compile.
    co_return co_await wendl::BitchatPrivateTunnelPacket::seal(request.counter, request.route, own, request.payload,
                                                               request.recipient, request.ownProfile,
                                                               request.senderId, request.timeMs, request.ownAlias);
}

QCoro::Task<std::optional<QByteArray>> BitchatPrivateTunnelPackets::open(QByteArray packet, std::function<bool()> live,
                                                                          const wendl::MeshIdentity &own,
                                                                          wendl::PeerProfile sender,
                                                                          QString ownProfileId) const
{
    // A packet that does not parse gives the same empty answer as one that does not open.
    const std::optional<wendl::BitchatPrivateTunnelPacket> parsed = wendl::BitchatPrivateTunnelPacket::tryParse(packet);
    if (!parsed) {
        co_return std::nullopt;
    }
    // parsed lives in this coroutine's frame and so outlasts the awaited open.
    std::optional<QByteArray> opened = co_await parsed->open(std::move(live), own, std::move(sender), ownProfileId);
    co_return opened;
}

} // namespace wendloper

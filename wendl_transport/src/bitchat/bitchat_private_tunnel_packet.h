#pragma once

#include "identity/peer_profile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace wendl {

class MeshIdentity;

// One private packet of this protocol carried through the Bitchat mesh: a Bitchat v1 frame of
// type 17, unsigned and uncompressed, addressed to the routed peer id.
//
//   0     1     2     3           11    12        14       22          30
//   +-----+-----+-----+-----------+-----+---------+--------+-----------+---------...
//   | v 1 | 17  | TTL | time (ms) | 01  | length  | sender | recipient | payload
//   +-----+-----+-----+-----------+-----+---------+--------+-----------+---------...
//
// The payload is a 4-byte big-endian counter followed by the sealed tunnel form of the packet,
// bound to the route text "bitchat/v1:" sender ":" recipient ":" time ":" counter, so that it opens
// only inside the frame it was sealed for.
class BitchatPrivateTunnelPacket {
public:
    static constexpr std::uint8_t frameVersion = 1;
    static constexpr std::uint8_t frameType = 17;
    static constexpr std::uint8_t sendTtl = 7;
    static constexpr std::uint8_t recipientFlag = 0x01;
    static constexpr qsizetype headerSize = 30;
    static constexpr qsizetype peerIdSize = 8;
    static constexpr qsizetype maxFrameBytes = 23'552;
    static constexpr qsizetype maxPlaintextBytes = 23'552;
    static constexpr std::uint32_t maxCounter = 4'294'967'294u;
    static constexpr qsizetype minPayloadBytes = 64;
    static constexpr qsizetype maxPayloadBytes = 16'448;
    static constexpr std::int64_t maxSkewMs = 120'000;

    QString routeBinding;
    QByteArray sealed;

    static QString routeBindingOf(QByteArrayView sender, QByteArrayView recipient, std::uint64_t timeMs,
                                  std::uint64_t counter);

    // The frame of `payload` sealed for `recipient`. FormatError "Invalid private tunnel route" /
    // "Private tunnel frame too large", and the errors of the sealing.
    static QCoro::Task<QByteArray> seal(std::uint64_t counter, QByteArray route, const MeshIdentity &own,
                                        QByteArray payload, PeerProfile recipient, PeerProfile ownProfile,
                                        QByteArray sender, std::uint64_t timeMs, QString ownAlias);

    // The packet of a received frame addressed to `localPeerId` whose time lies within 120 s of
    // `nowMs`; none for anything else.
    static std::optional<BitchatPrivateTunnelPacket> tryDecode(QByteArrayView frame, QByteArrayView localPeerId,
                                                               std::int64_t nowMs);
    // The frame's packet without the addressing and time checks the receiving link already made.
    static std::optional<BitchatPrivateTunnelPacket> tryParse(QByteArrayView frame);

    // The plaintext, or none when `live` fails before or after opening or the packet does not
    // open for `own` from `sender`.
    QCoro::Task<std::optional<QByteArray>> open(std::function<bool()> live, const MeshIdentity &own,
                                                PeerProfile sender, QString ownProfileId) const;
};

} // namespace wendl

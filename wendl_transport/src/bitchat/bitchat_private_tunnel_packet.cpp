/*
 * Packs a sealed packet into a fixed-layout mesh frame and reads it back. Sender and receiver each
 * derive the same route text from the frame's fields through routeBindingOf(), and the sealed
 * bytes open only under that text, so its format must stay identical on both sides. Incoming data
 * passes tryParse() for structure, tryDecode() where address and time matter too, and then open(),
 * which uses the binding stored by the parse.
 */
#include "bitchat/bitchat_private_tunnel_packet.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "identity/mesh_identity.h"
#include "sealing/private_sealed_packet.h"

#include <QtEndian>

namespace wendl {

namespace {

// Does no bounds check; callers must have proved that eight bytes follow at. Unaligned offsets,
// such as the time at 3, are fine.
std::uint64_t readUint64(QByteArrayView bytes, qsizetype at)
{
    return qFromBigEndian<quint64>(bytes.data() + at);
}

std::uint32_t readUint32(QByteArrayView bytes, qsizetype at)
{
    return qFromBigEndian<quint32>(bytes.data() + at);
}

bool broadcast(QByteArrayView id)
{
    return id == QByteArray(BitchatPrivateTunnelPacket::peerIdSize, '\xff');
}

} // namespace

// The TTL is left out, so a frame whose TTL drops on the way still opens. With time 1000 and
// counter 5 the text ends in ":1000:5".
QString BitchatPrivateTunnelPacket::routeBindingOf(QByteArrayView sender, QByteArrayView recipient,
                                                   std::uint64_t timeMs, std::uint64_t counter)
{
    return QStringLiteral("bitchat/v1:") + base64UrlEncode(sender) + u':' + base64UrlEncode(recipient) + u':' +
           QString::number(timeMs) + u':' + QString::number(counter);
}

QCoro::Task<QByteArray> BitchatPrivateTunnelPacket::seal(std::uint64_t counter, QByteArray route,
                                                         const MeshIdentity &own, QByteArray payload,
                                                         PeerProfile recipient, PeerProfile ownProfile,
                                                         QByteArray sender, std::uint64_t timeMs, QString ownAlias)
{
    // Sizes are fixed here because the header is filled by offset later, and the counter limit
    // keeps the cast to 32 bits lossless.
    if (sender.size() != peerIdSize || route.size() != peerIdSize || sender == route || broadcast(route) ||
        counter > maxCounter || payload.size() > maxPlaintextBytes) {
        raise<FormatError>("Invalid private tunnel route");
    }
    const QString binding = routeBindingOf(sender, route, timeMs, counter);
    const QByteArray sealedBytes =
        co_await PrivateSealedPacket::sealForTunnel(binding, own, payload, recipient, ownProfile, ownAlias);
    const qsizetype payloadSize = 4 + sealedBytes.size();
    // Passing this check leaves at most 23552 - 30 = 23522 payload bytes, which also fits the
    // 16-bit length field.
    if (headerSize + payloadSize > maxFrameBytes) {
        raise<FormatError>("Private tunnel frame too large");
    }
    QByteArray frame(headerSize, '\0');
    frame[0] = char(frameVersion);
    frame[1] = char(frameType);
    frame[2] = char(sendTtl);
    qToBigEndian<quint64>(timeMs, frame.data() + 3);
    frame[11] = char(recipientFlag);
    qToBigEndian<quint16>(quint16(payloadSize), frame.data() + 12);
    // Replaces eight bytes by eight, so the header keeps its 30 bytes and the later offsets stay
    // right.
    frame.replace(14, peerIdSize, sender);
    frame.replace(22, peerIdSize, route);
    QByteArray counterBytes(4, '\0');
    qToBigEndian<quint32>(quint32(counter), counterBytes.data());
    frame += counterBytes;
    frame += sealedBytes;
    co_return frame;
}

std::optional<BitchatPrivateTunnelPacket> BitchatPrivateTunnelPacket::tryParse(QByteArrayView frame)
{
    // The size test comes first, since the indexed reads after it rely on a full header.
    if (frame.size() < headerSize || frame.size() > maxFrameBytes || std::uint8_t(frame[0]) != frameVersion ||
        std::uint8_t(frame[1]) != frameType || std::uint8_t(frame[11]) != recipientFlag) {
        return std::nullopt;
    }
    const int ttl = std::uint8_t(frame[2]);
    const QByteArrayView sender = frame.sliced(14, peerIdSize);
    const QByteArrayView recipient = frame.sliced(22, peerIdSize);
    // Counts the counter and the sealed bytes, so the minimum of 64 also covers the 4-byte reads
    // below. A length of 100 needs a frame of at least 130 bytes; in a 256-byte frame the last 126
    // are ignored.
    const qsizetype length = qFromBigEndian<quint16>(frame.data() + 12);
    // Padding may follow the payload.
    if (ttl < 1 || ttl > sendTtl || broadcast(recipient) || sender == recipient || length < minPayloadBytes ||
        length > maxPayloadBytes || headerSize + length > frame.size()) {
        return std::nullopt;
    }
    const QByteArrayView payload = frame.sliced(headerSize, length);
    BitchatPrivateTunnelPacket packet;
    packet.routeBinding = routeBindingOf(sender, recipient, readUint64(frame, 3), readUint32(payload, 0));
    // Copies the bytes, so the packet may outlive the frame it was parsed from.
    packet.sealed = payload.sliced(4).toByteArray();
    return packet;
}

std::optional<BitchatPrivateTunnelPacket> BitchatPrivateTunnelPacket::tryDecode(QByteArrayView frame,
                                                                               QByteArrayView localPeerId,
                                                                               std::int64_t nowMs)
{
    std::optional<BitchatPrivateTunnelPacket> packet = tryParse(frame);
    // The parse must succeed before the recipient is sliced out, as it proves the frame long
    // enough. A negative clock is refused before the unsigned conversion would turn it into a huge
    // time.
    if (!packet || frame.sliced(22, peerIdSize) != localPeerId || nowMs < 0) {
        return std::nullopt;
    }
    const std::uint64_t time = readUint64(frame, 3);
    const std::uint64_t now = std::uint64_t(nowMs);
    // Subtracts the smaller from the larger, because unsigned values would wrap: time 1000 at now
    // 1500 gives 500. A skew of exactly maxSkewMs is still accepted.
    const std::uint64_t skew = time > now ? time - now : now - time;
    if (skew > std::uint64_t(maxSkewMs)) {
        return std::nullopt;
    }
    return packet;
}

// The coroutine holds the packet by pointer and own by reference, so both must stay alive until
// the task ends.
QCoro::Task<std::optional<QByteArray>> BitchatPrivateTunnelPacket::open(std::function<bool()> live,
                                                                         const MeshIdentity &own, PeerProfile sender,
                                                                         QString ownProfileId) const
{
    if (!live()) {
        co_return std::nullopt;
    }
    std::optional<QByteArray> opened;
    // These three error kinds leave opened empty and become "none"; other exceptions reach the
    // caller.
    try {
        opened = co_await PrivateSealedPacket::openForTunnel(routeBinding, own, sender, sealed, ownProfileId);
    } catch (const FormatError &) {
    } catch (const ArgumentError &) {
    } catch (const StateError &) {
    }
    // Asked again because the opening may have suspended, and plaintext must not be handed out
    // once live has turned false.
    if (!opened || !live()) {
        co_return std::nullopt;
    }
    co_return opened;
}

} // namespace wendl

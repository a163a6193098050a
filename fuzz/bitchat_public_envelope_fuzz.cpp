// Public tunnel envelopes as a Bitchat link receives them: the frame, the envelope it carries,
// then its verification into a packet for the own mesh. Nothing may escape, and what decodes must
// hold together: the opaque bytes follow the magic, an envelope built again from them has the same
// frame, and a verified packet has a hop budget of 1 to 7 and admission bytes that decode to a
// mesh envelope within its hop limit.

#include "bitchat/bitchat_public_envelope.h"
#include "bitchat/bitchat_public_tunnel_packet.h"
#include "core/errors.h"
#include "fuzz_tasks.h"
#include "mesh/mesh_wire.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace wendl;
using fuzz::finish;
using fuzz::require;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(input);
    if (!frame) {
        return 0;
    }
    const std::optional<BitchatPublicEnvelope> envelope = BitchatPublicEnvelope::tryDecode(*frame);
    if (!envelope) {
        return 0;
    }
    const QByteArrayView opaque = envelope->opaqueBytes();
    require(!opaque.isEmpty() && opaque.size() <= BitchatPublicEnvelope::maxOpaqueBytes &&
            frame->bytes().size() <= 512 && frame->ttl() <= 7 && frame->type() == 160);
    if (frame->version() == 1 && frame->flags() == 0 && frame->bytes().size() == frame->payloadEnd()) {
        const BitchatPublicEnvelope again = BitchatPublicEnvelope::v1(512, opaque, frame->ttl(), frame->sender(),
                                                                      frame->timestampMilliseconds());
        require(again.frame().bytes() == frame->bytes());
    }

    // Arrival at the frame's own time, or just inside or outside the accepted skew.
    const std::int64_t stamped = std::int64_t(frame->timestampMilliseconds() & 0x3fffffffffffffffULL);
    const std::int64_t offsets[] = {0, 120'000, -120'001};
    const std::int64_t arrivalWall = stamped + offsets[std::uint8_t(input.back()) % 3];
    const Timestamp arrival = Timestamp::fromMillis(1'000'000);
    Timestamp now = arrival;
    const std::optional<std::shared_ptr<BitchatPublicTunnelPacket>> verified =
        finish(BitchatPublicTunnelPacket::verifyEnvelope([] { return true; }, arrivalWall, *frame,
                                                         [&now] { return now; }, arrival));
    require(verified.has_value());
    const std::shared_ptr<BitchatPublicTunnelPacket> &packet = *verified;
    if (!packet) {
        return 0;
    }
    require(packet->hopBudget() >= 1 && packet->hopBudget() <= 7 && packet->deadline() > arrival &&
            !packet->id().isEmpty() && packet->key().contains(u'.'));
    now = arrival.plusMicros(1000);
    const std::optional<QByteArray> admitted = packet->admissionBytes();
    if (!admitted) {
        require(packet->deadline() <= now);
        return 0;
    }
    const Json copy = MeshWire::decode(*admitted);
    const std::int64_t limit = copy.at("hopLimit").get<std::int64_t>();
    const std::int64_t hops = copy.at("hops").get<std::int64_t>();
    require(limit >= 1 && limit <= 7 && hops >= 0 && limit - hops == packet->hopBudget() &&
            copy.at("remainingMs").get<std::int64_t>() >= 0);
    now = arrival.plusMicros(-1);
    require(!packet->current() && !packet->admissionBytes());
    return 0;
}

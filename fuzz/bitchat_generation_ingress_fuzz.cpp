// Received bytes on the links of one Bitchat discovery generation over the public room double. The
// first byte picks the number of ready links (its low two bits: 1 to 3), the packet size of the
// links (bits 2 and 3: 20, 120, 185 or 512 bytes), whether the room holds its receives (bit 4),
// whether relaying is allowed (bit 5) and whether the scope and the room keep change counts
// (bit 6). The rest is cut into data events: one byte for the link (its value modulo the link
// count) and the length (its top bit adds 256 to the next byte), then that many bytes. Only this
// system's own errors may come out, never more than 120 records wait or run, and nothing the
// room receives fails to decode.

#include "fuzz_tasks.h"
#include "testing/fake_bitchat_generation_scope.h"

#include "bitchat/bitchat_frame.h"
#include "crypto/crypto.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

using namespace wendl;
using namespace wendloper;
using wendl::fuzz::require;
using wendl::fuzz::settle;

std::shared_ptr<BitchatPersona> ownPersona()
{
    static std::shared_ptr<BitchatPersona> persona = [] {
        auto made = BitchatPersona::withKeyFactories(
            [] { return true; },
            []() -> QCoro::Task<BitchatNoiseKeyPair> {
                co_return std::make_shared<crypto::X25519KeyPair>(
                    crypto::X25519KeyPair::fromPrivateKey(QByteArray(32, '\x21')));
            },
            []() -> QCoro::Task<BitchatEd25519KeyPair> {
                co_return std::make_shared<crypto::Ed25519KeyPair>(
                    crypto::Ed25519KeyPair::fromSeed(QByteArray(32, '\x22')));
            });
        Future<void> prepared = made->prepare();
        settle();
        require(prepared.isReady() && !prepared.hasError());
        return made;
    }();
    return persona;
}

constexpr int packetSizes[4] = {20, 120, 185, 512};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    ownPersona();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const int linkCount = data[0] % 4 == 0 ? 1 : data[0] % 4;
    const int packet = packetSizes[(data[0] >> 2) & 3];
    auto scope = std::make_shared<FakeBitchatGenerationScope>();
    // No announcement: signing may leave the thread, and this target is about ingress.
    scope->visible = false;
    scope->relaying = data[0] & 0x20;
    // Nothing here changes the scope or the room behind their counts, so either may keep answers.
    const bool counted = data[0] & 0x40;
    if (counted) {
        scope->epoch = 1;
        scope->currentRoom->keepsEpoch = true;
    }
    auto air = std::make_shared<FakeBitchatGenerationAir>();
    const std::shared_ptr<BitchatPersona> persona = ownPersona();
    std::shared_ptr<DiscoveryGeneration> generation =
        DiscoveryGeneration::create(scope, air, nullptr, persona, persona->snapshot());
    const QString devices[3] = {QStringLiteral("d0"), QStringLiteral("d1"), QStringLiteral("d2")};
    for (int link = 0; link < linkCount; ++link) {
        air->packet[devices[link]] = packet;
        generation->open(devices[link], BleRole::central);
    }
    settle();
    require(int(generation->readyLinks().size()) == linkCount);
    FakeBitchatPublicRoom &room = *scope->currentRoom;
    if (data[0] & 0x10) {
        room.hold();
    }

    std::size_t at = 1;
    while (at + 2 <= size) {
        const int link = data[at] % linkCount;
        const std::size_t length = std::size_t(data[at + 1]) + ((data[at] & 0x80) ? 256 : 0);
        at += 2;
        const std::size_t taken = std::min(length, size - at);
        generation->receive({devices[link], BleRole::central,
                             QByteArray(reinterpret_cast<const char *>(data + at), qsizetype(taken))});
        at += taken;
        require(generation->queuedIngress() < std::size_t(DiscoveryGeneration::ingressCapacity));
        settle();
    }
    room.release();
    settle();
    for (const FakeBitchatPublicRoom::Received &received : room.received) {
        require(BitchatFrame::tryDecode(received.frame.bytes()).has_value());
        require(!crypto::constantTimeEquals(received.frame.sender(), persona->snapshot()->peerId()));
    }
    // The jobs' failures are the system's own errors (their type names are ours), never anything else.
    for (const QString &failure : scope->failures) {
        require(!failure.startsWith(QStringLiteral("std::exception")) &&
                !failure.startsWith(QStringLiteral("unknown exception")));
    }
    Future<void> closed = generation->close();
    settle();
    require(closed.isReady());
    return 0;
}

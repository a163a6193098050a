// The private tunnel's frames. The first byte picks the mode (its low bit): 0: the rest is a frame
// for the packet decoder, addressed to 0F x 8 and read at the frame's own time moved by the second
// byte (in seconds, signed); 1: the rest is a frame received from a routed sender by a generation with
// a real tunnel owner, its sender set to the routed peer and, when bit 1 of the first byte is set, its
// recipient to the local peer, and captured and received as the generation does. Nothing may throw
// out of either, a decoded packet always has a route binding and 60 to 16,444 sealed bytes, and the
// transport is handed only frames that decode, each after one ingress claim.

#include "fuzz_tasks.h"
#include "testing/fake_bitchat_generation_scope.h"
#include "transport/bitchat/bitchat_private_tunnel_owner.h"

#include "bitchat/bitchat_announcement.h"
#include "bitchat/bitchat_frame.h"
#include "bitchat/bitchat_private_tunnel_packet.h"
#include "crypto/crypto.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace wendl;
using namespace wendloper;
using wendl::fuzz::require;
using wendl::fuzz::settle;

// Milliseconds. The route's announcement, the host's clock and the direct decoding all use this
// one instant.
constexpr std::int64_t kNow = 1'700'000'000'000;
// The 8-byte id of the sender for which receiveOne sets up a route.
const QByteArray kRouted = QByteArray::fromHex("a0b0c0d0e0f00102");

// Prepared once and shared by all inputs, since its keys are fixed. The preparation must finish
// before the persona is returned, because callers read its snapshot at once.
std::shared_ptr<BitchatPersona> ownPersona()
{
    static std::shared_ptr<BitchatPersona> persona = [] {
        auto made = BitchatPersona::withKeyFactories(
            [] { return true; },
            []() -> QCoro::Task<BitchatNoiseKeyPair> {
                co_return std::make_shared<crypto::X25519KeyPair>(
                    crypto::X25519KeyPair::fromPrivateKey(QByteArray(32, '\x31')));
            },
            []() -> QCoro::Task<BitchatEd25519KeyPair> {
                co_return std::make_shared<crypto::Ed25519KeyPair>(
                    crypto::Ed25519KeyPair::fromSeed(QByteArray(32, '\x32')));
            });
        Future<void> prepared = made->prepare();
        settle();
        require(prepared.isReady() && !prepared.hasError());
        return made;
    }();
    return persona;
}

// No packet is a valid outcome. For a packet both limits are inclusive: 60 sealed bytes pass, 59
// do not.
void checkPacket(const std::optional<BitchatPrivateTunnelPacket> &packet)
{
    if (packet) {
        require(packet->routeBinding.startsWith(QStringLiteral("bitchat/v1:")));
        require(packet->sealed.size() >= 60 && packet->sealed.size() <= 16'444);
    }
}

// Reads the frame's time from the frame itself, so input with any timestamp can get past the
// freshness check, and the first byte then moves the clock around it.
void decodeOne(const QByteArray &rest)
{
    if (rest.isEmpty()) {
        return;
    }
    const QByteArray frame = rest.mid(1);
    std::int64_t now = kNow;
    // The time is the 8 bytes from offset 3, high byte first, so 11 bytes must be there. A shorter
    // frame is read at kNow.
    if (frame.size() >= 11) {
        // The mask keeps the low 47 bits, so the value is never negative and the shift below
        // cannot overflow.
        now = std::int64_t(qFromBigEndian<quint64>(frame.constData() + 3) & 0x7FFF'FFFF'FFFFULL);
    }
    // The byte is signed: FE is -2 and moves the clock back 2,000 ms. The range is -128 to 127
    // seconds.
    now += std::int64_t(std::int8_t(rest[0])) * 1000;
    const auto packet = BitchatPrivateTunnelPacket::tryDecode(frame, QByteArray(8, '\x0f'), now);
    checkPacket(packet);
    if (packet) {
        // tryParse takes no recipient or time, so whatever passes the fuller check must pass this
        // one as well.
        require(BitchatPrivateTunnelPacket::tryParse(frame).has_value());
    }
}

// Recognizes every sender and grants every claim, so the decoder alone decides whether a frame
// gets through. The counts it keeps are what receiveOne compares.
struct Host final : BitchatPrivateTunnelHost {
    int claims = 0;
    std::vector<QByteArray> handed;

    std::optional<BitchatTunnelContact> recognize(const QByteArray &, const QByteArray &) override
    {
        PeerProfile profile;
        profile.id = QStringLiteral("contact");
        return BitchatTunnelContact{[] { return true; }, profile};
    }
    bool claimIngress(const QString &, const QString &) override
    {
        ++claims;
        return true;
    }
    QCoro::Task<bool> receive(QByteArray frame, BitchatTunnelContact, std::function<bool()> current) override
    {
        // The frame must be handed over while its arrival still counts as current.
        require(current());
        handed.push_back(frame);
        co_return true;
    }
    std::int64_t wallClockMs() override { return kNow; }
};

// Builds a generation with a real tunnel owner, teaches it one route, patches the frame's ids and
// checks the owner's result against a direct decode of the same frame. The bytes are taken by
// value because they are changed in place.
void receiveOne(std::uint8_t mode, QByteArray bytes)
{
    auto scope = std::make_shared<FakeBitchatGenerationScope>();
    auto host = std::make_shared<Host>();
    std::shared_ptr<BitchatPrivateTunnelOwner> owner;
    // The maker keeps a copy of the owner pointer for the checks below. shared_from_this needs a
    // generation that a shared_ptr already owns, so this cannot run inside the generation's
    // constructor.
    scope->privateTunnelOwnerMaker = [&owner, host](DiscoveryGeneration &made, BitchatGenerationRoomPtr room,
                                                    BitchatGenerationRadioPtr radio) -> BitchatPrivateTunnelPtr {
        owner = std::make_shared<BitchatPrivateTunnelOwner>(made.shared_from_this(), std::move(room),
                                                            std::move(radio), host);
        return owner;
    };
    auto air = std::make_shared<FakeBitchatGenerationAir>();
    const std::shared_ptr<BitchatPersona> persona = ownPersona();
    std::shared_ptr<DiscoveryGeneration> generation =
        DiscoveryGeneration::create(scope, air, nullptr, persona, persona->snapshot());
    generation->open(QStringLiteral("d0"), BleRole::central);
    settle();
    require(owner != nullptr);
    const BitchatLinkPtr link = generation->links().begin()->second;

    const auto announcement = BitchatAnnouncement::local(QStringLiteral("Bea"), QByteArray(32, '\x11'),
                                                         QByteArray(8, '\x22'), QByteArray(32, '\x33'));
    // The event is built by hand and given straight to the owner, so the input does not have to
    // contain an announcement that sets up the route.
    const BitchatPublicEvent event{
        std::make_shared<BitchatPublicScope>(generation->channel(), [] { return true; }, false),
        BitchatFrame::v1(announcement.encode(), kRouted, std::uint64_t(kNow), 7, 1), BitchatPublicKind::announce,
        announcement, std::nullopt, std::nullopt};
    owner->remember(event, link);
    require(owner->routeCount() == 1);

    // The sender is at offsets 14 to 21 and the recipient at 22 to 29, hence the minimum sizes of
    // 22 and 30. Eight bytes replace eight, so the frame keeps its length and the fields after
    // them stay in place.
    if (bytes.size() >= 22) {
        bytes.replace(14, 8, kRouted);
    }
    if ((mode & 0x02) && bytes.size() >= 30) {
        bytes.replace(22, 8, persona->snapshot()->peerId());
    }
    const std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(bytes);
    if (frame) {
        // The expected answer, worked out with the same recipient and time that the owner has.
        const auto decoded = BitchatPrivateTunnelPacket::tryDecode(frame->bytes(), persona->snapshot()->peerId(), kNow);
        checkPacket(decoded);
        // A frame may be passed over without an arrival, and then no claim may have been made.
        // Otherwise the result, the claim and the handover must all agree with the direct decode:
        // one of each for a packet, none without.
        if (const BitchatPrivateArrivalPtr arrival = owner->captureArrival(*frame, link)) {
            const std::optional<bool> taken = wendl::fuzz::finish(arrival->receive(*frame));
            require(taken.has_value());
            require(*taken == decoded.has_value());
            require(host->claims == (decoded ? 1 : 0));
            require(host->handed.size() == (decoded ? 1u : 0u));
        } else {
            require(host->claims == 0);
        }
    }
    // Failures that the scope recorded as text never reach this function as exceptions, so they
    // are examined here. Only these two beginnings fail the run.
    for (const QString &failure : scope->failures) {
        require(!failure.startsWith(QStringLiteral("std::exception")) &&
                !failure.startsWith(QStringLiteral("unknown exception")));
    }
    Future<void> closed = generation->close();
    settle();
    require(closed.isReady());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    // Comes after the application object and before the first input, so preparing the keys is not
    // part of any input's run.
    ownPersona();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    // 03 selects receiveOne with the recipient set and 01 leaves the recipient as it came. With 02
    // the low bit is clear, so decodeOne runs and bit 1 has no effect.
    if (data[0] & 1) {
        receiveOne(data[0], rest);
    } else {
        decodeOne(rest);
    }
    return 0;
}

// The relay checks and a relaying generation. The first byte picks the mode (its low two bits):
// 0: the rest is one frame for the relay authentication, with keys known for senders whose first
// byte is even (bit 2 says whether those keys are the frame's own announced ones) and none for the
// others; 1: the rest is a board record; 2 and 3: data events on the links of a generation that
// relays through a real relay owner, as in the generation ingress target (one byte for the link,
// one for the length, then the bytes; the clock moves 7 ms after each). Nothing may throw out of
// the checks, the owner's bounds hold after every event, and no relayed copy carries a TTL over 6.

#include "fuzz_tasks.h"
#include "testing/fake_bitchat_generation_scope.h"
#include "testing/fake_bitchat_relay_host.h"
#include "transport/bitchat/bitchat_relay_owner.h"

#include "bitchat/bitchat_announcement.h"
#include "bitchat/bitchat_frame.h"
#include "bitchat/bitchat_relay_policy.h"
#include "core/time_source.h"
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

// Built once per process from fixed key bytes, so the peer id is the same for each input and a
// saved input replays against the same identity. Preparation has to be complete after one settle,
// otherwise the require ends the run before a persona without prepared keys is handed out.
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

// Runs a task to its end without a caller that can await: share starts it as a future, settle lets
// the pending work run, then the result is read. A task that still waits, or that ended in an
// error, fails the require, which is how the checks are held to throwing nothing.
template<typename T>
T finished(QCoro::Task<T> task)
{
    Future<T> result = share(std::move(task));
    settle();
    require(result.isReady() && !result.hasError());
    return result.result();
}

void verifyOne(std::uint8_t mode, const QByteArray &bytes)
{
    const std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(bytes);
    if (!frame) {
        return;
    }
    std::optional<BitchatAnnouncement> announcement;
    // The frame's type is not consulted, so the payload of another kind of frame also supplies
    // keys if it happens to decode as an announcement.
    if (const auto payload = BitchatPayload::tryDecode(*frame)) {
        announcement = BitchatAnnouncement::tryDecode(*payload);
    }
    // Bit 2 has effect only when an announcement decoded; otherwise the fixed filler keys stand
    // in. A first byte of 4 thus selects this mode with the announced keys, and 0 selects it with
    // the filler keys.
    const bool ownKeys = (mode & 0x04) && announcement;
    const QByteArray noise = ownKeys ? announcement->noisePublicKey() : QByteArray(32, '\x41');
    const QByteArray signing = ownKeys ? announcement->signingPublicKey() : QByteArray(32, '\x42');
    BitchatPublicKeyLookup lookup = [noise, signing](QByteArray peerId) -> QCoro::Task<BitchatPublicKeyReadPtr> {
        BitchatPublicKeysPtr keys;
        // The empty check must come first, since the next test reads byte 0. A sender starting
        // with 0x10 gets keys; one starting with 0x11 gets a read object that holds null keys, not
        // a null read.
        if (!peerId.isEmpty() && std::uint8_t(peerId[0]) % 2 == 0) {
            keys = std::make_shared<BitchatPublicKeys>([] { return true; }, noise, signing);
        }
        co_return std::make_shared<BitchatPublicKeyRead>(keys, [] { return true; });
    };
    BitchatPublicKeyLookup privateRead = [](QByteArray) -> QCoro::Task<BitchatPublicKeyReadPtr> {
        co_return std::make_shared<BitchatPublicKeyRead>(nullptr, [] { return true; });
    };
    // The frame is judged at its own time. The mask keeps the low 47 bits, so the signed value
    // cannot be negative; a larger stamp wraps, for example 2^47 + 5 becomes 5, and is then judged
    // at a different time.
    const std::int64_t now = std::int64_t(frame->timestampMilliseconds() & 0x7FFF'FFFF'FFFFULL);
    const BitchatRelayAuthenticationPtr authentication = finished(BitchatRelayAuthenticationPolicy::verify(
        [] { return true; }, std::move(lookup), *frame, std::move(privateRead), now));
    // A null result is an accepted outcome here; only an authentication that was granted has to be
    // current.
    if (authentication) {
        require(authentication->current());
    }
    // The rule table never fails for a valid context, and a relayed copy never gains TTL.
    for (int degree : {0, 2, 5, 6, 12}) {
        // Tried for several link counts whether or not authentication succeeded. A frame with TTL
        // 7 may leave with 1 to 6, while one with TTL 1 or 0 must not be relayed, as no TTL of at
        // least 1 lies below it.
        const BitchatRelayDecision decision = BitchatRelayPolicy::decide(degree, *frame, QByteArray(8, '\x07'));
        if (decision.relay()) {
            require(decision.ttl() >= 1 && decision.ttl() <= 6 && decision.ttl() < frame->ttl());
            require(decision.bytes().has_value());
        }
    }
}

void relayEvents(const std::uint8_t *data, std::size_t size)
{
    // Static, so the clock runs on from one input to the next and never goes back.
    static ManualTimeSource time;
    auto scope = std::make_shared<FakeBitchatGenerationScope>();
    scope->visible = false;
    scope->relaying = true;
    auto host = std::make_shared<FakeBitchatRelayHost>(time);
    // Filled by the maker below through a reference to this local, and null until the generation
    // calls it; the bounds checks therefore test it first.
    std::shared_ptr<BitchatRelayOwner> owner;
    scope->relayMaker = [&owner, host](DiscoveryGeneration &made, BitchatGenerationRoomPtr room,
                                        BitchatGenerationRadioPtr radio) -> BitchatRelayPtr {
        owner = std::make_shared<BitchatRelayOwner>(made.shared_from_this(), std::move(room), std::move(radio), host);
        return owner;
    };
    auto air = std::make_shared<FakeBitchatGenerationAir>();
    const std::shared_ptr<BitchatPersona> persona = ownPersona();
    std::shared_ptr<DiscoveryGeneration> generation =
        DiscoveryGeneration::create(scope, air, nullptr, persona, persona->snapshot());
    const QString devices[3] = {QStringLiteral("d0"), QStringLiteral("d1"), QStringLiteral("d2")};
    const int linkCount = 2 + (size > 0 ? data[0] % 2 : 0);
    for (int link = 0; link < linkCount; ++link) {
        // Set before the link opens, so that the links differ in packet size from the start.
        air->packet[devices[link]] = link == 0 ? 120 : 512;
        generation->open(devices[link], BleRole::central);
    }
    settle();
    // Byte 0 already chose between two and three links, so events start at 1.
    std::size_t at = 1;
    while (at + 2 <= size) {
        const int link = data[at] % linkCount;
        // The top bit of the link byte adds 256, for a maximum of 511. With two links, the bytes
        // 0x81 0x10 mean link 1 and 272 bytes.
        const std::size_t length = std::size_t(data[at + 1]) + ((data[at] & 0x80) ? 256 : 0);
        at += 2;
        // The loop condition keeps at no greater than size here, so the subtraction cannot wrap; a
        // length past the end is cut to what is left.
        const std::size_t taken = std::min(length, size - at);
        const QByteArray bytes(reinterpret_cast<const char *>(data + at), qsizetype(taken));
        generation->receive({devices[link], BleRole::central, bytes});
        at += taken;
        // Settled before the clock moves, so the work this data starts sees the arrival time; the
        // second settle runs what fell due in the 7 ms.
        settle();
        time.advance(std::chrono::milliseconds(7));
        settle();
        if (owner) {
            require(owner->seenCount() <= BitchatRelayOwner::maxSeen);
            require(owner->jobs().size() <= BitchatRelayOwner::maxJobs);
            require(owner->flowCount() <= BitchatRelayOwner::maxFlows);
            require(owner->flowBytes() >= 0 && owner->flowBytes() <= BitchatRelayOwner::maxFlowBytes);
        }
    }
    // Gives relays still waiting on the clock time to go out before the sent list is read.
    time.advance(std::chrono::seconds(1));
    settle();
    const QByteArray own = persona->snapshot()->peerId();
    for (const FakeBitchatGenerationAir::Sent &sent : air->sent) {
        const std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(sent.bytes);
        require(frame.has_value());
        // Frames of the own persona are exempt, since they are not relayed copies.
        if (!crypto::constantTimeEquals(frame->sender(), own)) {
            require(frame->ttl() <= 6);
        }
    }
    // Errors inside the generation are collected as text, so they would not surface as exceptions
    // here. Only these two prefixes fail the run; other failures are accepted.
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
    // Static because the application must outlive this call, and created before the persona, whose
    // preparation is settled right after.
    static QCoreApplication app(*argc, *argv);
    ownPersona();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    switch (data[0] & 3) {
    case 0:
        verifyOne(data[0], rest);
        break;
    case 1:
        // The task and the direct call must give the same verdict on the same record.
        require(finished(BitchatRelayAuthenticationPolicy::_verifyBoard(rest))
                == BitchatRelayAuthenticationPolicy::_verifyBoardNow(rest));
        break;
    default:
        relayEvents(data + 1, size - 1);
        break;
    }
    return 0;
}

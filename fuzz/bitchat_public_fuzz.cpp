// Received Bitchat public frames. The first byte picks the receiver's clock against the frame's time
// (its low three bits: 0, ±1 ms, ±120,000 ms, ±120,001 ms or 119,999 ms) and whether a file guard is
// given (bit 3); the rest is the frame as it comes off the air. A fresh channel, whose key lookup is a
// cache that already knows the scripted peer of tests/vectors/bitchat/public.json, takes it in; what
// it accepts then goes through the cache's `seen` and `remember` and into a presence. Only this
// system's own errors may come out.

#include "fuzz_tasks.h"
#include "bitchat/bitchat_public_cache.h"
#include "bitchat/bitchat_public_channel.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/microtask_queue.h"
#include "crypto/crypto.h"
#include "transport/ble/ble_bitchat_link.h"
#include "transport/bitchat/bitchat_presence.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

using namespace wendl;
using wendl::fuzz::finish;
using wendl::fuzz::require;
using wendl::fuzz::settle;

// The scripted peer's announcement, signed at 1,700,000,000,000 ms.
const char *const announcement =
    "0101070000018bcfe5680002005567ca2ffd6fe9efab010f2020506174e2808b20205065657220022079a631eede1bf9"
    "c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a0320174553b456dddfc6908ecab1c101fe6ab21e2baa06"
    "17795b7d43a63482993fd5632525816bce2b26a2bfea8b193740a5ebf2948d3c32d02b442ad9800989c6d44a822bfc05"
    "3a51d14062bf9fa2cbcac781b68e215eba2ab2c0f30a5d3d0a8808";
constexpr std::int64_t announcedAt = 1'700'000'000'000;
constexpr std::int64_t offsets[8] = {0, 1, -1, 119'999, 120'000, 120'001, -120'000, -120'001};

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
                co_return std::make_shared<crypto::Ed25519KeyPair>(crypto::Ed25519KeyPair::fromSeed(QByteArray(32, '\x22')));
            });
        Future<void> prepared = made->prepare();
        settle();
        require(prepared.isReady() && !prepared.hasError());
        return made;
    }();
    return persona;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    ownPersona();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace wendloper;
    if (size < 1) {
        return 0;
    }
    const std::optional<BitchatFrame> frame =
        BitchatFrame::tryDecode(QByteArrayView(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1)));
    if (!frame) {
        return 0;
    }
    const std::shared_ptr<BitchatPersona> persona = ownPersona();
    const BitchatPersonaSnapshotPtr snapshot = persona->snapshot();
    const Timestamp at = Timestamp::fromMicros(announcedAt * 1000);
    auto cache = BitchatPublicCache::create([at] { return at; }, [] { return true; });
    auto channel = BitchatPublicChannel::create(
        [] { return true; }, [] { return true; },
        [cache](QByteArray id) -> QCoro::Task<BitchatPublicKeyReadPtr> { co_return cache->lookup(id); }, snapshot,
        persona);
    BitchatPresence presence([at] { return at; }, [] { return true; });
    auto link = std::make_shared<BleBitchatLink>(std::weak_ptr<BleBitchatHost>(), QStringLiteral("d"), BleRole::central,
                                                 nullptr, nullptr, nullptr);
    require(presence.attach(link));

    const auto known = finish(channel->receive(*BitchatFrame::tryDecode(QByteArray::fromHex(announcement)), announcedAt, {}));
    require(known && *known && (*known)->kind == BitchatPublicKind::announce);
    // Presence first: recording an announcement in the cache ends its keyless read.
    require(presence.remember(**known) && cache->remember(**known));

    const std::uint64_t sent = frame->timestampMilliseconds();
    const std::int64_t base = sent > std::uint64_t(1) << 62 ? std::int64_t(1) << 62 : std::int64_t(sent);
    const std::int64_t now = base + offsets[data[0] & 7];
    BitchatGuard fileGuard;
    if (data[0] & 8) {
        fileGuard = [] { return true; };
    }
    const auto received = finish(channel->receive(*frame, now, {}, fileGuard));
    if (!received || !*received) {
        return 0;
    }
    const BitchatPublicEvent &event = **received;
    require(!crypto::constantTimeEquals(event.frame.sender(), snapshot->peerId()));
    require(now >= 0);
    const std::uint64_t receiver = std::uint64_t(now);
    require((sent > receiver ? sent - receiver : receiver - sent) <= BitchatPublicChannel::freshnessMs);
    require(event.kind != BitchatPublicKind::file || (fileGuard && event.filePacket));
    require(event.kind != BitchatPublicKind::announce
            || (event.announcement && event.announcement->matchesPeerId(event.frame.sender())));

    presence.remember(event);
    const bool wasSeen = cache->seen(event);
    const bool added = cache->remember(event);
    require(!(wasSeen && added));
    if (added && (event.kind == BitchatPublicKind::message || event.kind == BitchatPublicKind::file)) {
        require(cache->seen(event));
    }
    require(presence.people().size() <= BitchatPresence::maxPeople);
    return 0;
}

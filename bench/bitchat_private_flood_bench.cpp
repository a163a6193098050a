// A private generation under a Noise flood on one 512-byte link: 300 senders send message 1 over
// and over, one peer with a responder handshake under way floods ciphertexts of up to 60,000 bytes
// (in fragments), and the handshake senders add short ciphertexts of their own. The clock moves a
// second per 1,000 frames and the generation is maintained; then its tables are checked against
// their bounds: at most 256 peers (the most after any frame of that second), 32 early ciphers in
// all and 4 per peer, 1,441,872 parked bytes, none parked longer than 20 s; the heap within 10 %
// (MeshFloodBounds). The Noise budget lets 30 handshakes a minute in, so peers and parked payloads
// churn with the responder handshakes it admits.

#include "support/mesh_flood_bounds.h"
#include "support/real_work.h"

#include "bench_app.h"
#include "testing/fake_bitchat_generation_scope.h"
#include "transport/bitchat/bitchat_private_generation.h"
#include "transport/bitchat/bitchat_private_peer.h"

#include "bitchat/bitchat_fragments.h"
#include "bitchat/bitchat_frame.h"
#include "bitchat/bitchat_owned_session.h"
#include "bitchat/bitchat_persona.h"
#include "core/async.h"
#include "crypto/crypto.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>

using namespace wendl;
using namespace wendloper;

namespace {

using Bounds = bench::MeshFloodBounds;
constexpr int kFramesPerSecond = 1000;
constexpr int kSenders = 300;
const QString kLink = QStringLiteral("flood");

void settle()
{
    if (!test::settleRealWork()) {
        std::abort();
    }
}

// The persona scope's side without an account: no conversations are bound, so what is bounded is
// the peers and their early ciphers alone.
struct FloodHost final : BitchatPrivateHost {
    std::shared_ptr<FakeBitchatGenerationScope> scope;
    std::shared_ptr<DiscoveryGeneration> discovery;
    std::shared_ptr<BitchatNoiseBudget> budget;
    BitchatPrivateShared held;

    bool scopeCurrent() override { return true; }
    bool live(const BitchatGenerationPtr &) override { return true; }
    BitchatGenerationRoomPtr room() override { return scope->currentRoom; }
    std::shared_ptr<DiscoveryGeneration> network(const BitchatGenerationPtr &) override { return discovery; }
    BitchatGuard visibility() override
    {
        return [] { return true; };
    }
    std::shared_ptr<BitchatHistoryStore> openHistory(BitchatGuard, QString) override { return nullptr; }
    const std::shared_ptr<BitchatNoiseBudget> &noiseBudget() override { return budget; }
    Timestamp now() override { return scope->at; }
    void notifyListeners() override {}
    void reportError(std::exception_ptr) override {}
    BitchatPrivateShared &shared() override { return held; }
    std::optional<BitchatPrivateAccount> privateAccount() override { return std::nullopt; }
};

struct PrivateFlood {
    std::shared_ptr<FakeBitchatGenerationScope> scope = std::make_shared<FakeBitchatGenerationScope>();
    std::shared_ptr<FakeBitchatGenerationAir> air = std::make_shared<FakeBitchatGenerationAir>();
    std::shared_ptr<FloodHost> host = std::make_shared<FloodHost>();
    ProtocolNow clock = [this] { return scope->at; };
    std::shared_ptr<BitchatPersonaCycle> cycle;
    BitchatGenerationPtr mine;
    std::shared_ptr<BitchatPrivateGeneration> privates;
    std::shared_ptr<DiscoveryGeneration> discovery;
    QByteArray own;
    const QByteArray flooder = QByteArray::fromHex("f100000000000001");
    const Timestamp started = scope->at;
    // The most peers held after any frame since the last check.
    std::size_t peersMost = 0;
    int handshakes = 0;
    int ciphers = 0;

    PrivateFlood()
    {
        cycle = BitchatPersonaCycle::withFactory(
            clock, [](BitchatGuard live) { return BitchatPersona::create(std::move(live)); }, [] { return true; },
            [] { return std::int64_t(1); }, [](BitchatGenerationPtr) -> QCoro::Task<> { co_return; });
        Future<bool> maintained = cycle->maintain();
        settle();
        mine = cycle->active();
        if (!maintained.isReady() || maintained.hasError() || !mine) {
            std::abort();
        }
        own = mine->snapshot()->peerId();
        host->scope = scope;
        host->budget = std::make_shared<BitchatNoiseBudget>(clock, [] { return true; });
        privates = std::make_shared<BitchatPrivateGeneration>(host, mine, mine->persona(), mine->snapshot());
        scope->privateOwner = privates;
        air->packet[kLink] = 512;
        discovery = DiscoveryGeneration::create(scope, air, mine, mine->persona(), mine->snapshot());
        host->discovery = discovery;
        discovery->open(kLink, BleRole::central);
        settle();
        Future<void> bound = privates->bindData(scope->currentRoom);
        settle();
        if (!bound.isReady() || bound.hasError()) {
            std::abort();
        }
    }
    ~PrivateFlood()
    {
        Future<void> closedPrivate = privates->close();
        Future<void> closedDiscovery = discovery->close();
        settle();
        // The room's radio holds the private side's key lookup, which holds the host.
        scope->privateOwner = nullptr;
        host->discovery.reset();
        host->scope.reset();
    }

    BitchatFrame frame(const QByteArray &sender, int type, const QByteArray &payload) const
    {
        BitchatFrame::Options options;
        options.recipient = own;
        return BitchatFrame::v1(payload, sender, std::uint64_t(scope->at.millis()), 7, type, options);
    }
    static QByteArray sender(int index)
    {
        QByteArray id = QByteArray::fromHex("5e00000000000000");
        id[6] = char(index >> 8);
        id[7] = char(index & 0xff);
        return id;
    }
    // The writes of frame n: message 1 from the next handshake sender (n % 4 < 2) or, every 400th
    // frame, from the flooder; a ciphertext of the flooder's of 1,000 to 60,000 bytes in fragments
    // of the 512-byte link (n % 4 == 2), or one of 20 to 419 bytes from the next handshake sender.
    std::vector<QByteArray> make(int n)
    {
        if (n % 4 < 2) {
            return {frame(sender(handshakes++ % kSenders), 16, crypto::randomBytes(32)).byteArray()};
        }
        if (n % 400 == 2) {
            return {frame(flooder, 16, crypto::randomBytes(32)).byteArray()};
        }
        if (n % 4 == 3) {
            const int size = 20 + int(std::int64_t(n) * 31 % 400);
            return {frame(sender(ciphers++ % kSenders), 17, crypto::randomBytes(size)).byteArray()};
        }
        const int size = 1'000 + int(std::int64_t(n) * 7919 % 59'000);
        const auto pieces =
            BitchatFragments::split(frame(flooder, 17, crypto::randomBytes(size)), 512, crypto::randomBytes(8));
        if (!pieces) {
            std::abort();
        }
        std::vector<QByteArray> out;
        for (const BitchatFrame &piece : *pieces) {
            out.push_back(piece.byteArray());
        }
        return out;
    }
    void receive(const std::vector<QByteArray> &writes)
    {
        for (const QByteArray &bytes : writes) {
            discovery->receive({kLink, BleRole::central, bytes});
        }
        settle();
        peersMost = std::max(peersMost, host->held.peers.size());
    }
    void second()
    {
        scope->at = scope->at.plusMicros(1'000'000);
        privates->maintain();
        settle();
        // What A wrote back (its answers and handshakes) is not kept.
        air->sent.clear();
    }
};

void floodPrivatePeers(benchmark::State &state)
{
    std::int64_t frames = 0;
    for (auto _ : state) {
        PrivateFlood flood;
        Bounds bounds;
        bounds.bound("peers", BitchatPrivateShared::maxPeers);
        bounds.bound("earlyCiphers", BitchatPrivateShared::maxEarly);
        bounds.bound("earlyCiphersPerPeer", BitchatPrivateShared::maxEarlyPerPeer);
        bounds.bound("earlyBytes", std::size_t(BitchatPrivateShared::maxEarlyBytes));
        bounds.bound("earlyAgeMicros", std::size_t(BitchatEarlyCipher::maxAge));
        bool earlyFull = false;
        frames += bounds.run(
            state, kFramesPerSecond, [&](int n) { return flood.make(n); },
            [&](const std::vector<QByteArray> &writes) { flood.receive(writes); },
            [&](int) {
                flood.second();
                const BitchatPrivateShared &held = flood.host->held;
                std::map<const BitchatPrivatePeer *, std::size_t> perPeer;
                std::size_t bytes = 0;
                std::size_t perPeerMost = 0;
                std::int64_t oldest = 0;
                for (const BitchatEarlyCipherPtr &early : held.early) {
                    perPeerMost = std::max(perPeerMost, ++perPeer[early->peer.get()]);
                    bytes += std::size_t(early->payload.size());
                    oldest = std::max(oldest, flood.scope->at.micros() - early->parkedAt.micros());
                }
                bounds.observe("peers", std::max(held.peers.size(), std::exchange(flood.peersMost, 0)));
                bounds.observe("earlyCiphers", held.early.size());
                bounds.observe("earlyCiphersPerPeer", perPeerMost);
                bounds.observe("earlyBytes", bytes);
                bounds.observe("earlyAgeMicros", std::size_t(oldest));
                earlyFull = earlyFull || held.early.size() == BitchatPrivateShared::maxEarly;
                // Full once the early ciphers reached their bound and the handshake budget's
                // window has passed once: peers and parked payloads come and go with the
                // responder handshakes the budget lets in, 30 a minute.
                return earlyFull && flood.scope->at.micros() - flood.started.micros() > 60'000'000;
            });
    }
    state.SetItemsProcessed(frames);
}
BENCHMARK(floodPrivatePeers)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    bench::BenchApp app(argc, argv);
    bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    bench::Figures figures;
    Bounds::floodFigures(reporter, "floodPrivatePeers/iterations:1", figures);
    return figures.exitCode();
}

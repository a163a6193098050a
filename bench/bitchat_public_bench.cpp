// Cost of taking in a signed 99-byte public message (channel `receive`, the cache's `seen` and
// `remember`, the presence) beside the Ed25519 verification of its preimage alone, the two in turn
// in short blocks (the median of their ratios); and of 1,000 `tryWrite`s of 200 bytes through a
// Bitchat link, its write scope and send queue beside the same writes on a bare scheduler, the
// two in turn as well. The closing lines print the ratios.

#include "bench_app.h"

#include "bitchat/bitchat_public_cache.h"
#include "bitchat/bitchat_public_channel.h"
#include "core/async.h"
#include "core/microtask_queue.h"
#include "crypto/crypto.h"
#include "session/transmission_scheduler.h"
#include "transport/bitchat/bitchat_presence.h"
#include "transport/ble/ble_bitchat_link.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

using namespace wendl;
using namespace wendloper;

namespace {

constexpr std::int64_t now = 1'700'000'000'000;
constexpr int messages = 512;

void settle()
{
    for (int round = 0; round < 10000; ++round) {
        QCoreApplication::sendPostedEvents();
        if (MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

template<typename T>
T finish(Future<T> result)
{
    settle();
    if (!result.isReady() || result.hasError()) {
        std::abort(); // a broken bench
    }
    if constexpr (!std::is_void_v<T>) {
        return result.result();
    }
}

std::shared_ptr<BitchatPersona> persona()
{
    auto made = BitchatPersona::create([] { return true; });
    Future<void> prepared = made->prepare();
    settle();
    if (!prepared.isReady() || prepared.hasError()) {
        std::abort();
    }
    return made;
}

// A peer's signed messages of 99 bytes, each at its own millisecond.
struct Traffic {
    std::shared_ptr<BitchatPersona> peer = persona();
    BitchatPersonaSnapshotPtr snapshot = peer->snapshot();
    std::vector<BitchatFrame> frames;
    BitchatFrame announcement = sign(BitchatFrame::v1(
        BitchatAnnouncement::local(QStringLiteral("Pat"), snapshot->noisePublicKey(), std::nullopt,
                                   snapshot->signingPublicKey())
            .encode(),
        snapshot->peerId(), now, 7, 1));

    Traffic()
    {
        for (int n = 0; n < messages; ++n) {
            frames.push_back(sign(BitchatFrame::v1(QByteArray(99, char('a' + n % 26)), snapshot->peerId(),
                                                   std::uint64_t(now + n), 7, 2)));
        }
    }
    BitchatFrame sign(const BitchatFrame &frame)
    {
        const BitchatFrame local = finish(peer->sign(frame, [] { return true; }));
        return *BitchatFrame::tryDecode(local.bytes());
    }
};

Traffic &traffic()
{
    static Traffic made;
    return made;
}

// One public intake at a time: channel `receive`, the cache's `seen` and `remember`, the presence.
struct Receiver {
    Traffic &t = traffic();
    std::shared_ptr<BitchatPersona> own = persona();
    Timestamp at = Timestamp::fromMicros(now * 1000);
    std::shared_ptr<BitchatPublicCache> cache = BitchatPublicCache::create([at = at] { return at; }, [] { return true; });
    std::shared_ptr<BitchatPublicChannel> channel = BitchatPublicChannel::create(
        [] { return true; }, [] { return true; },
        [cache = cache](QByteArray id) -> QCoro::Task<BitchatPublicKeyReadPtr> { co_return cache->lookup(id); },
        own->snapshot(), own);
    BitchatPresence presence{[at = at] { return at; }, [] { return true; }};
    std::shared_ptr<BleBitchatLink> link = std::make_shared<BleBitchatLink>(
        std::weak_ptr<BleBitchatHost>(), QStringLiteral("d"), BleRole::central, nullptr, nullptr, nullptr);
    std::size_t next = 0;

    Receiver()
    {
        presence.attach(link);
        auto announced = finish(share(channel->receive(t.announcement, now, {})));
        presence.remember(*announced);
        cache->remember(*announced);
    }
    void once()
    {
        const BitchatFrame &frame = t.frames[next++ % t.frames.size()];
        auto event = finish(share(channel->receive(frame, now, {})));
        if (!event) {
            std::abort();
        }
        benchmark::DoNotOptimize(cache->seen(*event));
        presence.remember(*event);
        cache->remember(*event);
    }
};

// The Ed25519 verification of the same frames' preimages alone.
struct Verifier {
    Traffic &t = traffic();
    std::vector<QByteArray> preimages;
    std::size_t next = 0;

    Verifier()
    {
        for (const BitchatFrame &frame : t.frames) {
            preimages.push_back(frame.signaturePreimage());
        }
    }
    void once()
    {
        const std::size_t n = next++ % t.frames.size();
        if (!crypto::ed25519Verify(t.snapshot->signingPublicKey(), preimages[n], *t.frames[n].signature())) {
            std::abort();
        }
    }
};

// One body's `once` per iteration.
template <typename Body>
void eachOnce(benchmark::State &state)
{
    Body body;
    for (auto _ : state) {
        body.once();
    }
}
BENCHMARK(eachOnce<Receiver>)->Name("BM_PublicReceive");

BENCHMARK(eachOnce<Verifier>)->Name("BM_VerifyPreimages");

// Both in turn, 128 of each per iteration, so that load on the machine falls on both alike.
void BM_PublicReceiveInTurn(benchmark::State &state)
{
    Receiver receiver;
    Verifier verifier;
    wendl::bench::inTurn(
        state, [&] { receiver.once(); }, [&] { verifier.once(); }, 128);
}
BENCHMARK(BM_PublicReceiveInTurn)->Iterations(51)->Unit(benchmark::kMillisecond);

// A transport that owns one link and has no own mesh writes.
struct Host : BleBitchatHost, std::enable_shared_from_this<Host> {
    std::shared_ptr<BitchatSendQueue> queue;
    std::shared_ptr<BleBitchatLink> link;

    bool hasPendingWendlWrites() const override { return false; }
    int addWritePriorityListener(std::function<void()>) override { return 0; }
    void removeWritePriorityListener(int) override {}
    std::shared_ptr<BitchatWriteScope> _openBitchatWriter(const QString &, BleRole) override
    {
        queue = std::make_shared<BitchatSendQueue>(weak_from_this(), [](BitchatSendQueue &) {});
        return queue->open();
    }
    bool _ownsBitchatLink(const BleBitchatLink &held) const override { return link.get() == &held; }
    void _forgetBitchatLink(const BleBitchatLink &) override {}
};

constexpr int writes = 1000;
constexpr int batch = 10; // fewer than a message write's 13 places

QCoro::Task<> radioWrite()
{
    co_return;
}

// 1,000 writes through a Bitchat link, its write scope and send queue.
struct LinkWriter {
    LinkWriter()
    {
        host->link = std::make_shared<BleBitchatLink>(host, QStringLiteral("d"), BleRole::central,
                                                      [] { return true; }, radioWrite, radioWrite);
        host->link->_start();
        finish(host->link->whenReady());
    }

    void once()
    {
        for (int round = 0; round < writes / batch; ++round) {
            std::vector<Future<bool>> sent;
            for (int n = 0; n < batch; ++n) {
                sent.push_back(share(host->link->tryWrite(200, radioWrite, TransmissionPriority::message)));
            }
            settle();
            for (const Future<bool> &one : sent) {
                if (!one.isReady() || !one.result()) {
                    std::abort();
                }
            }
        }
    }

    std::shared_ptr<Host> host = std::make_shared<Host>();
};

// The same writes on a bare scheduler.
struct SchedulerWriter {
    void once()
    {
        for (int round = 0; round < writes / batch; ++round) {
            std::vector<Future<void>> sent;
            for (int n = 0; n < batch; ++n) {
                sent.push_back(*scheduler.trySend(200, TransmissionPriority::message, scope, radioWrite));
            }
            settle();
            for (const Future<void> &one : sent) {
                if (!one.isReady() || one.hasError()) {
                    std::abort();
                }
            }
        }
    }

    TransmissionScheduler scheduler{BitchatSendQueue::capacity, BitchatSendQueue::largestTransmission};
    TransmissionScope scope;
};

BENCHMARK(eachOnce<LinkWriter>)->Name("BM_LinkTryWrites");

BENCHMARK(eachOnce<SchedulerWriter>)->Name("BM_SchedulerTrySends");

// Both in turn, so that load on the machine falls on both alike.
void BM_TryWritesInTurn(benchmark::State &state)
{
    LinkWriter link;
    SchedulerWriter scheduler;
    wendl::bench::inTurn(
        state, [&] { link.once(); }, [&] { scheduler.once(); }, 1);
}
BENCHMARK(BM_TryWritesInTurn)->Iterations(51)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    wendl::bench::Figures figures;
    const std::string inTurn = "BM_PublicReceiveInTurn/iterations:51";
    if (reporter.ran(inTurn)) {
        // The in-turn counter is the intake's time over the verification's; the figure is the
        // verification alone over the whole intake.
        const double oursOverFloor = reporter.counter(inTurn, "ratio");
        figures.atLeast("public receive, cache and presence vs Ed25519 verify of the preimage",
                        oursOverFloor > 0 ? 1.0 / oursOverFloor : 0.0, 0.85);
    }
    const std::string writesInTurn = "BM_TryWritesInTurn/iterations:51";
    if (reporter.ran(writesInTurn)) {
        // The link's time over the scheduler's; the figure is the scheduler's over the link's.
        const double linkOverScheduler = reporter.counter(writesInTurn, "ratio");
        figures.atLeast("1,000 tryWrites through link, scope and queue vs a bare scheduler",
                        linkOverScheduler > 0 ? 1.0 / linkOverScheduler : 0.0, 0.70);
    }
    return figures.exitCode();
}

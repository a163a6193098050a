// Cost of 100,000 received frames of 512 bytes taken in by a Bitchat discovery generation (`receive`
// with its checks, one decode and the captures, then the drain's dispatch into the public room
// double) beside `BitchatFrame::tryDecode` of the same bytes alone, measured in the same run. The
// closing line prints the ratio.

#include "bench_app.h"

#include "testing/fake_bitchat_generation_scope.h"

#include "bitchat/bitchat_frame.h"
#include "core/async.h"
#include "core/microtask_queue.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdlib>
#include <memory>
#include <vector>

using namespace wendl;
using namespace wendloper;

namespace {

constexpr int frames = 100'000;
constexpr int distinct = 256;

void settle()
{
    for (int round = 0; round < 10000; ++round) {
        QCoreApplication::sendPostedEvents();
        if (MicrotaskQueue::drain() == 0) {
            return;
        }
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

// Another user's public messages of exactly 512 bytes, each with its own payload.
std::vector<QByteArray> traffic()
{
    const QByteArray sender = QByteArray::fromHex("0102030405060708");
    std::vector<QByteArray> out;
    for (int n = 0; n < distinct; ++n) {
        QByteArray payload(490, char('a' + n % 26));
        payload[0] = char(n);
        out.push_back(BitchatFrame::v1(payload, sender, std::uint64_t(1'700'000'000'000 + n), 7, 2).byteArray());
        if (out.back().size() != 512) {
            std::abort();
        }
    }
    return out;
}

void BM_GenerationIngress(benchmark::State &state)
{
    const std::vector<QByteArray> bytes = traffic();
    const std::shared_ptr<BitchatPersona> own = persona();
    for (auto _ : state) {
        state.PauseTiming();
        auto scope = std::make_shared<FakeBitchatGenerationScope>();
        scope->visible = false; // no announcement on the link
        auto air = std::make_shared<FakeBitchatGenerationAir>();
        auto generation = DiscoveryGeneration::create(scope, air, nullptr, own, own->snapshot());
        generation->open(QStringLiteral("d"), BleRole::central);
        settle();
        FakeBitchatPublicRoom &room = *scope->currentRoom;
        room.received.reserve(distinct);
        state.ResumeTiming();
        for (int n = 0; n < frames; ++n) {
            generation->receive({QStringLiteral("d"), BleRole::central, bytes[std::size_t(n % distinct)]});
            if (n % distinct == distinct - 1) {
                settle();
                if (room.received.size() != std::size_t(distinct)) {
                    std::abort(); // a frame did not reach the room
                }
                room.received.clear();
            }
        }
        settle();
        state.PauseTiming();
        Future<void> closed = generation->close();
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_GenerationIngress)->Unit(benchmark::kMillisecond);

void BM_TryDecode(benchmark::State &state)
{
    const std::vector<QByteArray> bytes = traffic();
    for (auto _ : state) {
        for (int n = 0; n < frames; ++n) {
            std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(bytes[std::size_t(n % distinct)]);
            benchmark::DoNotOptimize(frame);
        }
    }
}
BENCHMARK(BM_TryDecode)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    wendl::bench::Figures figures;
    if (reporter.ran("BM_GenerationIngress") && reporter.ran("BM_TryDecode")) {
        // Time ratio: decoding alone over the whole intake.
        figures.atLeast("100,000 frames of 512 bytes through receive and drain vs tryDecode alone",
                        reporter.ratio("BM_TryDecode", "BM_GenerationIngress"), 0.5);
    }
    return figures.exitCode();
}

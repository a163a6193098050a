// A 23552-byte link frame cut into fragments at an ATT MTU of 185 (packets of 182 bytes: 138
// fragments) and put together again by a reassembler, against ChaCha20-Poly1305 sealing of the
// same bytes, which every frame pays anyway. The "ratio" counter is our time divided by the
// sealing's (the target is at most 2): framing must never be what limits a link.

#include "bench_app.h"

#include "crypto/crypto.h"
#include "transport/ble/ble_reassembler.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

namespace {

using wendloper::BleFragments;
using wendloper::BleFraming;
using wendloper::BleFrameKind;
using wendloper::BleReassembler;

constexpr qsizetype frameLength = 23552;
constexpr int packetLength = 182;

QByteArray frameBytes()
{
    QByteArray frame(frameLength, Qt::Uninitialized);
    for (qsizetype i = 0; i < frame.size(); ++i) {
        frame[i] = char((i * 131 + 7) & 0xFF);
    }
    return frame;
}

// The reassembler's clock stands still: the 256 remembered ids are evicted in turn, as on a busy link.
struct Framing {
    QByteArray frame = frameBytes();
    BleReassembler reassembler{[] { return wendl::Timestamp::fromMillis(1'700'000'000'000); }};
    std::uint32_t frameId = 0;

    qsizetype roundTrip()
    {
        std::optional<wendloper::BleFrame> whole;
        for (BleFragments f = BleFraming::fragment(frame, 7, ++frameId, BleFrameKind::mesh, packetLength);
             !f.atEnd(); f.advance()) {
            whole = reassembler.receive(f.current(), 7);
        }
        if (!whole || whole->bytes.size() != frameLength) {
            std::abort();
        }
        return whole->bytes.size();
    }
};

struct Sealing {
    QByteArray frame = frameBytes();
    QByteArray key = QByteArray(32, '\x42');
    QByteArray nonce = QByteArray(12, '\x01');

    qsizetype seal() const { return wendl::crypto::chachaPolySeal(key, nonce, frame).size(); }
};

void fragmentAndReassemble(benchmark::State &state)
{
    Framing framing;
    for (auto _ : state) {
        benchmark::DoNotOptimize(framing.roundTrip());
    }
    state.SetBytesProcessed(state.iterations() * frameLength);
}

void chachaPolySeal(benchmark::State &state)
{
    const Sealing sealing;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sealing.seal());
    }
    state.SetBytesProcessed(state.iterations() * frameLength);
}

// Both measured in turn within each iteration, so machine load hits them alike.
void ratio(benchmark::State &state)
{
    Framing framing;
    const Sealing sealing;
    wendl::bench::inTurn(
        state, [&] { benchmark::DoNotOptimize(framing.roundTrip()); },
        [&] { benchmark::DoNotOptimize(sealing.seal()); }, 500);
}

} // namespace

BENCHMARK(fragmentAndReassemble);
BENCHMARK(chachaPolySeal);
BENCHMARK(ratio)->Iterations(10)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::string run = "ratio/iterations:10";
    if (!reporter.ran(run)) {
        return 0; // a filter left it out
    }
    wendl::bench::Figures figures;
    figures.atMost("BLE fragment + reassemble vs ChaCha20-Poly1305 seal", reporter.counter(run, "ratio"), 2.0);
    return figures.exitCode();
}

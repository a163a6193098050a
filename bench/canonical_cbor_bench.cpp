// CanonicalCbor against Qt's generic CBOR codec on the same value trees: a mesh envelope, a
// session hello, a 16 KiB file segment map and a map of non-ASCII texts. Qt's decoder drops a
// leading U+FEFF of each text; ours keeps it. The "ratio" counters are Qt's time divided by
// ours: above 1 means the canonical codec is faster.

#include "bench_app.h"

#include "codec/binary_codec.h"
#include "codec/canonical_cbor.h"

#include <QCborArray>
#include <QCborMap>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using wendl::CanonicalCbor;
using wendl::CborBytesTag;
using wendl::Json;

// The same size and seed give the same bytes in every run. The sum is cut to one byte, and since
// 31 is odd, all 256 values appear before the pattern repeats: seed 1 starts 1, 32, 63. Every byte
// is written, so the buffer can start uninitialised.
QByteArray filled(qsizetype size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = char(seed + i * 31);
    }
    return bytes;
}

// Goes through the binary encoding and back to turn the Json into a QCborValue, the type both
// codecs take. Both sides thus work on the same value.
QCborValue tree(const Json &map)
{
    return CanonicalCbor::decode(wendl::BinaryCodec::encodeMap(map));
}

// Base64 makes 4 characters of every 3 bytes, with padding: 24 bytes become 32 characters, and the
// segment's 16,384 become 21,848.
std::string b64(qsizetype size, char seed)
{
    return filled(size, seed).toBase64().toStdString();
}

// Always 64 digits. Equal seeds give equal ids, which is how the envelope's "from" matches the id
// in its profile.
std::string hex(char seed)
{
    return filled(32, seed).toHex().toStdString();
}

QCborValue envelope()
{
    return tree({{"version", 4},
                 {"kind", "data"},
                 {"id", hex(1)},
                 {"from", hex(2)},
                 {"to", hex(3)},
                 {"hops", 2},
                 {"lifetimeMs", 86'400'000},
                 {"nonce", b64(24, 4)},
                 {"profile",
                  {{"id", hex(2)},
                   {"name", "Mira"},
                   {"gender", "unspecified"},
                   {"identity", {{"signing", b64(32, 5)}, {"recipient", b64(32, 6)}}},
                   {"recognition", {"ABCDEFGHIJKLMNOPQRSTUVWX", "abcdefghijklmnopqrstuvwx"}},
                   {"visible", true}}},
                 {"data", b64(600, 7)},
                 {"signature", b64(64, 8)}});
}

// The tree with many short keys and booleans, and the only one with floating-point values.
QCborValue hello()
{
    return tree({{"type", "hello"},
                 {"version", 4},
                 {"wireVersion", 3},
                 {"uniqueId", "3f2a9c1e-55aa-4b1c-9d0e-7a6b5c4d3e2f"},
                 {"identity", {{"signing", b64(32, 9)}, {"recipient", b64(32, 10)}}},
                 {"profile",
                  {{"id", hex(11)},
                   {"name", "Jonas \u00c5berg"},
                   {"age", 34},
                   {"gender", "male"},
                   {"recognition", {"ABCDEFGHIJKLMNOPQRSTUVWX"}},
                   {"visible", true},
                   {"supportsSocialProfile", true}}},
                 {"supportsBinary", true},
                 {"supportsNoiseXX", true},
                 {"supportsConsent", true},
                 {"supportsGroups", true},
                 {"supportsPackedInventory", true},
                 {"supportsSessionPolicy", true},
                 {"supportsGroupMedia", true},
                 {"supportsAreaVoice", true},
                 {"supportsAreaVoiceFast", false},
                 {"supportsSociable", true},
                 {"nonce", b64(24, 12)},
                 {"proof", b64(32, 13)},
                 {"latitude", 52.520008},
                 {"longitude", 13.404954}});
}

// One large field beside five small ones, so the cost of moving bulk data outweighs that of
// walking the map.
QCborValue segment()
{
    return tree({{"type", "fileSegment"},
                 {"id", hex(14)},
                 {"fileHash", hex(15)},
                 {"sequence", 42},
                 {"fileSize", 52'428'800},
                 {"fileSegment", b64(16 * 1024, 16)}});
}

// A map of non-ASCII texts, some beginning with U+FEFF: every text takes the exact UTF-8
// conversion of the decoder, and the map's keys its key checks.
QCborValue texts()
{
    QCborMap map;
    for (int i = 0; i < 32; ++i) {
        // Odd i put U+FEFF in front, which gives 16 of the 32 keys; their values begin with the
        // key and so carry it too. The number keeps the keys distinct.
        const QString text = (i % 2 ? QString(QChar(0xFEFF)) : QString()) +
                             QStringLiteral("J\u00f6rg \u00c5berg %1 \u00e9t\u00e9").arg(i);
        map.insert(text, text + QStringLiteral(" \u2014 \u4f60\u597d"));
    }
    return map;
}

// Adds up the real output sizes, so the throughput of each codec rests on the bytes it wrote
// itself, even if the two encodings differ in length.
template<typename Encode>
void runEncode(benchmark::State &state, const QCborValue &value, Encode encode)
{
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QByteArray out = encode(value);
        bytes += out.size();
        benchmark::DoNotOptimize(out.constData());
    }
    state.SetBytesProcessed(bytes);
}

// The input is the same in each iteration, so its length times the iterations gives the bytes
// read.
template<typename Decode>
void runDecode(benchmark::State &state, const QByteArray &bytes, Decode decode)
{
    for (auto _ : state) {
        const QCborValue value = decode(bytes);
        benchmark::DoNotOptimize(&value);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

// This and the next three give both codecs the same plain signature, so runEncode and runDecode
// call either side in the same way.
QByteArray canonicalEncode(const QCborValue &value)
{
    return CanonicalCbor::encode(value);
}
QByteArray qtEncode(const QCborValue &value)
{
    return value.toCbor();
}
QCborValue canonicalDecode(const QByteArray &bytes)
{
    return CanonicalCbor::decode(bytes);
}
QCborValue qtDecode(const QByteArray &bytes)
{
    return QCborValue::fromCbor(bytes);
}

// Holds a function instead of a value: main() and printRatios() each build their own copy of the
// tree when they need it.
struct Tree {
    const char *name;
    QCborValue (*make)();
};
const Tree trees[] = {
    {"envelope", envelope}, {"hello", hello}, {"segment16k", segment}, {"texts", texts}};

// Seconds per call of `ours` and of `qt`, and Qt's time over ours, from short runs of each taken
// in turn, so that load from other processes on the machine falls on both alike: the median of
// each, and the median of the rounds' ratios. A best-of-runs figure would rest on the luckiest
// state of the heap, which the 16 KiB trees' allocations make swing by a fifth.
struct PerCall {
    double ours;
    double qt;
    // Not the quotient of the two medians. With ours at 1, 2, 3 and Qt at 2, 2, 9 both medians are
    // 2, yet the rounds' ratios are 2, 1, 3 and their median is 2.
    double ratio;
};

template<typename F, typename G>
PerCall perCall(F &&ours, G &&qt)
{
    using Clock = std::chrono::steady_clock;
    // Doubles the number of calls until one batch takes more than 20 ms, so that clock resolution
    // hardly matters. A call of 1 µs takes 16.4 ms at 16,384 calls and settles at 32,768. The
    // batches also warm up caches and heap before the timed rounds.
    const auto rounds = [](auto &f) {
        int n = 256;
        for (;;) {
            const auto start = Clock::now();
            for (int i = 0; i < n; ++i) {
                f();
            }
            if (Clock::now() - start > std::chrono::milliseconds(20)) {
                return n;
            }
            n *= 2;
        }
    };
    // Divides by the number of calls, since the two sides run batches of different sizes and only
    // the time per call can be compared.
    const auto timed = [](auto &f, int n) {
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            f();
        }
        return std::chrono::duration<double>(Clock::now() - start).count() / n;
    };
    // Sized once for each side before the rounds begin, so all 15 rounds do the same amount of
    // work.
    const int oursRounds = rounds(ours);
    const int qtRounds = rounds(qt);
    std::vector<double> oursTimes;
    std::vector<double> qtTimes;
    std::vector<double> ratios;
    for (int run = 0; run < 15; ++run) {
        oursTimes.push_back(timed(ours, oursRounds));
        qtTimes.push_back(timed(qt, qtRounds));
        // Pairs the two batches that ran next to each other: 600 ns for Qt after 400 ns for ours
        // gives 1.5.
        ratios.push_back(qtTimes.back() / oursTimes.back());
    }
    return {wendl::bench::median(oursTimes), wendl::bench::median(qtTimes), wendl::bench::median(ratios)};
}

// The codec's aim is Qt's speed or better on every tree, both ways.
constexpr double kTarget = 1.0;

// Takes its own measurements with perCall() and uses nothing from the registered benchmarks. The
// rows are kept until the table is complete, and then give two figures per tree, which decide the
// exit code.
int printRatios()
{
    wendl::bench::Figures figures;
    std::printf("\n%-12s %12s %12s %8s %12s %12s %8s\n", "tree", "enc ours ns", "enc Qt ns",
                "ratio", "dec ours ns", "dec Qt ns", "ratio");
    struct Row {
        const char *name;
        double encode;
        double decode;
    };
    std::vector<Row> rows;
    for (const Tree &t : trees) {
        const QCborValue value = t.make();
        // Both decoders read these canonical bytes, so the decode ratio compares them on identical
        // input.
        const QByteArray bytes = CanonicalCbor::encode(value);
        const PerCall enc = perCall([&] { benchmark::DoNotOptimize(CanonicalCbor::encode(value)); },
                                    [&] { benchmark::DoNotOptimize(value.toCbor()); });
        const PerCall dec = perCall([&] { benchmark::DoNotOptimize(CanonicalCbor::decode(bytes)); },
                                    [&] { benchmark::DoNotOptimize(QCborValue::fromCbor(bytes)); });
        // The times are in seconds per call; 1e9 turns them into nanoseconds.
        std::printf("%-12s %12.0f %12.0f %8.2f %12.0f %12.0f %8.2f\n", t.name, enc.ours * 1e9, enc.qt * 1e9,
                    enc.ratio, dec.ours * 1e9, dec.qt * 1e9, dec.ratio);
        rows.push_back({t.name, enc.ratio, dec.ratio});
    }
    std::printf("ratio = Qt time / CanonicalCbor time, the median of 15 rounds in turn\n\n");
    for (const Row &row : rows) {
        // The ratio has to reach the target: 1.0 passes and 0.97 does not.
        figures.atLeast(std::string("encode ") + row.name + " vs Qt", row.encode, kTarget);
        figures.atLeast(std::string("decode ") + row.name + " vs Qt", row.decode, kTarget);
    }
    return figures.exitCode();
}

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    for (const Tree &t : trees) {
        const QCborValue value = t.make();
        const QByteArray bytes = CanonicalCbor::encode(value);
        // The lambdas run inside app.run(), after this loop's locals are gone, so they capture by
        // value. Qt shares the data of such copies, so even the 16 KiB tree is cheap to capture.
        // Registration has to come before run().
        benchmark::RegisterBenchmark((std::string("encode/canonical/") + t.name).c_str(),
                                     [value](benchmark::State &s) { runEncode(s, value, canonicalEncode); });
        benchmark::RegisterBenchmark((std::string("encode/qt/") + t.name).c_str(),
                                     [value](benchmark::State &s) { runEncode(s, value, qtEncode); });
        benchmark::RegisterBenchmark((std::string("decode/canonical/") + t.name).c_str(),
                                     [bytes](benchmark::State &s) { runDecode(s, bytes, canonicalDecode); });
        benchmark::RegisterBenchmark((std::string("decode/qt/") + t.name).c_str(),
                                     [bytes](benchmark::State &s) { runDecode(s, bytes, qtDecode); });
    }
    if (app.run() != 0) {
        return 1;
    }
    // Runs after every successful run, so the ratios are measured and judged even when a filter
    // left benchmarks out.
    return printRatios();
}

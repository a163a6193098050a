// Receiving a 256 MiB disk-size file: segments assembled into a partial file on disk (block writes,
// a durable flush and a commit per block, then the SHA-256 check), against the floor of writing the
// same bytes in one sequential write, syncing once and hashing them.

#include "bench_app.h"

#include "core/async.h"
#include "core/bytes.h"
#include "crypto/crypto.h"
#include "files/file_chunk_inventory.h"
#include "files/file_partial_attachment.h"
#include "files/file_sync.h"
#include "files/file_transfer_layout.h"
#include "files/segmented_file_assembler.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

using namespace wendl;

namespace {

constexpr qint64 kFileSize = 256LL * 1024 * 1024;

const QByteArray &fileBytes()
{
    static const QByteArray bytes = [] {
        QByteArray out(kFileSize, Qt::Uninitialized);
        quint64 state = 0x9E3779B97F4A7C15ull;
        for (qint64 i = 0; i < kFileSize; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(out.data() + i, &state, 8);
        }
        return out;
    }();
    return bytes;
}

const QString &fileHash()
{
    static const QString hash = hexEncode(crypto::sha256(fileBytes()));
    return hash;
}

template<typename T>
T run(QCoro::Task<T> task)
{
    const Future<T> future = share(std::move(task));
    while (!future.isReady()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if constexpr (std::is_void_v<T>) {
        future.result();
    } else {
        return future.result();
    }
}

QCoro::Task<> assemble(SegmentedFileAssembler &assembler, const QByteArray &file)
{
    for (qint64 offset = 0; offset < kFileSize; offset += kDiskSegmentSize) {
        // Each segment arrives in a buffer of its own, as it would from a link.
        QByteArray segment = file.mid(offset, kDiskSegmentSize);
        co_await assembler.add(offset, std::move(segment));
    }
    co_await assembler.verify();
}

void BM_SegmentedAssemblyToDisk(benchmark::State &state)
{
    const QByteArray &file = fileBytes();
    const FileTransferLayout layout(kFileSize);
    int commits = 0;
    for (auto _ : state) {
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/wendl-disk-bench-XXXXXX"));
        auto partial = FilePartialAttachment::open(dir.filePath(QStringLiteral("key.incoming.part")),
                                                   dir.filePath(QStringLiteral("file.bin")));
        SegmentedFileAssembler assembler(
            layout, fileHash(), *partial,
            FileChunkInventory::fromOffsets(fileHash(), {}, kFileSize, {.blockBytes = layout.blockBytes()}),
            [&commits](FileChunkInventory inventory) -> QCoro::Task<> {
                benchmark::DoNotOptimize(inventory.encode());
                ++commits;
                co_return;
            });
        run(assemble(assembler, file));
        benchmark::DoNotOptimize(run(partial->finish(kFileSize, fileHash())));
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["blocks"] = double(layout.blockCount());
    state.counters["commits"] = benchmark::Counter(commits, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SegmentedAssemblyToDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SequentialWriteAndHash(benchmark::State &state)
{
    const QByteArray &file = fileBytes();
    for (auto _ : state) {
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/wendl-disk-bench-XXXXXX"));
        QFile out(dir.filePath(QStringLiteral("file.bin")));
        if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || out.write(file) != kFileSize
            || !syncFileDescriptor(out.handle())) {
            state.SkipWithError("cannot write the file");
            break;
        }
        out.close();
        benchmark::DoNotOptimize(hexEncode(crypto::sha256(file)));
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_SequentialWriteAndHash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Prints the usual table, then the rate of the assembler relative to the sequential floor.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || run.iterations == 0) {
                continue;
            }
            const double seconds = run.real_accumulated_time / double(run.iterations);
            rates_[run.benchmark_name()] = double(kFileSize) / seconds;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto ours = rates_.find("BM_SegmentedAssemblyToDisk/iterations:5/real_time");
        const auto floor = rates_.find("BM_SequentialWriteAndHash/iterations:5/real_time");
        if (ours == rates_.end() || floor == rates_.end()) {
            return;
        }
        const double mib = 1024.0 * 1024.0;
        std::printf("\nsegmented assembly: %.0f MiB/s, sequential write + SHA-256: %.0f MiB/s, ratio %.2f "
                    "(target >= 0.70)\n",
                    ours->second / mib, floor->second / mib, ours->second / floor->second);
    }

private:
    std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    fileBytes();
    fileHash();
    RatioReporter reporter;
    return app.run(&reporter);
}

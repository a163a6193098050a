// Receiving a 256 MiB disk-size file: segments assembled into a partial file on disk (block writes,
// a durable flush and a commit per block, then the SHA-256 check), against the floor of the same
// work without the assembler: the same blocks written, each synced before the next, then hashed
// (the figure: the two in turn, the median of five). A block must be durable before it is
// committed, so that sync per block is part of the floor. Beside it, not a figure, the assembly
// against one sequential write, one sync and the hash: what the sync per block costs on this
// disk. Then 100 MB sent between two whole messaging stacks, from the recipient's acceptance
// until both rows are delivered, in turn with the assembly of the same 100 MB file (the median of
// five), with the process's resident memory sampled at every committed block.

#include "bench_app.h"
#include "support/resident_memory.h"

#include "media/attachment_file.h"
#include "service/messaging/message_files.h"
#include "testing/drive.h"
#include "testing/messaging_pair.h"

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
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

using namespace wendl;

namespace {

constexpr qint64 kFileSize = 256LL * 1024 * 1024;
constexpr qint64 kPairFileSize = 100'000'000;
constexpr double kPairRatioTarget = 0.5;
constexpr double kResidentGrowthLimitMb = 64.0;
constexpr double kAssemblyRatioTarget = 0.8;
constexpr qint64 kDeliveryPollMs = 5;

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

// The file the messaging pair sends: the first 100 MB of the same bytes.
const QString &pairFileHash()
{
    static const QString hash = hexEncode(crypto::sha256(fileBytes().first(kPairFileSize)));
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

QCoro::Task<> assemble(SegmentedFileAssembler &assembler, QByteArrayView file)
{
    for (qint64 offset = 0; offset < file.size(); offset += kDiskSegmentSize) {
        // Each segment arrives in a buffer of its own, as it would from a link.
        QByteArray segment = file.sliced(offset, std::min(kDiskSegmentSize, file.size() - offset)).toByteArray();
        co_await assembler.add(offset, std::move(segment));
    }
    co_await assembler.verify();
}

// One whole assembly of the first `size` bytes into a fresh partial file in `dir`, finished;
// counts the commits.
void assembleOnce(const QTemporaryDir &dir, int &commits, qint64 size = kFileSize, const QString &hash = fileHash())
{
    const FileTransferLayout layout(size);
    auto partial = FilePartialAttachment::open(dir.filePath(QStringLiteral("key.incoming.part")),
                                               dir.filePath(QStringLiteral("file.bin")));
    SegmentedFileAssembler assembler(
        layout, hash, *partial, FileChunkInventory::fromOffsets(hash, {}, size, {.blockBytes = layout.blockBytes()}),
        [&commits](FileChunkInventory inventory) -> QCoro::Task<> {
            benchmark::DoNotOptimize(inventory.encode());
            ++commits;
            co_return;
        });
    run(assemble(assembler, QByteArrayView(fileBytes()).first(size)));
    benchmark::DoNotOptimize(run(partial->finish(size, hash)));
}

// The floor once: one sequential write, one sync, the hash; false when the write failed.
bool writeAndHashOnce(const QTemporaryDir &dir)
{
    QFile out(dir.filePath(QStringLiteral("file.bin")));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || out.write(fileBytes()) != kFileSize
        || !syncFileDescriptor(out.handle())) {
        return false;
    }
    out.close();
    benchmark::DoNotOptimize(hexEncode(crypto::sha256(fileBytes())));
    return true;
}

// What the block rule itself costs: the same bytes written a block at a time, each block synced
// before the next, then hashed; false when a write failed.
bool blockSyncedWriteAndHashOnce(const QTemporaryDir &dir)
{
    const FileTransferLayout layout(kFileSize);
    QFile out(dir.filePath(QStringLiteral("file.bin")));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return false;
    }
    for (qint64 start = 0; start < kFileSize; start += layout.blockBytes()) {
        const qint64 length = layout.lengthAt(start);
        if (out.write(fileBytes().constData() + start, length) != length || !syncFileDescriptor(out.handle())) {
            return false;
        }
    }
    out.close();
    benchmark::DoNotOptimize(hexEncode(crypto::sha256(fileBytes())));
    return true;
}

void BM_SegmentedAssemblyToDisk(benchmark::State &state)
{
    const FileTransferLayout layout(kFileSize);
    int commits = 0;
    for (auto _ : state) {
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/wendl-disk-bench-XXXXXX"));
        assembleOnce(dir, commits);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["blocks"] = double(layout.blockCount());
    state.counters["commits"] = benchmark::Counter(commits, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SegmentedAssemblyToDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The pair's own file assembled alone: the same bytes in the same blocks (a 100 MB file has
// smaller blocks, so more syncs per byte, than the 256 MiB one), the floor of the pair's figure.
void BM_PairFileAssemblyToDisk(benchmark::State &state)
{
    int commits = 0;
    for (auto _ : state) {
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/wendl-disk-bench-XXXXXX"));
        assembleOnce(dir, commits, kPairFileSize, pairFileHash());
    }
    state.SetBytesProcessed(state.iterations() * kPairFileSize);
    state.counters["blocks"] = double(FileTransferLayout(kPairFileSize).blockCount());
    state.counters["commits"] = benchmark::Counter(commits, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PairFileAssemblyToDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SequentialWriteAndHash(benchmark::State &state)
{
    for (auto _ : state) {
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/wendl-disk-bench-XXXXXX"));
        if (!writeAndHashOnce(dir)) {
            state.SkipWithError("cannot write the file");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_SequentialWriteAndHash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Waits until the file system under `path` has written out what is still pending: the metadata
// of the files the run before removed and any writeback of it, so that none of it lands inside
// the next timed run (which of the two runs in turn it would hit is chance).
void settleFileSystem(const QString &path)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::syncfs(descriptor);
        ::close(descriptor);
    }
}

// The seconds `body` takes in a fresh directory of its own, on a settled file system.
template<typename Body>
double secondsInFreshDir(Body body)
{
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/wendl-disk-bench-XXXXXX"));
    settleFileSystem(dir.path());
    QElapsedTimer timer;
    timer.start();
    body(dir);
    return double(timer.nsecsElapsed()) / 1e9;
}

// Not a figure: the assembly and one sequential write, sync and hash in turn within each
// iteration, so that the disk's load (its syncs above all) hits both alike.
void BM_AssemblyAgainstFloorInTurn(benchmark::State &state)
{
    int commits = 0;
    bool written = true;
    bench::inTurnTimed(
        state, [&] { return secondsInFreshDir([&](const QTemporaryDir &dir) { assembleOnce(dir, commits); }); },
        [&] { return secondsInFreshDir([&](const QTemporaryDir &dir) { written = writeAndHashOnce(dir) && written; }); });
    if (!written) {
        state.SkipWithError("cannot write the file");
    }
}
BENCHMARK(BM_AssemblyAgainstFloorInTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The figure: the assembly against the same blocks each written and synced before the next, then
// hashed, the work the assembly cannot leave out, in turn in the same way.
void BM_AssemblyAgainstBlockSyncsInTurn(benchmark::State &state)
{
    int commits = 0;
    bool written = true;
    bench::inTurnTimed(
        state, [&] { return secondsInFreshDir([&](const QTemporaryDir &dir) { assembleOnce(dir, commits); }); },
        [&] {
            return secondsInFreshDir([&](const QTemporaryDir &dir) { written = blockSyncedWriteAndHashOnce(dir) && written; });
        });
    if (!written) {
        state.SkipWithError("cannot write the file");
    }
}
BENCHMARK(BM_AssemblyAgainstBlockSyncsInTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The outcome of one pair run: its seconds from the acceptance until both rows are delivered (0
// when the file did not arrive whole) and the resident memory at its start and peak.
struct PairRun {
    double seconds = 0;
    double startMb = 0;
    double peakMb = 0;
    const char *error = nullptr;
};

// 100 MB sent between two whole messaging stacks in `dir`: the stacks created and the offer
// accepted by the recipient's side outside the timing, on a settled file system.
PairRun pairOnce(const QTemporaryDir &dir)
{
    using namespace wendloper;
    const QByteArray bytes = fileBytes().first(kPairFileSize);
    PairRun outcome;
    std::unique_ptr<MessagingPair> created = std::move(*drive(MessagingPair::create(dir.path())).value);
    MessagingPair &pair = *created;
    for (MessagingDevice *device : {&pair.a, &pair.b}) {
        device->transport.diskResume = true;
        device->transport.directFastRoute = true;
    }
    PortableFileOptions options;
    options.waitForTransmission = false;
    const AttachmentFilePtr file = std::make_shared<NamedMemoryFile>(bytes, QStringLiteral("big.bin"));
    const Message sent =
        *drive(pair.a.files().sendPortableFile(file, QStringLiteral("b"), QStringLiteral("B"), options)).value;
    const QString id = sent.uniqueId;
    const auto delivered = [&](MessagingDevice &device) {
        const std::optional<Message> row = *drive(device.repository().getMessageByUniqueId(id)).value;
        return row && row->status == MessageStatus::delivered;
    };
    if (!pair.waitFor([&] { return pair.b.files().largeFileAccepted().value().contains(id); }, 60'000)) {
        outcome.error = "no offer reached the recipient";
        drive(pair.close());
        return outcome;
    }
    pair.waitForDeliveries();
    outcome.startMb = bench::residentNowMb();
    outcome.peakMb = outcome.startMb;
    pair.a.transport.segmentFault = [&outcome](qint64, QByteArray &, bool committed) {
        if (committed) {
            outcome.peakMb = std::max(outcome.peakMb, bench::residentNowMb());
        }
    };
    // The rows are read at most every few milliseconds: a read after every event would put the
    // poll's own database round trips on the path it measures.
    QElapsedTimer sinceCheck;
    const auto bothDelivered = [&] {
        if (sinceCheck.isValid() && sinceCheck.elapsed() < kDeliveryPollMs) {
            return false;
        }
        sinceCheck.start();
        return delivered(pair.b) && delivered(pair.a);
    };
    settleFileSystem(dir.path());
    QElapsedTimer timer;
    timer.start();
    drive(pair.b.files().acceptLargeFile(id));
    const bool arrived = pair.waitFor(bothDelivered, 600'000);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const std::optional<Message> received = *drive(pair.b.repository().getMessageByUniqueId(id)).value;
    QFile out(received ? received->filePath.value_or(QString()) : QString());
    if (!arrived || !out.open(QIODevice::ReadOnly) || hexEncode(crypto::sha256(out.readAll())) != pairFileHash()) {
        outcome.error = "the file did not arrive whole";
    } else {
        outcome.seconds = seconds;
    }
    out.close();
    drive(pair.close());
    return outcome;
}

// The pair and the segmented assembly of its own 100 MB file (the same bytes in the same blocks,
// so the same syncs) in turn within each iteration, so that the disk's load hits both alike; the
// pair's figure is taken from the median of these.
void BM_DiskFilePairToDelivered(benchmark::State &state)
{
    double growthMb = 0;
    double startMbSeen = 0;
    std::vector<double> pairSeconds;
    int commits = 0;
    bool failed = false;
    bench::inTurnTimed(
        state,
        [&] {
            // After a failed run the remaining ones are not tried: the figure is a miss.
            if (failed) {
                return 0.0;
            }
            QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/wendl-disk-bench-XXXXXX"));
            const PairRun run = pairOnce(dir);
            if (run.error) {
                failed = true;
                state.SkipWithError(run.error);
            }
            if (run.peakMb - run.startMb >= growthMb) {
                growthMb = run.peakMb - run.startMb;
                startMbSeen = run.startMb;
            }
            pairSeconds.push_back(run.seconds);
            return run.seconds;
        },
        [&] {
            return secondsInFreshDir(
                [&](const QTemporaryDir &dir) { assembleOnce(dir, commits, kPairFileSize, pairFileHash()); });
        });
    std::sort(pairSeconds.begin(), pairSeconds.end());
    state.counters["pair_median_s"] = pairSeconds.empty() ? 0.0 : pairSeconds[pairSeconds.size() / 2];
    state.counters["rss_growth_MB"] = growthMb;
    state.counters["rss_start_MB"] = startMbSeen;
}
BENCHMARK(BM_DiskFilePairToDelivered)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Prints the usual table, then the rate of the assembler relative to the sequential floor and
// that of the messaging pair relative to the assembler.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            ranInTurn_ = ranInTurn_ || run.benchmark_name().rfind("BM_AssemblyAgainstFloorInTurn", 0) == 0;
            // A failed run keeps a rate of 0, so that its figures are misses.
            if (run.error_occurred || run.iterations == 0 || run.real_accumulated_time <= 0) {
                rates_[run.benchmark_name()] = 0;
                continue;
            }
            if (run.benchmark_name().rfind("BM_AssemblyAgainstBlockSyncsInTurn", 0) == 0) {
                const auto ratio = run.counters.find("ratio");
                blockSyncRatio_ = ratio == run.counters.end() ? 0 : double(ratio->second);
                continue;
            }
            if (run.benchmark_name().rfind("BM_AssemblyAgainstFloorInTurn", 0) == 0) {
                const auto ratio = run.counters.find("ratio");
                inTurnTimeRatio_ = ratio == run.counters.end() ? 0 : double(ratio->second);
                continue;
            }
            if (run.benchmark_name().rfind("BM_DiskFilePairToDelivered", 0) == 0) {
                const auto counter = [&run](const char *name) {
                    const auto found = run.counters.find(name);
                    return found == run.counters.end() ? 0.0 : double(found->second);
                };
                const double ratio = counter("ratio");
                // Bytes per second, the pair's over the assembly's: one file, so the times' ratio
                // turned over.
                pairOverAssembly_ = ratio > 0 ? 1.0 / ratio : 0.0;
                const double pairSeconds = counter("pair_median_s");
                rates_[run.benchmark_name()] = pairSeconds > 0 ? double(kPairFileSize) / pairSeconds : 0.0;
                growthMb_ = counter("rss_growth_MB");
                startMb_ = counter("rss_start_MB");
                continue;
            }
            const double seconds = run.real_accumulated_time / double(run.iterations);
            const bool pairSized = run.benchmark_name().rfind("BM_PairFileAssemblyToDisk", 0) == 0;
            rates_[run.benchmark_name()] = double(pairSized ? kPairFileSize : kFileSize) / seconds;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto ours = rates_.find("BM_SegmentedAssemblyToDisk/iterations:5/real_time");
        const auto floor = rates_.find("BM_SequentialWriteAndHash/iterations:5/real_time");
        const auto pair = rates_.find("BM_DiskFilePairToDelivered/iterations:5/real_time");
        const auto pairFile = rates_.find("BM_PairFileAssemblyToDisk/iterations:5/real_time");
        const double mib = 1024.0 * 1024.0;
        // 0, a miss, when either failed.
        const auto over = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
        if (ours != rates_.end() && floor != rates_.end()) {
            std::printf("\nsegmented assembly: %.0f MiB/s, sequential write + SHA-256: %.0f MiB/s\n",
                        ours->second / mib, floor->second / mib);
        }
        if (blockSyncRatio_ > 0 || ranInTurn_) {
            // Bytes per second, ours over the floor's: the floor's time over ours, from the median.
            figures.atLeast("segmented assembly vs block writes synced one by one + SHA-256", over(1.0, blockSyncRatio_),
                            kAssemblyRatioTarget);
        }
        if (inTurnTimeRatio_ > 0) {
            std::printf("segmented assembly vs one sequential write, one sync + SHA-256: %.2f (what the sync per "
                        "block costs on this disk, no target)\n",
                        1.0 / inTurnTimeRatio_);
        }
        if (pair != rates_.end()) {
            std::printf("messaging pair: %.0f MiB/s in the median; resident memory grew %.1f MB (limit %.0f MB)\n",
                        pair->second / mib, growthMb_, kResidentGrowthLimitMb);
            // The peak against the start plus the limit: a ratio that stays positive when nothing grew.
            figures.atMost("disk-size file pair resident peak vs start + 64 MB",
                           startMb_ > 0 ? (startMb_ + growthMb_) / (startMb_ + kResidentGrowthLimitMb) : 0.0, 1.0);
            figures.atLeast("disk-size file pair vs segmented assembly of its file", pairOverAssembly_,
                            kPairRatioTarget);
        }
        if (pairFile != rates_.end() && pair != rates_.end() && ours != rates_.end()) {
            // Not a figure: the pair's file has 128 KiB blocks, which sync more often per byte than the
            // 256 MiB file's 256 KiB blocks; the pair against the larger file's assembly shows that.
            std::printf("segmented assembly of the pair's 100 MB file: %.0f MiB/s; the pair against the 256 MiB "
                        "assembly %.2f (no target)\n",
                        pairFile->second / mib, over(pair->second, ours->second));
        }
    }

    wendl::bench::Figures figures;

private:
    std::map<std::string, double> rates_;
    double growthMb_ = 0;
    double startMb_ = 0;
    bool ranInTurn_ = false;
    double inTurnTimeRatio_ = 0;
    double blockSyncRatio_ = 0;
    double pairOverAssembly_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    fileBytes();
    fileHash();
    pairFileHash();
    RatioReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    return reporter.figures.exitCode();
}

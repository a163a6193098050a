// Receiving a 1 GB file through the large file inbox: offer, accept, segments in random order
// (blocks shuffled, up to four blocks interleaved, the segments of a block shuffled with its last
// segment last), block commits into the offer record, the final SHA-256 check and the move to the
// finished name. The file is never held in memory: each segment is generated from its offset. The
// process's resident memory is sampled after every committed block; the target is < 200 MB, for
// those samples and for the process's high-water mark.

#include "bench_app.h"
#include "support/resident_memory.h"

#include "platform/database_platform.h"
#include "service/storage/database_service.h"
#include "service/transfers/large_file_inbox.h"
#include "service/attachments/native_streaming_attachment_store.h"

#include "core/async.h"
#include "core/bytes.h"
#include "core/time_source.h"
#include "crypto/crypto.h"
#include "files/file_chunk_inventory.h"
#include "files/file_transfer_layout.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <string>

using namespace wendloper;

namespace {

// Decimal gigabyte, in bytes. The layout, the generated segments, the offered size and the final
// size check all read this one value, so they change together.
constexpr qint64 kFileSize = 1'000'000'000;
constexpr int kInterleavedBlocks = 4;
constexpr double kResidentLimitMb = 200.0;

// Drives a coroutine to its end from plain code by running the event loop on this thread. A task
// that is already finished skips the loop; otherwise each pass blocks until an event arrives, so
// whatever completes the task has to wake this loop.
template<typename T>
T run(QCoro::Task<T> task)
{
    const wendl::Future<T> future = wendl::share(std::move(task));
    while (!future.isReady()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if constexpr (std::is_void_v<T>) {
        future.result();
    } else {
        return future.result();
    }
}

// The segment at `offset`, the same on every call.
QByteArray segmentAt(qint64 offset)
{
    // Clips the final segment to the end of the file: an offset of kFileSize - 5 gives 5 bytes.
    // The offset must lie below kFileSize, or the length would be zero or negative.
    const qint64 length = std::min(wendl::kDiskSegmentSize, kFileSize - offset);
    QByteArray bytes(length, Qt::Uninitialized);
    // The product wraps modulo 2^64, and because the multiplier is odd, different offsets get
    // different seeds. The added 1 gives offset 0 the state 1; from a zero state the shifts and
    // xors below would produce only zeros.
    quint64 state = quint64(offset) * 0x9E3779B97F4A7C15ull + 1;
    qint64 i = 0;
    for (; i + 8 <= length; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(bytes.data() + i, &state, 8);
    }
    // Bytes left over after the 8-byte words come from the last state, lowest byte first. With a
    // length of 13, bytes 8 to 12 use shifts of 0, 8, 16, 24 and 32.
    for (; i < length; ++i) {
        bytes[i] = char(state >> (8 * (i % 8)));
    }
    return bytes;
}

const QString &fileHash()
{
    // Computed on the first call and kept for the rest of the process. The segments are hashed in
    // ascending offset order, which gives the digest of the whole file however the segments are
    // later delivered.
    static const QString hash = [] {
        wendl::crypto::Sha256 sha;
        for (qint64 offset = 0; offset < kFileSize; offset += wendl::kDiskSegmentSize) {
            sha.update(segmentAt(offset));
        }
        return wendl::hexEncode(sha.finish());
    }();
    return hash;
}

// Segment offsets in the order a reordering link might deliver them.
std::vector<qint64> randomOrder(const wendl::FileTransferLayout &layout, std::mt19937_64 &random)
{
    std::vector<qint64> blocks;
    for (qint64 start = 0; start < layout.size(); start += layout.blockBytes()) {
        blocks.push_back(start);
    }
    std::shuffle(blocks.begin(), blocks.end(), random);
    std::vector<qint64> order;
    // Blocks are taken in groups of kInterleavedBlocks, and a group is emptied before the next one
    // starts, so at most four blocks are partly delivered at a time. Ten blocks would form groups
    // of 4, 4 and 2.
    for (std::size_t group = 0; group < blocks.size(); group += kInterleavedBlocks) {
        std::vector<std::deque<qint64>> queues;
        for (std::size_t b = group; b < std::min(blocks.size(), group + kInterleavedBlocks); ++b) {
            std::vector<qint64> segments(layout.segmentsIn(blocks[b]).begin(), layout.segmentsIn(blocks[b]).end());
            // The receiver commits a block on its last segment, so that one comes last.
            std::shuffle(segments.begin(), segments.end() - 1, random);
            queues.emplace_back(segments.begin(), segments.end());
        }
        while (!queues.empty()) {
            // Picks a block at random but takes only the front of its queue, so segments of
            // different blocks mix while each block keeps its own order and still ends with its
            // last segment.
            std::size_t pick = std::uniform_int_distribution<std::size_t>(0, queues.size() - 1)(random);
            order.push_back(queues[pick].front());
            queues[pick].pop_front();
            // Drained queues leave at once: front() needs a non-empty queue, and the upper bound
            // of the draw above relies on counting only such queues.
            if (queues[pick].empty()) {
                queues.erase(queues.begin() + qsizetype(pick));
            }
        }
    }
    return order;
}

// The inbox and the peak are held by reference across suspensions, so both must outlive the task;
// the caller ensures this by waiting in run() until it finishes.
QCoro::Task<QString> receive(LargeFileInbox &inbox, Message message, std::vector<qint64> order,
                             double &peakSampled)
{
    co_await inbox.offer(message);
    co_await inbox.accept(message);
    std::int64_t committed = 0;
    for (qint64 offset : order) {
        const QByteArray bytes = segmentAt(offset);
        wendl::Json payload{{"offset", offset},
                            {"fileSegment", wendl::Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))}};
        const LargeFileReceipt receipt = co_await inbox.receive(message, std::move(payload));
        // Only a change in the reported count triggers a memory sample; segments that leave it as
        // it was are skipped.
        if (receipt.received != committed) {
            committed = receipt.received;
            peakSampled = std::max(peakSampled, wendl::bench::residentNowMb());
        }
    }
    wendl::Json done{{"done", true}, {"hash", fileHash().toStdString()}};
    const LargeFileReceipt finished = co_await inbox.receive(message, std::move(done));
    // One more sample covers the memory still held after the closing message has been handled.
    peakSampled = std::max(peakSampled, wendl::bench::residentNowMb());
    co_await inbox.complete(message.uniqueId);
    // A missing path becomes an empty string, which the benchmark treats as a failed transfer.
    co_return finished.path.value_or(QString());
}

void BM_LargeFileInboxReceive1GB(benchmark::State &state)
{
    std::shared_ptr<DatabaseFactory> factory = run(initializeDatabasePlatform());
    const wendl::FileTransferLayout layout(kFileSize);
    // The fixed seed makes the delivery order repeatable between runs built with the same standard
    // library.
    std::mt19937_64 random(20261215);
    double peakSampled = 0;
    double startMb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Declared before the database, the store and the inbox, so it is destroyed after them and
        // the directory outlasts everything that works in it.
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/wendl-inbox-bench-XXXXXX"));
        wendl::RealTimeSource time;
        QString path = dir.path();
        DatabaseService database(databaseConnection(factory, [path]() -> QCoro::Task<QString> { co_return path; }), time);
        std::unique_ptr<NativeStreamingAttachmentStore> disk =
            NativeStreamingAttachmentStore::createStore([path]() -> QCoro::Task<QString> { co_return path; });
        LargeFileInboxStorageOver<NativeStreamingAttachmentStore> storage(*disk);
        wendl::ProtocolClock clock(time);
        LargeFileInbox inbox(database, storage, clock.nowFunction(), [](const QString &, bool) {},
                             [](const QString &, bool) {});
        Message message(clock.now(), QStringLiteral("peer"), QStringLiteral("Peer"), false, QStringLiteral("me"),
                        QStringLiteral("Me"));
        message.uniqueId = QStringLiteral("bench-file");
        message.messageType = MessageType::file;
        message.fileName = QStringLiteral("film.bin");
        message.fileSize = kFileSize;
        message.fileHash = fileHash();
        const std::vector<qint64> order = randomOrder(layout, random);
        // Read once the database is open and the delivery order is built, so the starting figure
        // already includes both.
        startMb = wendl::bench::residentNowMb();
        state.ResumeTiming();

        const QString finished = run(receive(inbox, message, order, peakSampled));

        state.PauseTiming();
        if (finished.isEmpty() || QFileInfo(finished).size() != kFileSize) {
            state.SkipWithError("the file was not stored");
        }
        // The inbox closes first because it was built on the database.
        run(inbox.close());
        run(wendl::toTask(database.close()));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["blocks"] = double(layout.blockCount());
    state.counters["rss_start_MB"] = startMb;
    state.counters["rss_peak_sampled_MB"] = peakSampled;
    // The high-water mark spans the whole process, including setup and hashing, and also catches
    // peaks that fall between two samples.
    state.counters["rss_high_water_MB"] = wendl::bench::residentMb("VmHWM");
    std::printf("resident memory while receiving: peak sampled %.1f MB, process high-water mark %.1f MB "
                "(target < %.0f MB)\n",
                peakSampled, wendl::bench::residentMb("VmHWM"), kResidentLimitMb);
}
// The iteration count and the real-time setting become part of the reported name. Changing either
// means changing the string in main too, otherwise the run is not found and the limits go
// unchecked.
BENCHMARK(BM_LargeFileInboxReceive1GB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    // Fills the cached hash before the benchmark starts, so generating and hashing the gigabyte
    // stays out of the measured run.
    fileHash();
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::string run = "BM_LargeFileInboxReceive1GB/iterations:1/real_time";
    if (!reporter.ran(run)) {
        return 0; // a filter left it out
    }
    wendl::bench::Figures figures;
    // Each figure is a share of the limit: 150 MB gives 0.75 and passes, 210 MB gives 1.05 and
    // exceeds the allowed 1.0.
    figures.atMost("resident peak sampled while receiving 1 GB vs 200 MB",
                   reporter.counter(run, "rss_peak_sampled_MB") / kResidentLimitMb, 1.0);
    figures.atMost("resident high-water mark receiving 1 GB vs 200 MB",
                   reporter.counter(run, "rss_high_water_MB") / kResidentLimitMb, 1.0);
    return figures.exitCode();
}

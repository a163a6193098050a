// Importing a picked 256 MiB file into attachment storage (streamed into a staging file, made
// durable, hashed on a worker, renamed), against the floor that does the same work the same way:
// 1 MiB pieces read and written with their writeback started, each hashed on a second thread while
// the next is copied, one fdatasync at the end (the figure: the two in turn, the median of five).
// Also reading a stored file front to back in 16 KiB ranges through one reader, against plain
// sequential 16 KiB reads of the same file. And, while a timer on the event loop records how late
// it fires, importing a 1 GB file and retrying the write of a 32 MiB post to the path that already
// holds it: the disk work and the digests run on workers, so the worst lateness stays far below
// what a user would notice.

#include "bench_app.h"

#include "media/attachment_file.h"
#include "service/attachments/attachment_storage_files.h"
#include "service/attachments/native_streaming_attachment_store.h"

#include "core/async.h"
#include "crypto/crypto.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace wendloper;

namespace {

constexpr qint64 kFileSize = 256LL * 1024 * 1024;
constexpr qint64 kRead = 16'384;
// Against the overlapped floor the import measured 0.92-1.20 (median 1.1) on a loaded machine.
constexpr double kImportTarget = 0.8;

template<typename T>
T run(QCoro::Task<T> task)
{
    const wendl::Future<T> future = wendl::share(std::move(task));
    while (!future.isReady()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if constexpr (!std::is_void_v<T>) {
        return future.result();
    } else {
        future.result();
    }
}

struct Files {
    QTemporaryDir dir;
    QString source = dir.filePath(QStringLiteral("picked.bin"));
    QString directory = dir.filePath(QStringLiteral("WendloperFiles"));

    Files()
    {
        QDir().mkpath(directory);
        QFile file(source);
        file.open(QIODevice::WriteOnly);
        QByteArray piece(1 << 20, Qt::Uninitialized);
        quint64 state = 0x9E3779B97F4A7C15ull;
        for (qint64 written = 0; written < kFileSize; written += piece.size()) {
            for (qsizetype i = 0; i < piece.size(); i += 8) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                std::memcpy(piece.data() + i, &state, 8);
            }
            file.write(piece);
        }
    }
    std::unique_ptr<NativeStreamingAttachmentStore> store() const
    {
        const QString path = directory;
        return NativeStreamingAttachmentStore::createStore([path]() -> QCoro::Task<QString> { co_return path; });
    }
};

Files &files()
{
    static Files shared;
    return shared;
}

// One import of the picked file; answers the stored copy's path.
QString importOnce(NativeStreamingAttachmentStore &store, const AttachmentFilePtr &source, int n)
{
    StoredAttachment stored =
        run(store.importFile(QStringLiteral("bench-%1").arg(n), QStringLiteral("f.bin"), source, false));
    benchmark::DoNotOptimize(stored.sha256);
    return stored.path;
}

// The floor once, overlapped as the import is: each piece read, written and its writeback started,
// then hashed on a second thread while the next piece is copied; one fdatasync. Answers the copy's
// path.
QString floorOnce()
{
    const QString target = files().directory + QStringLiteral("/floor.bin");
    const int in = ::open(QFile::encodeName(files().source).constData(), O_RDONLY);
    const int out = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) {
        std::abort();
    }
    std::array<QByteArray, 2> pieces{QByteArray(1 << 20, Qt::Uninitialized), QByteArray(1 << 20, Qt::Uninitialized)};
    wendl::crypto::Sha256 hash;
    std::thread hashing;
    qint64 count = 0;
    for (std::size_t turn = 0;; turn ^= 1) {
        QByteArray &piece = pieces[turn];
        const ssize_t got = ::read(in, piece.data(), size_t(piece.size()));
        if (got < 0) {
            std::abort();
        }
        if (got == 0) {
            break;
        }
        if (::write(out, piece.constData(), size_t(got)) != got) {
            std::abort();
        }
        ::sync_file_range(out, count, got, SYNC_FILE_RANGE_WRITE);
        count += got;
        if (hashing.joinable()) {
            hashing.join();
        }
        hashing = std::thread([&hash, bytes = QByteArrayView(piece.constData(), got)] { hash.update(bytes); });
    }
    if (hashing.joinable()) {
        hashing.join();
    }
    if (::fdatasync(out) != 0) {
        std::abort();
    }
    ::close(out);
    ::close(in);
    benchmark::DoNotOptimize(hash.finish());
    return target;
}

void BM_ImportThroughStore(benchmark::State &state)
{
    auto store = files().store();
    auto source = std::make_shared<PathFile>(files().source);
    int n = 0;
    for (auto _ : state) {
        const QString stored = importOnce(*store, source, n++);
        state.PauseTiming();
        QFile::remove(stored);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_CopySyncAndHashFloor(benchmark::State &state)
{
    for (auto _ : state) {
        const QString target = floorOnce();
        state.PauseTiming();
        QFile::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The import and its floor in turn within each iteration, so that the disk's load hits both alike;
// the figure is taken from these.
void BM_ImportAgainstFloorInTurn(benchmark::State &state)
{
    auto store = files().store();
    auto source = std::make_shared<PathFile>(files().source);
    int n = 0;
    const auto seconds = [](auto body) {
        QElapsedTimer timer;
        timer.start();
        const QString made = body();
        const double taken = double(timer.nsecsElapsed()) / 1e9;
        QFile::remove(made);
        return taken;
    };
    wendl::bench::inTurnTimed(
        state, [&] { return seconds([&] { return importOnce(*store, source, n++); }); },
        [&] { return seconds(floorOnce); });
}

QCoro::Task<qint64> readInRanges(NativeStreamingAttachmentStore &store, QString path, qint64 span)
{
    std::unique_ptr<wendl::AttachmentReader> reader = co_await store.openReader(path);
    qint64 total = 0;
    for (qint64 start = 0; start < span; start += kRead) {
        const QByteArray bytes = co_await reader->read(start, start + kRead);
        total += bytes.size();
    }
    co_await reader->close();
    co_return total;
}

void BM_RangesThroughReader(benchmark::State &state)
{
    auto store = files().store();
    const QString stored = files().directory + QStringLiteral("/ranges.bin");
    if (!QFile::exists(stored)) {
        QFile::copy(files().source, stored);
    }
    constexpr qint64 kSpan = 64LL * 1024 * 1024;
    for (auto _ : state) {
        benchmark::DoNotOptimize(run(readInRanges(*store, stored, kSpan)));
    }
    state.SetBytesProcessed(state.iterations() * kSpan);
}

void BM_SequentialReadFloor(benchmark::State &state)
{
    const QString stored = files().directory + QStringLiteral("/ranges.bin");
    if (!QFile::exists(stored)) {
        QFile::copy(files().source, stored);
    }
    constexpr qint64 kSpan = 64LL * 1024 * 1024;
    QByteArray piece(kRead, Qt::Uninitialized);
    for (auto _ : state) {
        QFile file(stored);
        file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        for (qint64 start = 0; start < kSpan; start += kRead) {
            benchmark::DoNotOptimize(file.read(piece.data(), kRead));
        }
    }
    state.SetBytesProcessed(state.iterations() * kSpan);
}

constexpr qint64 kLargeFileSize = 1'000'000'000;
constexpr int kTickMillis = 5;
constexpr double kLatenessLimitMs = 50;

// A timer on the event loop every 5 ms that raises `worst` to the longest lateness it sees, in
// milliseconds, from its creation until stop().
struct LatenessTicks {
    explicit LatenessTicks(double &worst) : worst(worst)
    {
        clock.start();
        ticks.setTimerType(Qt::PreciseTimer);
        ticks.setInterval(kTickMillis);
        QObject::connect(&ticks, &QTimer::timeout, [this] { tick(); });
        ticks.start();
    }
    void tick()
    {
        const double now = double(clock.nsecsElapsed()) / 1e6;
        worst = std::max(worst, now - last - kTickMillis);
        last = now;
    }
    void stop() { ticks.stop(); }

    double &worst;
    QElapsedTimer clock;
    double last = 0;
    QTimer ticks;
};

void BM_ImportOneGigabyteEventLoopLateness(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString directory = dir.filePath(QStringLiteral("WendloperFiles"));
    QDir().mkpath(directory);
    // Sparse: the file costs no disk space until the import writes its copy.
    const QString source = dir.filePath(QStringLiteral("large.bin"));
    {
        QFile file(source);
        file.open(QIODevice::WriteOnly);
        file.resize(kLargeFileSize);
    }
    auto store = NativeStreamingAttachmentStore::createStore([directory]() -> QCoro::Task<QString> { co_return directory; });
    auto picked = std::make_shared<PathFile>(source);

    double worst = 0; // milliseconds
    int n = 0;
    for (auto _ : state) {
        LatenessTicks ticks(worst);
        StoredAttachment stored =
            run(store->importFile(QStringLiteral("large-%1").arg(n++), QStringLiteral("large.bin"), picked, false));
        ticks.stop();
        benchmark::DoNotOptimize(stored.sha256);
        state.PauseTiming();
        QFile::remove(stored.path);
        state.ResumeTiming();
    }
    state.counters["worst_lateness_ms"] = worst;
    state.SetBytesProcessed(state.iterations() * kLargeFileSize);
    std::printf("Worst event-loop lateness while importing 1 GB: %.1f ms (limit %.0f ms)\n", worst, kLatenessLimitMs);
}

constexpr qsizetype kPostSize = 32LL * 1024 * 1024;
constexpr double kRetryStallLimitMs = 20;

// A retried group post: the same 32 MiB written again to the owned path that already holds it,
// while the timer records the event loop's longest stall.
void BM_RetriedPostEventLoopStall(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString directory = dir.filePath(QStringLiteral("WendloperFiles"));
    QDir().mkpath(directory);
    QByteArray bytes(kPostSize, Qt::Uninitialized);
    char *data = bytes.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        data[i] = char((std::uint64_t(i) * 2654435761u) >> 13);
    }
    const QString path = run(storeAttachment(QStringLiteral("post"), QStringLiteral("clip.bin"), bytes, directory));
    double worst = 0; // milliseconds
    for (auto _ : state) {
        LatenessTicks ticks(worst);
        const QString again =
            run(storeAttachment(QStringLiteral("post"), QStringLiteral("clip.bin"), bytes, directory));
        // The last stretch, from the final tick to the answer, counts too.
        ticks.tick();
        ticks.stop();
        if (again != path) {
            state.SkipWithError("the retry answered another path");
            return;
        }
    }
    state.counters["worst_stall_ms"] = worst;
    state.SetBytesProcessed(state.iterations() * kPostSize);
    std::printf("Worst event-loop stall while retrying a 32 MiB post: %.1f ms (limit %.0f ms)\n", worst,
                kRetryStallLimitMs);
}

} // namespace

BENCHMARK(BM_ImportThroughStore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopySyncAndHashFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportAgainstFloorInTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RangesThroughReader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequentialReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportOneGigabyteEventLoopLateness)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RetriedPostEventLoopStall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::string inTurn = "BM_ImportAgainstFloorInTurn/iterations:5/real_time";
    wendl::bench::Figures figures;
    if (reporter.ran(inTurn)) {
        // Bytes per second, ours over the floor's: the floor's time over ours, from the median.
        const double timeRatio = reporter.counter(inTurn, "ratio");
        figures.atLeast("import vs overlapped copy + SHA-256 + fdatasync", timeRatio > 0 ? 1 / timeRatio : 0.0,
                        kImportTarget);
    }
    const std::string large = "BM_ImportOneGigabyteEventLoopLateness/iterations:1/real_time";
    if (reporter.ran(large)) {
        figures.atMost("worst event-loop lateness importing 1 GB vs 50 ms",
                       reporter.counter(large, "worst_lateness_ms") / kLatenessLimitMs, 1.0);
    }
    const std::string retried = "BM_RetriedPostEventLoopStall/iterations:5/real_time";
    if (reporter.ran(retried)) {
        figures.atMost("worst event-loop stall retrying a 32 MiB post vs 20 ms",
                       reporter.counter(retried, "worst_stall_ms") / kRetryStallLimitMs, 1.0);
    }
    return figures.exitCode();
}

// One 33,554,432-byte file posted to a private group through the attachment source (preparation,
// the bounded read, hashing on a worker, the owned copy under its write intent, the read-back with
// its second hash, and the post whose commit adopts the copy) over a real database file and
// attachment directory, beside the floor of that work in the same run: one read of the file, two
// SHA-256 passes and one durable write of the same bytes to a new file. The two run in turn, five
// times; the figure is the median. Fails when the source posts at less than half the floor's rate,
// or when its resident memory grows by 100 MB or more.

#include "bench_app.h"

#include "platform/database_platform.h"
#include "service/attachments/attachment_storage_preparation.h"
#include "service/attachments/media_optimization_service.h"
#include "service/attachments/platform_attachment_store.h"
#include "service/core/app_services.h"
#include "service/groups/group_attachment_inbox.h"
#include "service/groups/group_attachment_source.h"
#include "service/groups/group_attachment_store.h"
#include "service/groups/group_database_store.h"
#include "service/messaging/message_history_guards.h"
#include "service/storage/database_service.h"

#include "core/time_source.h"
#include "crypto/crypto.h"
#include "support/group_fixture.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

using namespace wendloper;

namespace {

constexpr qint64 kSize = 33'554'432;
constexpr double kRatioTarget = 0.5;
constexpr double kGrowthLimitMb = 100;
constexpr std::int64_t kNowMs = 1'800'000'000'000;
const QString kGroup = QStringLiteral("crew");

// The resident set of this process, in MB.
double residentMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        }
    }
    return 0;
}

// The picked file on disk, written once for both benchmarks.
struct Picked {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("archive.bin"));

    Picked()
    {
        QByteArray content(kSize, Qt::Uninitialized);
        quint32 state = 7;
        for (qint64 i = 0; i < kSize; ++i) {
            state = state * 1103515245u + 12345u;
            content[i] = char(state >> 24);
        }
        // Synced, so that neither benchmark's own sync also flushes this file.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != kSize || !file.flush() ||
            ::fsync(file.handle()) != 0) {
            std::abort();
        }
    }
};

Picked &picked()
{
    static Picked instance;
    return instance;
}

double growthMb = 0;

double seconds(const std::function<void()> &body)
{
    QElapsedTimer timer;
    timer.start();
    body();
    return double(timer.nsecsElapsed()) / 1e9;
}

// The floor: one read of the file, two SHA-256 passes and one durable write to a new file.
void floorOnce(const QString &from, const QString &to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read the file");
    }
    const QByteArray bytes = source.readAll();
    benchmark::DoNotOptimize(wendl::crypto::sha256(bytes));
    benchmark::DoNotOptimize(wendl::crypto::sha256(bytes));
    QFile target(to);
    if (bytes.size() != kSize || !target.open(QIODevice::WriteOnly) || target.write(bytes) != kSize ||
        !target.flush() || ::fsync(target.handle()) != 0) {
        throw std::runtime_error("the durable write failed");
    }
}

// Each iteration posts the file once and runs the floor once, in turn.
void BM_PostAgainstFloorInTurn(benchmark::State &state)
{
    Picked &file = picked();
    QTemporaryDir dir;
    const QString files = dir.filePath(QStringLiteral("support/WendloperFiles"));
    wendl::ManualTimeSource time;
    time.setWallClock(wendl::Timestamp::fromMillis(kNowMs));
    DatabaseService database(databaseConnection(wendl::test::run(initializeDatabasePlatform()),
                                                [path = dir.path()]() -> QCoro::Task<QString> { co_return path; }),
                             time);
    GroupDatabaseStore groups(database, [] { return QStringLiteral("p1"); });
    const wendl::test::GroupPerson owner = wendl::test::groupPerson(QStringLiteral("owner"));
    wendl::test::GroupEngineHarness p1(wendl::test::groupPerson(QStringLiteral("p1")), &groups);
    {
        // p1 has joined the owner's group.
        wendl::PrivateGroup group = wendl::test::signedGroup(
            owner, wendl::test::manifestObject(kGroup, QStringLiteral("Crew"), owner, {&owner, &p1.local}));
        group.accepted = true;
        group.joined = {owner.profile.id, p1.local.profile.id};
        wendl::GroupStore::Records records;
        wendl::test::putGroup(records, group);
        wendl::test::run(groups.commit(std::move(records), {}));
    }
    p1.nowMs = kNowMs;
    p1.start();

    PlatformAttachmentStore storage(database, [&database, files](std::function<bool()> isCurrent) {
        auto resolver = [files]() -> QCoro::Task<AttachmentDirectories> {
            co_return AttachmentDirectories{files, files};
        };
        return std::make_unique<AttachmentStoragePreparation>(database, std::move(isCurrent), resolver,
                                                              AttachmentStoragePreparation::CopyFile{},
                                                              groupWriteIntentOf);
    });
    MessageHistoryGuards guards;
    GroupAttachmentStore store(database, [] { return QStringLiteral("p1"); },
                               [](const GroupAttachmentBinding &) { return true; });
    GroupAttachmentInbox inbox(storage, guards, store);
    AppServices services;
    MediaOptimizationService media(services);
    GroupAttachmentSource source(guards, inbox, media, groups);
    wendl::test::run(source.ready());

    const AttachmentFilePtr pickedFile = std::make_shared<const PathFile>(file.path);
    int round = 0;
    const double before = residentMb();
    try {
        wendl::bench::inTurnTimed(
            state,
            [&] {
                const QString token = QString(22, u'a') + QStringLiteral("%1").arg(round, 2, 10, QChar(u'0'));
                return seconds([&] {
                    wendl::test::run(source.post(token, {}, *p1.engine, pickedFile, kGroup, false, false,
                                                 QStringLiteral("the file")));
                });
            },
            [&] {
                const QString to = dir.filePath(QStringLiteral("floor-%1.bin").arg(round++));
                return seconds([&] { floorOnce(file.path, to); });
            });
    } catch (const std::exception &error) {
        state.SkipWithError(error.what());
    }
    growthMb = residentMb() - before;
    state.counters["resident growth MB"] = growthMb;
    state.SetBytesProcessed(kSize * std::int64_t(state.iterations()));
    wendl::test::run(inbox.close());
    wendl::test::run(storage.onClose());
    wendl::test::run(p1.engine->close());
    wendl::test::run(database.close());
}
BENCHMARK(BM_PostAgainstFloorInTurn)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::string inTurn = "BM_PostAgainstFloorInTurn/iterations:5/real_time";
    if (!reporter.ran(inTurn)) {
        return 0; // a filter left it out
    }
    // Bytes per second, ours over the floor's: the floor's time over ours, from the median. A
    // failed run gives 0, a missed figure.
    const double timeRatio = reporter.counter(inTurn, "ratio");
    wendl::bench::Figures figures;
    figures.atLeast("group attachment source post vs one read, two hashes and a durable write",
                    timeRatio > 0 ? 1 / timeRatio : 0.0, kRatioTarget);
    figures.atMost("group attachment source resident growth vs 100 MB", growthMb / kGrowthLimitMb, 1.0);
    return figures.exitCode();
}

// The 5,462 blocks of a 33,554,432-byte group attachment received through the attachment store
// (each block its own transaction with the checks before and after, then the verification on a
// worker, the write intent and the completion of the post's row) over a real database file,
// beside the floor of that work, the two in turn (the median of five): the same chunks inserted
// with a prepared sqlite3 statement on a file opened as the product opens its database, one
// SHA-256 of the file and one durable write of it. Fails when the store takes
// fewer than half the floor's blocks per second, or when its resident memory grows by 100 MB or
// more.

#include "bench_app.h"
#include "support/bench_database.h"

#include "platform/database_platform.h"
#include "service/groups/group_attachment_store.h"
#include "service/groups/group_database_store.h"
#include "service/storage/database_service.h"

#include "core/time_source.h"
#include "crypto/crypto.h"
#include "groups/group_attachment.h"
#include "support/group_fixture.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace wendloper;

namespace {

constexpr std::int64_t kSize = 33'554'432;
constexpr double kRatioTarget = 0.5;
constexpr double kGrowthLimitMb = 100;
const QString kGroup = QStringLiteral("crew");
const QString kReference = QStringLiteral("m1");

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

struct Prepared {
    QByteArray content;
    QString hash;
    std::vector<wendl::GroupAttachmentBlock> blocks;

    Prepared()
    {
        content.resize(kSize);
        quint32 state = 7;
        for (qint64 i = 0; i < kSize; ++i) {
            state = state * 1103515245u + 12345u;
            content[i] = char(state >> 24);
        }
        hash = QString::fromLatin1(wendl::crypto::sha256(content).toHex());
        for (qint64 offset = 0; offset < kSize; offset += wendl::GroupAttachmentBlock::blockSize) {
            blocks.push_back(wendl::GroupAttachmentBlock::make(content.mid(offset, wendl::GroupAttachmentBlock::blockSize),
                                                               hash, offset, kReference, kSize));
        }
    }
    wendl::GroupAttachment attachment() const
    {
        return wendl::GroupAttachment::make(QStringLiteral("video.mp4"), kSize, hash, QStringLiteral("video/mp4"),
                                            false);
    }
};

Prepared &prepared()
{
    static Prepared instance;
    return instance;
}

// The statements the store's connection runs while the blocks are persisted, per block.
double statementsPerBlock = 0;

int countStatement(unsigned, void *count, void *, void *)
{
    ++*static_cast<std::int64_t *>(count);
    return 0;
}

// One run of the store: the group and its post set up on a fresh database file outside the
// timing, then every block persisted, verified, written and completed; answers its seconds, 0 when
// the attachment did not complete, and keeps the largest resident growth seen in `growthMb`.
double storeOnce(double &growthMb)
{
    Prepared &p = prepared();
    QTemporaryDir dir;
    wendl::ManualTimeSource time;
    time.setWallClock(wendl::Timestamp::fromMillis(1'800'000'000'000));
    DatabaseService database(databaseConnection(wendl::test::run(initializeDatabasePlatform()),
                                                [path = dir.path()]() -> QCoro::Task<QString> { co_return path; }),
                             time);
    {
        // p1 holds the owner's post of the file.
        GroupDatabaseStore groups(database, [] { return QStringLiteral("p1"); });
        const wendl::test::GroupPerson owner = wendl::test::groupPerson(QStringLiteral("owner"));
        const wendl::test::GroupPerson p1 = wendl::test::groupPerson(QStringLiteral("p1"));
        wendl::PrivateGroup group = wendl::test::signedGroup(
            owner, wendl::test::manifestObject(kGroup, QStringLiteral("Crew"), owner, {&owner, &p1}));
        wendl::Json message = wendl::test::groupMessage(kReference, QStringLiteral("owner"), 1'800'000'000'000,
                                                        1'800'086'400'000);
        message["attachment"] = p.attachment().toJson();
        group.messages.push_back(std::make_shared<wendl::Json>(std::move(message)));
        wendl::GroupStore::Records records;
        wendl::test::putGroup(records, group);
        wendl::test::run(groups.commit(std::move(records), {}));
    }
    GroupAttachmentStore store(database, [] { return QStringLiteral("p1"); },
                               [](const GroupAttachmentBinding &) { return true; });
    const GroupAttachmentBinding binding(p.attachment(), QStringLiteral("owner"), kGroup, QStringLiteral("p1"),
                                         kReference);
    const QString path = dir.filePath(QStringLiteral("video.mp4"));
    sqlite3 *handle = wendl::test::run(
        [&database]() -> QCoro::Task<sqlite3 *> {
            const std::shared_ptr<Database> opened = co_await database.database();
            co_return co_await opened->run([](SqliteConnection &connection) { return connection.handle(); });
        }());
    std::int64_t statements = 0;
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, countStatement, &statements);
    const double before = residentMb();
    QElapsedTimer timer;
    timer.start();
    for (const wendl::GroupAttachmentBlock &block : p.blocks) {
        wendl::test::run(store.persistBlock(binding, block, {}));
    }
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    statementsPerBlock = double(statements) / double(p.blocks.size());
    bool completed = false;
    {
        VerifiedGroupAttachment verified = wendl::test::run(store.verify(binding, {}));
        wendl::test::run(store.prepareWrite(binding, verified, path, {}));
        completed = wendl::test::run(store.complete(binding, verified, path, {}));
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    // Taken once the verified bytes are gone: what the store itself keeps.
    growthMb = std::max(growthMb, residentMb() - before);
    wendl::test::run(database.close());
    return completed ? seconds : 0.0;
}

// One run of the floor on a fresh file opened as the product opens its database: the same chunks
// inserted with a prepared statement, each its own transaction, one SHA-256 of the file and one
// durable write of it; answers its seconds, 0 when a step failed.
double floorOnce()
{
    Prepared &p = prepared();
    QTemporaryDir dir;
    const std::shared_ptr<Database> database =
        wendl::bench::openFloorDatabase(dir.filePath(QStringLiteral("floor.db")), [](SqliteConnection &connection) {
            connection.execute(QStringLiteral("CREATE TABLE chunks (id TEXT NOT NULL, offset INTEGER NOT NULL, "
                                              "bytes BLOB NOT NULL, PRIMARY KEY (id, offset))"));
        });
    sqlite3 *db = wendl::bench::floorHandle(*database);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO chunks (id, offset, bytes) VALUES (?, ?, ?)", -1, &insert, nullptr);
    const QByteArray id = QByteArrayLiteral("group:crew:m1");
    const QString path = dir.filePath(QStringLiteral("video.mp4"));
    bool failed = false;
    QElapsedTimer timer;
    timer.start();
    for (const wendl::GroupAttachmentBlock &block : p.blocks) {
        sqlite3_bind_text(insert, 1, id.constData(), int(id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 2, block.offset());
        sqlite3_bind_blob(insert, 3, block.data().constData(), int(block.data().size()), SQLITE_STATIC);
        failed = sqlite3_step(insert) != SQLITE_DONE || failed;
        sqlite3_reset(insert);
    }
    benchmark::DoNotOptimize(wendl::crypto::sha256(p.content));
    QFile file(path);
    failed = !file.open(QIODevice::WriteOnly) || file.write(p.content) != kSize || !file.flush()
             || ::fsync(file.handle()) != 0 || failed;
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    sqlite3_finalize(insert);
    wendl::test::run(database->close());
    return failed ? 0.0 : seconds;
}

double growthMb = 0;

// The store and its floor in turn within each iteration, so that load on the machine falls on
// both alike; the "ratio" counter is the median of the store's time over the floor's.
void BM_GroupAttachmentStoreAgainstFloorInTurn(benchmark::State &state)
{
    prepared();
    wendl::bench::inTurnTimed(
        state, [] { return storeOnce(growthMb); }, [] { return floorOnce(); });
    state.counters["resident growth MB"] = growthMb;
    state.counters["statements per block"] = statementsPerBlock;
    state.SetItemsProcessed(state.iterations() * std::int64_t(prepared().blocks.size()));
}
BENCHMARK(BM_GroupAttachmentStoreAgainstFloorInTurn)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::string inTurn = "BM_GroupAttachmentStoreAgainstFloorInTurn/iterations:5/real_time";
    if (!reporter.ran(inTurn)) {
        return 0; // a filter left it out
    }
    // Blocks per second, the store's over the floor's; a failed run gives 0, a missed figure.
    const double over = reporter.counter(inTurn, "ratio");
    const double ratio = over > 0 ? 1.0 / over : 0.0;
    wendl::bench::Figures figures;
    figures.atLeast("group attachment store vs prepared inserts, hash and durable write", ratio, kRatioTarget);
    figures.atMost("group attachment store resident growth vs 100 MB", growthMb / kGrowthLimitMb, 1.0);
    return figures.exitCode();
}

// The 5,462 blocks of a 33,554,432-byte group attachment received through the attachment store
// (each block its own transaction with the checks before and after, then the verification on a
// worker, the write intent and the completion of the post's row) over a real database file,
// beside the floor of that work in the same run: the same chunks inserted with a prepared sqlite3
// statement, one SHA-256 of the file and one durable write of it. Fails when the store takes
// fewer than half the floor's blocks per second, or when its resident memory grows by 100 MB or
// more.

#include "bench_app.h"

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
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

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

double growthMb = 0;

void BM_GroupAttachmentStore(benchmark::State &state)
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
    const double before = residentMb();
    for (auto _ : state) {
        for (const wendl::GroupAttachmentBlock &block : p.blocks) {
            wendl::test::run(store.persistBlock(binding, block, {}));
        }
        VerifiedGroupAttachment verified = wendl::test::run(store.verify(binding, {}));
        wendl::test::run(store.prepareWrite(binding, verified, path, {}));
        if (!wendl::test::run(store.complete(binding, verified, path, {}))) {
            state.SkipWithError("the attachment did not complete");
        }
    }
    growthMb = residentMb() - before;
    state.counters["resident growth MB"] = growthMb;
    state.SetItemsProcessed(std::int64_t(p.blocks.size()));
    wendl::test::run(database.close());
}
BENCHMARK(BM_GroupAttachmentStore)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PreparedInsertsHashAndDurableWrite(benchmark::State &state)
{
    Prepared &p = prepared();
    QTemporaryDir dir;
    sqlite3 *db = nullptr;
    if (sqlite3_open(QDir(dir.path()).filePath(QStringLiteral("floor.db")).toUtf8().constData(), &db) != SQLITE_OK) {
        state.SkipWithError("cannot open the floor database");
        return;
    }
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE chunks (id TEXT NOT NULL, "
                 "offset INTEGER NOT NULL, bytes BLOB NOT NULL, PRIMARY KEY (id, offset))",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO chunks (id, offset, bytes) VALUES (?, ?, ?)", -1, &insert, nullptr);
    const QByteArray id = QByteArrayLiteral("group:crew:m1");
    const QString path = dir.filePath(QStringLiteral("video.mp4"));
    for (auto _ : state) {
        for (const wendl::GroupAttachmentBlock &block : p.blocks) {
            sqlite3_bind_text(insert, 1, id.constData(), int(id.size()), SQLITE_STATIC);
            sqlite3_bind_int64(insert, 2, block.offset());
            sqlite3_bind_blob(insert, 3, block.data().constData(), int(block.data().size()), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) {
                state.SkipWithError("insert failed");
            }
            sqlite3_reset(insert);
        }
        benchmark::DoNotOptimize(wendl::crypto::sha256(p.content));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(p.content) != kSize || !file.flush() ||
            ::fsync(file.handle()) != 0) {
            state.SkipWithError("the durable write failed");
        }
    }
    state.SetItemsProcessed(std::int64_t(p.blocks.size()));
    sqlite3_finalize(insert);
    sqlite3_close(db);
}
BENCHMARK(BM_PreparedInsertsHashAndDurableWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::string floor = "BM_PreparedInsertsHashAndDurableWrite/iterations:1";
    const std::string ours = "BM_GroupAttachmentStore/iterations:1";
    if (!reporter.ran(floor) || !reporter.ran(ours)) {
        return 0; // a filter left one of them out
    }
    // A failed run gives 0, a missed figure.
    const double ratio = reporter.ratio(floor, ours);
    wendl::bench::Figures figures;
    figures.atLeast("group attachment store vs prepared inserts, hash and durable write", ratio, kRatioTarget);
    figures.atMost("group attachment store resident growth vs 100 MB", growthMb / kGrowthLimitMb, 1.0);
    return figures.exitCode();
}

// 10,000 feature records written in one transaction: through FeatureStore.commit, and as raw
// prepared sqlite3 inserts of the same rows into a file opened as the system database is,
// measured in turn.

#include "bench_app.h"
#include "support/bench_database.h"

#include "platform/database_platform.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"

#include "core/time_source.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>

using namespace wendloper;

namespace {

// Builds both databases and all rows up front, so that the timed parts hold little beyond the
// writes themselves. BM_FeatureStoreCommit hands two lambdas to inTurnTimed, the raw one first,
// and each returns its own seconds. Main then finds that run by name, reads its "ratio" counter
// and turns it into the exit code.
constexpr int kRecords = 10'000;

QString recordId(int n)
{
    return QStringLiteral("record-%1").arg(n);
}

QString recordData(int n)
{
    return QStringLiteral("{\"version\":1,\"n\":%1,\"payload\":\"%2\"}").arg(n).arg(QString(64, QLatin1Char('x')));
}

void check(int rc, sqlite3 *db)
{
    // Exec and prepare succeed with SQLITE_OK, a finished insert with SQLITE_DONE. Anything else
    // aborts, since a failed write would still be timed as work.
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

// Our commit and the raw inserts of the same rows, in turn in every iteration so that load on the
// machine falls on both alike; the "ratio" counter is the median of raw time over ours, which is
// our records per second over raw's.
void BM_FeatureStoreCommit(benchmark::State &state)
{
    // Declared first and so destroyed last, after the databases living inside it.
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("ours"));
    QDir(dir.path()).mkpath(QStringLiteral("raw"));
    wendl::RealTimeSource time;
    auto factory = QCoro::waitFor(initializeDatabasePlatform());
    QString path = QDir(dir.path()).filePath(QStringLiteral("ours"));
    DatabaseService service(databaseConnection(factory, [path]() -> QCoro::Task<QString> { co_return path; }), time);
    FeatureStore store(service);
    FeatureStore::Records records;
    for (int n = 0; n < kRecords; ++n) {
        records.insert_or_assign(recordId(n), recordData(n));
    }
    // Opens the database now, so that the first timed commit does not pay for it.
    QCoro::waitFor(service.database());

    auto floor = std::make_unique<wendl::bench::FloorDatabase>(QDir(dir.path()).filePath(QStringLiteral("raw")));
    sqlite3 *db = floor->handle();
    // Converted to UTF-8 ahead of the timing; these vectors also own the bytes that the statement
    // binds without copying.
    std::vector<QByteArray> ids;
    std::vector<QByteArray> data;
    for (int n = 0; n < kRecords; ++n) {
        ids.push_back(recordId(n).toUtf8());
        data.push_back(recordData(n).toUtf8());
    }
    sqlite3_stmt *insert = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) "
                             "VALUES (?, ?, ?, ?)",
                             -1, &insert, nullptr),
          db);

    // Each side counts its own rounds: bench_0, then bench_1. A fresh namespace per round means
    // new rows are added, where a repeated one would replace the earlier rows.
    int round = 0;
    int rawRound = 0;
    wendl::bench::inTurnTimed(
        state,
        [&] {
            return wendl::bench::timed(
                [&] {
                    const QByteArray nameSpace = QStringLiteral("bench_%1").arg(rawRound++).toUtf8();
                    // Without an explicit transaction sqlite would commit each of the inserts on
                    // its own.
                    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
                    for (int n = 0; n < kRecords; ++n) {
                        sqlite3_bind_text(insert, 1, nameSpace.constData(), int(nameSpace.size()), SQLITE_STATIC);
                        sqlite3_bind_text(insert, 2, ids[n].constData(), int(ids[n].size()), SQLITE_STATIC);
                        sqlite3_bind_text(insert, 3, data[n].constData(), int(data[n].size()), SQLITE_STATIC);
                        sqlite3_bind_int64(insert, 4, 1'700'000'000'000);
                        check(sqlite3_step(insert), db);
                        // A stepped statement has to be reset before it can be bound again.
                        sqlite3_reset(insert);
                    }
                    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
                },
                1);
        },
        [&] {
            const double seconds = wendl::bench::timed(
                [&] { QCoro::waitFor(store.commit(QStringLiteral("bench_%1").arg(round++), records, {})); }, 1);
            // Only the commit's time is reported as the iteration's; the raw time shows up through
            // the ratio alone.
            state.SetIterationTime(seconds);
            return seconds;
        });
    state.SetItemsProcessed(state.iterations() * kRecords);
    // Finalized while its connection is still open.
    sqlite3_finalize(insert);
    floor.reset();
    QCoro::waitFor(service.close());
}
BENCHMARK(BM_FeatureStoreCommit)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    // UseManualTime adds the "/manual_time" suffix. If the registration changes and this string
    // does not, the run counts as filtered out and main returns 0 unchecked.
    const std::string run = "BM_FeatureStoreCommit/manual_time";
    if (!reporter.ran(run)) {
        return 0; // a filter left it out
    }
    wendl::bench::Figures figures;
    // Raw at 90 ms against ours at 100 ms gives 0.9 and passes; 70 ms against 100 ms gives 0.7 and
    // misses.
    figures.atLeast("FeatureStore.commit records/s vs raw sqlite3", reporter.counter(run, "ratio"), 0.8);
    return figures.exitCode();
}

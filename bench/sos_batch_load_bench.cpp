// The SOS sender's load of 128 stored batches of 1,000 jobs each from a real SQLite file, beside
// raw prepared sqlite3 reads of the same records parsed by the JSON reader alone. The sender's
// loads per second should stay at least half the raw ones, measured with the two run in turn.

#include "bench_app.h"
#include "support/bench_database.h"

#include "model/sos_batch.h"
#include "platform/database_platform.h"
#include "service/safety/sos_sender_service.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "testing/drive.h"
#include "testing/fake_safety_transport.h"

#include "core/json.h"
#include "core/time_source.h"
#include "core/utf8.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

using namespace wendloper;

namespace {

constexpr int kBatches = 128;
constexpr int kJobs = 1'000;

QString token(const char *prefix, int n)
{
    const int width = 24 - int(qstrlen(prefix));
    return QStringLiteral("%1%2").arg(QString::fromLatin1(prefix)).arg(n, width, 10, QLatin1Char('0'));
}

wendl::Json batchRecord(int b, const QString &owner)
{
    wendl::Json jobs = wendl::Json::array();
    wendl::Json references = wendl::Json::object();
    wendl::Json admitted = wendl::Json::array();
    for (int j = 0; j < kJobs; ++j) {
        const std::string id = wendl::utf8::encodeStd(token("j", b * kJobs + j));
        jobs.push_back({{"id", id}, {"target", {{"id", "peer-" + std::to_string(j)}, {"name", "Contact"}}}});
        references[id] = id;
        if (j % 2 == 0) {
            admitted.push_back(id);
        }
    }
    wendl::Json batch{{"id", wendl::utf8::encodeStd(token("b", b))},
                      {"text", "SOS\nI need help near the old bridge"},
                      {"authorName", "Ann"},
                      {"created", "2026-01-02T03:04:05.000006Z"},
                      {"jobs", std::move(jobs)},
                      {"references", std::move(references)},
                      {"admitted", std::move(admitted)},
                      {"failed", wendl::Json::array()},
                      {"publicAdmitted", false},
                      {"publicFailed", false}};
    return wendl::Json{{"owner", wendl::utf8::encodeStd(owner)}, {"batch", std::move(batch)}};
}

struct Fixture {
    QTemporaryDir dir;
    wendl::ManualTimeSource time;
    std::unique_ptr<DatabaseService> database;
    std::shared_ptr<FeatureStore> store;
    FakeSafetyTransport transport{time, QStringLiteral("me")};

    Fixture()
    {
        database = wendl::bench::databaseIn(dir.path(), time);
        store = std::make_shared<FeatureStore>(*database);
        FeatureStore::Records records;
        for (int b = 0; b < kBatches; ++b) {
            records.insert_or_assign(token("b", b), wendl::json::writeString(batchRecord(b, transport.meshId)));
        }
        require(drive(store->commit(QString::fromLatin1(SosSenderService::kBatchNamespace), records, {})).error);
    }
    ~Fixture() { drive(wendl::toTask(database->close())); }

    static void require(const std::exception_ptr &error)
    {
        if (error) {
            std::fprintf(stderr, "set-up failed\n");
            std::abort();
        }
    }
};

// One sender started on the file until its batches are loaded, and closed; false when a batch
// did not load.
bool senderLoad(Fixture &fixture)
{
    SosSenderService sender(SosSenderCollaborators{[] { return QStringLiteral("Ann"); }, [] { return true; }, nullptr,
                                                   fixture.store, fixture.database.get(), [] { return QStringList(); },
                                                   &fixture.transport, &fixture.time});
    drive(wendl::toTask(sender.ready()));
    const bool complete = sender.batches().size() == kBatches;
    drive(sender.onClose());
    return complete;
}

void BM_SosSenderLoad(benchmark::State &state)
{
    Fixture fixture;
    for (auto _ : state) {
        if (!senderLoad(fixture)) {
            state.SkipWithError("not every batch loaded");
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SosSenderLoad)->Unit(benchmark::kMillisecond);

// The floor: the batch rows read straight from the file and each parsed.
class RawLoad {
public:
    explicit RawLoad(const Fixture &fixture)
    {
        if (sqlite3_open(QDir(fixture.dir.path()).filePath(QStringLiteral("wendloper.db")).toUtf8().constData(), &db_)
            != SQLITE_OK) {
            std::abort();
        }
        if (sqlite3_prepare_v2(db_, "SELECT id, data FROM feature_records WHERE namespace = ? ORDER BY updated", -1,
                               &select_, nullptr)
            != SQLITE_OK) {
            std::abort();
        }
    }
    ~RawLoad()
    {
        sqlite3_finalize(select_);
        sqlite3_close(db_);
    }
    RawLoad(const RawLoad &) = delete;
    RawLoad &operator=(const RawLoad &) = delete;

    // The number of records read.
    int operator()()
    {
        sqlite3_bind_text(select_, 1, SosSenderService::kBatchNamespace, -1, SQLITE_STATIC);
        int loaded = 0;
        while (sqlite3_step(select_) == SQLITE_ROW) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(select_, 1));
            const wendl::Json value = wendl::json::parse(QByteArrayView(text, sqlite3_column_bytes(select_, 1)));
            benchmark::DoNotOptimize(value);
            ++loaded;
        }
        sqlite3_reset(select_);
        return loaded;
    }

private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *select_ = nullptr;
};

void BM_RawSqliteLoad(benchmark::State &state)
{
    Fixture fixture;
    RawLoad load(fixture);
    for (auto _ : state) {
        if (load() != kBatches) {
            state.SkipWithError("not every record read");
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteLoad)->Unit(benchmark::kMillisecond);

// Both loads in turn on one file, so that load on the machine falls on both alike; the "ratio"
// counter is the median of the sender's time over the raw time.
void BM_SosSenderLoadInTurn(benchmark::State &state)
{
    Fixture fixture;
    RawLoad raw(fixture);
    bool complete = true;
    wendl::bench::inTurn(
        state, [&] { complete = senderLoad(fixture) && complete; }, [&] { complete = raw() == kBatches && complete; },
        1);
    if (!complete) {
        state.SkipWithError("not every batch loaded");
    }
}
BENCHMARK(BM_SosSenderLoadInTurn)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    // Loads per second, the sender's over raw, is the raw time over the sender's, both measured in
    // turn.
    const std::string inTurn = "BM_SosSenderLoadInTurn/iterations:5";
    if (!reporter.ran(inTurn)) {
        return 0; // a filter left it out
    }
    const double over = reporter.counter(inTurn, "ratio");
    wendl::bench::Figures figures;
    figures.atLeast("SOS sender loads/s vs raw sqlite3 reads + JSON", over > 0 ? 1.0 / over : 0.0, 0.5);
    return figures.exitCode();
}

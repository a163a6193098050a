// A group engine starting over 32 groups of 500 messages each in a real database file, beside the
// floor of that work: a prepared select of the same message rows, a JSON parse of each row's
// record and 32 Ed25519 verifications, timed in turn (the median of 21 pairs). Fails when the
// engine makes fewer than half the floor's rows per second.

#include "bench_app.h"

#include "platform/database_platform.h"
#include "service/groups/group_database_store.h"
#include "service/storage/database_service.h"

#include "core/time_source.h"
#include "support/group_fixture.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

using namespace wendloper;

namespace {

constexpr int kGroups = 32;
constexpr int kMessages = 500;
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr double kRatioTarget = 0.5;

struct Prepared {
    QTemporaryDir dir;
    wendl::RealTimeSource time;
    std::unique_ptr<DatabaseService> service;
    std::unique_ptr<GroupDatabaseStore> store;
    wendl::test::GroupPerson local = wendl::test::groupPerson(QStringLiteral("me"));
    wendl::test::GroupPerson bea = wendl::test::groupPerson(QStringLiteral("bea"));
    std::vector<wendl::PrivateGroup> groups;

    Prepared()
    {
        auto factory = QCoro::waitFor(initializeDatabasePlatform());
        const QString path = dir.path();
        service = std::make_unique<DatabaseService>(
            databaseConnection(factory, [path]() -> QCoro::Task<QString> { co_return path; }), time);
        store = std::make_unique<GroupDatabaseStore>(*service, [] { return QStringLiteral("me"); });
        wendl::GroupStore::Records records;
        for (int g = 0; g < kGroups; ++g) {
            wendl::PrivateGroup group = wendl::test::signedGroup(
                local, wendl::test::manifestObject(QStringLiteral("group%1").arg(g), QStringLiteral("Crew"), local,
                                                   {&local, &bea}));
            group.accepted = true;
            for (int m = 0; m < kMessages; ++m) {
                group.messages.push_back(std::make_shared<wendl::Json>(wendl::test::groupMessage(
                    QStringLiteral("m%1").arg(m), m % 2 ? QStringLiteral("me") : QStringLiteral("bea"), kNow + m,
                    kNow + 86400000 * 30, wendl::Json{{"bea", "delivered"}})));
            }
            wendl::test::putGroup(records, group);
            groups.push_back(group);
        }
        QCoro::waitFor(store->commit(std::move(records), {}));
    }
    QString file() const { return QDir(dir.path()).filePath(DatabaseService::fileName()); }
};

Prepared &prepared()
{
    static Prepared instance;
    return instance;
}

// One engine start over the prepared file.
void startEngine(Prepared &p)
{
    wendl::test::GroupEngineHarness harness{p.local, p.store.get()};
    harness.nowMs = kNow;
    QCoro::waitFor(harness.engine->start());
    if (harness.engine->groups().size() != std::size_t(kGroups) || harness.engine->hasQuarantinedData()) {
        std::abort();
    }
}

// The floor: the message rows through a prepared select, each record parsed, each manifest verified.
class Floor {
public:
    explicit Floor(Prepared &p)
        : keys_(p.local.identity->publicKeys())
    {
        if (sqlite3_open_v2(p.file().toUtf8().constData(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            std::abort();
        }
        sqlite3_prepare_v2(db_,
                           "SELECT id, conversationId, uniqueId, groupData FROM messages WHERE conversationId IS "
                           "NOT NULL AND groupData IS NOT NULL ORDER BY dateTime ASC",
                           -1, &select_, nullptr);
        for (const wendl::PrivateGroup &group : p.groups) {
            manifests_.push_back({group.manifest.toUtf8(), group.signature});
        }
    }
    ~Floor()
    {
        sqlite3_finalize(select_);
        sqlite3_close(db_);
    }
    Floor(const Floor &) = delete;
    Floor &operator=(const Floor &) = delete;

    void run()
    {
        std::size_t rows = 0;
        while (sqlite3_step(select_) == SQLITE_ROW) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(select_, 3));
            benchmark::DoNotOptimize(wendl::Json::parse(text, text + sqlite3_column_bytes(select_, 3)));
            ++rows;
        }
        sqlite3_reset(select_);
        for (const auto &[manifest, signature] : manifests_) {
            if (!wendl::MeshIdentity::verifyNow(manifest, signature, keys_)) {
                std::abort();
            }
        }
        if (rows != std::size_t(kGroups * kMessages)) {
            std::abort();
        }
    }

private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *select_ = nullptr;
    std::vector<std::pair<QByteArray, QString>> manifests_;
    wendl::Json keys_;
};

void BM_GroupEngineStart(benchmark::State &state)
{
    Prepared &p = prepared();
    for (auto _ : state) {
        startEngine(p);
    }
    state.SetItemsProcessed(state.iterations() * kGroups * kMessages);
}
BENCHMARK(BM_GroupEngineStart)->Unit(benchmark::kMillisecond);

void BM_PreparedSelectParseAndVerify(benchmark::State &state)
{
    Floor floor(prepared());
    for (auto _ : state) {
        floor.run();
    }
    state.SetItemsProcessed(state.iterations() * kGroups * kMessages);
}
BENCHMARK(BM_PreparedSelectParseAndVerify)->Unit(benchmark::kMillisecond);

// The two in turn, one start and one floor pass per iteration: the figure is the median's.
void BM_StartAndFloorInTurn(benchmark::State &state)
{
    Prepared &p = prepared();
    Floor floor(p);
    wendl::bench::inTurn(
        state, [&] { startEngine(p); }, [&] { floor.run(); }, 1);
}
BENCHMARK(BM_StartAndFloorInTurn)->Iterations(21)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    // Rows per second, ours over the floor's, is the floor's time over ours: the inverse of the
    // in-turn counter.
    const char *inTurn = "BM_StartAndFloorInTurn/iterations:21";
    if (!reporter.ran(inTurn)) {
        return 0; // a filter left it out
    }
    const double oursOverFloor = reporter.counter(inTurn, "ratio");
    wendl::bench::Figures figures;
    figures.atLeast("engine start vs prepared select, parse and verify", oursOverFloor > 0 ? 1 / oursOverFloor : 0.0,
                    kRatioTarget);
    return figures.exitCode();
}

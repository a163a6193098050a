// The Bitchat history store beside the bare query it performs, timed in the same run: a thread of
// 10,000 messages paged newest to oldest through privateThreadPage (40 pages of at most 256 rows,
// each in an operation of the store's chain, with its checks and its transaction) and through one
// prepared sqlite3 statement of the same columns and rows on a connection of its own. The store
// must keep at least 0.3 times the bare rows per second. A privateThreads page over 1,000 threads
// is reported beside it.

#include "bench_app.h"
#include "support/sqlite_history.h"

#include "service/bitchat/bitchat_history_store.h"
#include "service/storage/database_service.h"

#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

using namespace wendloper;

namespace {

constexpr int kThreadRows = 10'000;
constexpr int kThreads = 1'000;
constexpr double kFloor = 0.3;

const QString kPersona = QStringLiteral("0123456789abcdef");
const QString kNoise = QString(64, QLatin1Char('a'));

using wendl::bench::checkSqlite;

QString noiseOf(int thread)
{
    return QStringLiteral("%1").arg(thread, 64, 16, QLatin1Char('0'));
}

// One thread of 10,000 rows on account "thread" and 1,000 threads of one row on account "many".
void fill(const QString &file)
{
    sqlite3 *db = nullptr;
    checkSqlite(sqlite3_open(file.toUtf8().constData(), &db), db);
    checkSqlite(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt *insert = nullptr;
    checkSqlite(sqlite3_prepare_v2(db,
                                   "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, "
                                   "outgoing, body, recorded_at, queued_at, attempts, state, message_type) "
                                   "VALUES (?, ?, ?, ?, ?, ?, 1, 1, 0, 2, 0)",
                                   -1, &insert, nullptr),
                db);
    const QByteArray persona = kPersona.toUtf8();
    const auto row = [&](const char *account, const QByteArray &noise, int n) {
        const QByteArray id = QByteArray("message-") + QByteArray::number(n);
        const QByteArray body = QByteArray("A private message of a usual length, number ") + QByteArray::number(n);
        sqlite3_bind_text(insert, 1, account, -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, persona.constData(), int(persona.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, noise.constData(), int(noise.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 5, n % 2);
        sqlite3_bind_text(insert, 6, body.constData(), int(body.size()), SQLITE_TRANSIENT);
        checkSqlite(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    };
    for (int n = 0; n < kThreadRows; ++n) {
        row("thread", kNoise.toUtf8(), n);
    }
    for (int n = 0; n < kThreads; ++n) {
        row("many", noiseOf(n).toUtf8(), n);
    }
    sqlite3_finalize(insert);
    checkSqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

// Made in main and gone before the application object, whose loop its close drives.
std::unique_ptr<wendl::bench::SqliteHistory> filled;

wendl::bench::SqliteHistory &history()
{
    return *filled;
}

std::int64_t sequenceOf(const BitchatHistoryRow &row)
{
    return std::get<std::int64_t>(row.value(QStringLiteral("sequence")));
}

QCoro::Task<int> pageThrough(BitchatHistoryStore &store)
{
    int rows = 0;
    std::optional<std::int64_t> before;
    while (true) {
        const BitchatHistoryPage page =
            co_await wendl::toTask(store.privateThreadPage(before, kPersona, kNoise, [] { return true; }));
        rows += int(page.size());
        if (page.size() < 256) {
            co_return rows;
        }
        before = sequenceOf(page.front());
    }
}

void BM_StoreThreadPages(benchmark::State &state)
{
    BitchatHistoryStore store(QStringLiteral("thread"), [] { return true; }, *history().service, kPersona);
    for (auto _ : state) {
        if (QCoro::waitFor(pageThrough(store)) != kThreadRows) {
            std::abort();
        }
    }
    QCoro::waitFor(wendl::toTask(store.close()));
    state.SetItemsProcessed(state.iterations() * kThreadRows);
}
BENCHMARK(BM_StoreThreadPages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareThreadPages(benchmark::State &state)
{
    sqlite3 *db = nullptr;
    checkSqlite(sqlite3_open(history().file().toUtf8().constData(), &db), db);
    sqlite3_stmt *page = nullptr;
    checkSqlite(sqlite3_prepare_v2(db,
                                   "SELECT * FROM bitchat_private_messages WHERE account = ? AND persona = ? AND "
                                   "noise = ? AND sequence < ? ORDER BY sequence DESC LIMIT 256",
                                   -1, &page, nullptr),
                db);
    const QByteArray persona = kPersona.toUtf8();
    const QByteArray noise = kNoise.toUtf8();
    for (auto _ : state) {
        int rows = 0;
        std::int64_t before = std::numeric_limits<std::int64_t>::max();
        while (true) {
            sqlite3_bind_text(page, 1, "thread", -1, SQLITE_STATIC);
            sqlite3_bind_text(page, 2, persona.constData(), int(persona.size()), SQLITE_STATIC);
            sqlite3_bind_text(page, 3, noise.constData(), int(noise.size()), SQLITE_STATIC);
            sqlite3_bind_int64(page, 4, before);
            int inPage = 0;
            while (sqlite3_step(page) == SQLITE_ROW) {
                for (int column = 0; column < sqlite3_column_count(page); ++column) {
                    if (sqlite3_column_type(page, column) == SQLITE_TEXT) {
                        benchmark::DoNotOptimize(sqlite3_column_text(page, column));
                    } else {
                        benchmark::DoNotOptimize(sqlite3_column_int64(page, column));
                    }
                }
                before = sqlite3_column_int64(page, 0);
                ++inPage;
            }
            sqlite3_reset(page);
            rows += inPage;
            if (inPage < 256) {
                break;
            }
        }
        if (rows != kThreadRows) {
            std::abort();
        }
    }
    sqlite3_finalize(page);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kThreadRows);
}
BENCHMARK(BM_BareThreadPages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StorePrivateThreads(benchmark::State &state)
{
    BitchatHistoryStore store(QStringLiteral("many"), [] { return true; }, *history().service, kPersona);
    for (auto _ : state) {
        const BitchatHistoryPage page =
            QCoro::waitFor(wendl::toTask(store.privateThreads(std::nullopt, [] { return true; })));
        if (page.size() != 256) {
            std::abort();
        }
    }
    QCoro::waitFor(wendl::toTask(store.close()));
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_StorePrivateThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    filled = std::make_unique<wendl::bench::SqliteHistory>(fill);
    const int ran = app.run(&reporter);
    filled.reset();
    if (ran != 0) {
        return 1;
    }
    wendl::bench::Figures figures;
    const std::string ours = "BM_StoreThreadPages/real_time";
    const std::string bare = "BM_BareThreadPages/real_time";
    if (reporter.ran(ours) && reporter.ran(bare)) {
        // Rows per second of ours over the bare query's: the bare time over ours.
        figures.atLeast("thread pages vs bare sqlite3 rows/s", reporter.ratio(bare, ours), kFloor);
    }
    return figures.exitCode();
}

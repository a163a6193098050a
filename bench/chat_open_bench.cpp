// Opening a conversation of 10,000 messages on the messages controller: the first page of 20, and
// the scroll through all 500 pages to the oldest message, each beside raw prepared sqlite3 reading
// every column of the same rows with the repository's query, in one run. Fails when ours makes
// fewer than 0.3 of the raw rows per second on either, or when resident memory grows by 64 MB or
// more over the scroll.

#include "bench_app.h"
#include "support/resident_memory.h"
#include "support/sqlite_history.h"

#include "controller/messages_controller.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/messaging/message_repository.h"
#include "service/shell/error_handler_service.h"
#include "service/storage/database_service.h"
#include "testing/fake_messaging_peers.h"

#include "core/time_source.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

using namespace wendloper;

namespace {

using wendl::bench::checkSqlite;
using wendl::bench::drainEvents;

constexpr int kMessages = 10'000;
constexpr int kPageSize = MessagesController::kPageSize;
constexpr double kRatioTarget = 0.3;
constexpr double kMemoryLimitMb = 64;
const QString kOwnId = QStringLiteral("0123456789ab");
const QString kPeerId = QStringLiteral("peer00000001");

// The repository's chat page query.
constexpr const char *kChatQuery =
    "SELECT * FROM messages WHERE conversationId IS NULL AND ((toDeviceId = ? AND fromDeviceId = ?) OR "
    "(toDeviceId = ? AND fromDeviceId = ?)) ORDER BY dateTime DESC LIMIT ? OFFSET ?";

// One conversation: texts both ways, a minute apart, all read.
void fillHistory(const QString &path)
{
    sqlite3 *db = nullptr;
    checkSqlite(sqlite3_open(path.toUtf8().constData(), &db), db);
    sqlite3_stmt *insert = nullptr;
    checkSqlite(sqlite3_prepare_v2(db,
                             "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, "
                             "message, dateTime, uniqueId, createdAt, updatedAt, isRead, status) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 'read')",
                             -1, &insert, nullptr),
          db);
    checkSqlite(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    const QByteArray own = kOwnId.toUtf8();
    const QByteArray peer = kPeerId.toUtf8();
    const QDateTime start(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
    for (int n = 0; n < kMessages; ++n) {
        const bool sent = n % 2 == 0;
        const QByteArray text = QStringLiteral("message %1 with some words in it").arg(n).toUtf8();
        const QByteArray when = start.addSecs(60LL * n).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz000Z")).toUtf8();
        const QByteArray unique = QStringLiteral("message-%1").arg(n).toUtf8();
        sqlite3_bind_int64(insert, 1, sent ? 1 : 0);
        sqlite3_bind_text(insert, 2, sent ? peer.constData() : own.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, sent ? "Peer" : "Me", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, sent ? own.constData() : peer.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, sent ? "Me" : "Peer", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 6, text.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 7, when.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 8, unique.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 9, when.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 10, when.constData(), -1, SQLITE_TRANSIENT);
        checkSqlite(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    }
    checkSqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

using History = wendl::bench::SqliteHistory;

History *sharedHistory = nullptr;
double scrollGrowthMb = 0;

// The controller over the history's registry, without messaging: it only pages.
struct Controller {
    Controller()
    {
        History &h = *sharedHistory;
        services.add(unowned(*h.service));
        services.add(unowned(logging));
        services.add(std::make_shared<ErrorHandlerService>(services, logging, h.time));
        services.add<LocalProfile>(std::make_shared<FakeLocalProfile>(kOwnId, QStringLiteral("Me")));
        services.add(std::make_shared<MessageRepository>(services));
        auto created = std::make_shared<MessagesController>(services, h.time, logging.createLogger(QStringLiteral("bench")));
        controller = &services.add(created);
    }
    ~Controller() { QCoro::waitFor(wendl::toTask(services.reset())); }

    LoggingService logging{false};
    AppServices services;
    MessagesController *controller = nullptr;
};

void BM_ControllerFirstPage(benchmark::State &state)
{
    Controller c;
    for (auto _ : state) {
        QCoro::waitFor(c.controller->openChatWith(kPeerId));
        drainEvents();
        if (c.controller->messages().size() != kPageSize) {
            state.SkipWithError("the first page does not hold 20 messages");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPageSize);
}
BENCHMARK(BM_ControllerFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ControllerScrollToOldest(benchmark::State &state)
{
    Controller c;
    for (auto _ : state) {
        QCoro::waitFor(c.controller->openChatWith(kPeerId));
        const double before = wendl::bench::residentNowMb();
        while (c.controller->hasMore()) {
            QCoro::waitFor(c.controller->loadMoreMessages());
        }
        drainEvents();
        scrollGrowthMb = std::max(scrollGrowthMb, wendl::bench::residentNowMb() - before);
        if (c.controller->messages().size() != kMessages) {
            state.SkipWithError("the scroll did not list every message once");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ControllerScrollToOldest)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every column of one page of rows.
std::int64_t readPage(sqlite3_stmt *query, int offset)
{
    const QByteArray own = kOwnId.toUtf8();
    const QByteArray peer = kPeerId.toUtf8();
    sqlite3_bind_text(query, 1, own.constData(), int(own.size()), SQLITE_STATIC);
    sqlite3_bind_text(query, 2, peer.constData(), int(peer.size()), SQLITE_STATIC);
    sqlite3_bind_text(query, 3, peer.constData(), int(peer.size()), SQLITE_STATIC);
    sqlite3_bind_text(query, 4, own.constData(), int(own.size()), SQLITE_STATIC);
    sqlite3_bind_int64(query, 5, kPageSize);
    sqlite3_bind_int64(query, 6, offset);
    std::int64_t rows = 0;
    std::int64_t seen = 0;
    while (sqlite3_step(query) == SQLITE_ROW) {
        ++rows;
        for (int column = 0; column < sqlite3_column_count(query); ++column) {
            switch (sqlite3_column_type(query, column)) {
            case SQLITE_INTEGER:
                seen += sqlite3_column_int64(query, column);
                break;
            case SQLITE_NULL:
                break;
            default:
                seen += QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(query, column)),
                                          sqlite3_column_bytes(query, column))
                            .size();
                break;
            }
        }
    }
    sqlite3_reset(query);
    benchmark::DoNotOptimize(seen);
    return rows;
}

struct RawQuery {
    RawQuery()
    {
        checkSqlite(sqlite3_open(sharedHistory->file().toUtf8().constData(), &db), db);
        checkSqlite(sqlite3_prepare_v2(db, kChatQuery, -1, &query, nullptr), db);
    }
    ~RawQuery()
    {
        sqlite3_finalize(query);
        sqlite3_close(db);
    }
    sqlite3 *db = nullptr;
    sqlite3_stmt *query = nullptr;
};

void BM_RawSqliteFirstPage(benchmark::State &state)
{
    RawQuery raw;
    for (auto _ : state) {
        benchmark::DoNotOptimize(readPage(raw.query, 0));
    }
    state.SetItemsProcessed(state.iterations() * kPageSize);
}
BENCHMARK(BM_RawSqliteFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSqliteScrollToOldest(benchmark::State &state)
{
    RawQuery raw;
    for (auto _ : state) {
        std::int64_t rows = 0;
        for (int offset = 0; offset < kMessages; offset += kPageSize) {
            rows += readPage(raw.query, offset);
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RawSqliteScrollToOldest)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    auto shared = std::make_unique<History>(fillHistory);
    sharedHistory = shared.get();
    const int ran = app.run(&reporter);
    QCoro::waitFor(wendl::toTask(shared->service->close()));
    sharedHistory = nullptr;
    shared.reset();
    if (ran != 0) {
        return 1;
    }
    // Rows per second, ours over raw, is raw time over ours.
    const double first = reporter.ratio("BM_RawSqliteFirstPage/real_time", "BM_ControllerFirstPage/real_time");
    const double scroll =
        reporter.ratio("BM_RawSqliteScrollToOldest/real_time", "BM_ControllerScrollToOldest/real_time");
    if (first <= 0 || scroll <= 0) {
        return 0; // a filter left one of them out
    }
    std::printf("\nRows/s against raw sqlite3 (target at least %.2f): first page %.3f, scroll %.3f\n", kRatioTarget,
                first, scroll);
    std::printf("Resident memory growth over the scroll: %.1f MB (limit %.0f MB)\n", scrollGrowthMb, kMemoryLimitMb);
    return first >= kRatioTarget && scroll >= kRatioTarget && scrollGrowthMb < kMemoryLimitMb ? 0 : 1;
}

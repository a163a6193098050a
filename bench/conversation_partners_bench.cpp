// One reload of the conversation partners over a 10,000-message history with 500 partners: the
// devices controller's reload (the repository's query, the devices built, the displayed list
// rebuilt) beside the same query through raw prepared sqlite3 reading every column, in one run.
// Fails when ours makes fewer than half the raw reloads per second.

#include "bench_app.h"
#include "support/sqlite_history.h"

#include "controller/devices_controller.h"
#include "service/core/app_services.h"
#include "service/contacts/blacklist_service.h"
#include "service/contacts/trusted_peers_service.h"
#include "service/storage/database_service.h"
#include "service/shell/error_handler_service.h"
#include "service/core/logging_service.h"
#include "service/messaging/message_repository.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_transport_ports.h"
#include "transport/local/connection_registry.h"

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

// The 10,000 rows are dealt round-robin, so each of the 500 partners gets exactly 20 messages. The
// reload benchmark checks for kPartners displayed devices, so kMessages must not drop below
// kPartners.
constexpr int kMessages = 10'000;
constexpr int kPartners = 500;
// Lower bound for raw time divided by our time. Raw 4 ms against ours 5 ms gives 0.8 and passes;
// raw 4 ms against ours 10 ms gives 0.4 and fails.
constexpr double kRatioTarget = 0.5;
// The same id is written into the rows, given to the fake login and bound to the raw query. If
// these differed, the query would match no conversation of this user.
const QString kOwnId = QStringLiteral("0123456789ab");

// The partner query of the message rows, without hidden content.
constexpr const char *kPartnerQuery =
    "WITH visible AS (SELECT id, dateTime, sent, isRead, message, fileName, express, fromDisplayName, "
    "toDisplayName, CASE WHEN fromDeviceId = ? THEN toDeviceId ELSE fromDeviceId END AS partner FROM messages "
    "WHERE conversationId IS NULL AND (fromDeviceId = ? OR toDeviceId = ?)), ranked AS (SELECT *, ROW_NUMBER() "
    "OVER (PARTITION BY partner ORDER BY dateTime DESC, id DESC) AS position, MAX(dateTime) OVER (PARTITION BY "
    "partner) AS latest, SUM(CASE WHEN sent = 0 AND isRead = 0 THEN 1 ELSE 0 END) OVER (PARTITION BY partner) AS "
    "unread FROM visible) SELECT r.partner AS device_id, r.latest AS last_activity, r.unread, r.message AS "
    "preview, r.fileName AS file_name, r.express, COALESCE(d.username, CASE WHEN r.sent = 0 THEN "
    "r.fromDisplayName ELSE r.toDisplayName END, r.partner) AS username, COALESCE(d.age, 0) AS age, "
    "COALESCE(d.gender, 'unspecified') AS gender FROM ranked r LEFT JOIN device_info d ON d.device_id = "
    "r.partner WHERE r.position = 1 ORDER BY last_activity DESC, device_id ASC";

// The history: every partner a mix of sent and received texts, some unread, a few with a file.
void fillHistory(const QString &path)
{
    // The insert needs an existing messages table, so the schema has to be in the file at this
    // path before the function runs.
    sqlite3 *db = nullptr;
    checkSqlite(sqlite3_open(path.toUtf8().constData(), &db), db);
    sqlite3_stmt *insert = nullptr;
    checkSqlite(sqlite3_prepare_v2(db,
                             "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, "
                             "message, dateTime, uniqueId, createdAt, updatedAt, fileName, express, isRead, status) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'sent')",
                             -1, &insert, nullptr),
          db);
    // One transaction around the whole fill. Without it SQLite would commit each insert on its
    // own, and building 10,000 rows would take far longer.
    checkSqlite(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    const QByteArray own = kOwnId.toUtf8();
    for (int n = 0; n < kMessages; ++n) {
        const int partner = n % kPartners;
        // 500 is not a multiple of 3, so direction changes within a partner: for partner 0, n = 0
        // is sent, 500 and 1000 are received, 1500 is sent again.
        const bool sent = n % 3 == 0;
        // Zero-padded to eight digits, so partner 7 becomes peer00000007, twelve characters like
        // kOwnId.
        const QByteArray peer = QStringLiteral("peer%1").arg(partner, 8, 10, QLatin1Char('0')).toUtf8();
        const QByteArray name = QStringLiteral("Partner %1").arg(partner).toUtf8();
        const QByteArray text = QStringLiteral("message %1 with some words in it").arg(n).toUtf8();
        // Fixed-width fields make text order equal time order, which the query's ORDER BY and MAX
        // on dateTime depend on. n = 1234 gives day 3 at 02:34. The day stops at 28 and so is
        // valid, and because it cycles, a partner's newest message need not be the one inserted
        // last.
        const QByteArray when = QStringLiteral("2025-01-%1T%2:%3:00.000000")
                                    .arg(1 + n % 28, 2, 10, QLatin1Char('0'))
                                    .arg(n / 600 % 24, 2, 10, QLatin1Char('0'))
                                    .arg(n % 60, 2, 10, QLatin1Char('0'))
                                    .toUtf8();
        const QByteArray unique = QStringLiteral("message-%1").arg(n).toUtf8();
        sqlite3_bind_int64(insert, 1, sent ? 1 : 0);
        // SQLITE_TRANSIENT makes SQLite copy the text at once. The own id and the peer swap places
        // with the direction, so the query's CASE has to pick the partner from either column.
        sqlite3_bind_text(insert, 2, sent ? peer.constData() : own.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, sent ? name.constData() : "Me", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, sent ? own.constData() : peer.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, sent ? "Me" : name.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, text.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 7, when.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 8, unique.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 9, when.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 10, when.constData(), -1, SQLITE_TRANSIENT);
        if (n % 17 == 0) {
            sqlite3_bind_text(insert, 11, "photo.jpg", -1, SQLITE_STATIC);
        } else {
            // Bindings survive sqlite3_reset, so the null must be bound explicitly; otherwise the
            // rows after n = 0 would keep photo.jpg.
            sqlite3_bind_null(insert, 11);
        }
        if (n % 13 == 0) {
            // Values run from 0 to 7: n = 26 stores 2 and n = 104 stores 0, so a stored zero
            // occurs as well as null.
            sqlite3_bind_int64(insert, 12, n % 8);
        } else {
            sqlite3_bind_null(insert, 12);
        }
        // The query counts a row as unread only if it is also received: n = 5 counts, n = 15 is
        // sent and does not. As 500 is a multiple of 5, the zeros fall on every fifth partner.
        sqlite3_bind_int64(insert, 13, n % 5 == 0 ? 0 : 1);
        checkSqlite(sqlite3_step(insert), db);
        // A stepped statement must be reset before new values can be bound for the next row.
        sqlite3_reset(insert);
    }
    checkSqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

using History = wendl::bench::SqliteHistory;

// Built by main before the run and closed after it, while the event loop still exists.
History *sharedHistory = nullptr;

History &history()
{
    // Valid only between main setting the pointer and clearing it; a benchmark body must not call
    // it outside app.run.
    return *sharedHistory;
}

// Times one reload from the change signal until the source has answered and the pending events are
// drained. The library may call this function several times while it settles on an iteration
// count, and each call builds its own services over the one shared history.
void BM_DevicesControllerPartnerReload(benchmark::State &state)
{
    History &h = history();
    LoggingService logging(false);
    AppServices services;
    services.add(unowned(*h.service));
    services.add(unowned(logging));
    services.add(std::make_shared<ErrorHandlerService>(services, logging, h.time));
    auto connections = std::make_shared<ConnectionRegistry>(services);
    services.add<ConnectionService>(connections);
    MessageRepository &repository = services.add(std::make_shared<MessageRepository>(services));
    FakePreferenceStore preferences;
    TrustedPeersService trusted(preferences);
    BlacklistService blocks(preferences, trusted);
    trusted.init();
    blocks.init();
    FakeTransportLogin login(kOwnId, QStringLiteral("Me"));

    // Counts finished queries, which gives the timed loop something to wait on. It is declared
    // before the controller, as is the repository, so both outlive the source that captures them
    // by reference.
    int answered = 0;
    DevicesController::PartnerSource source = [&repository, &answered](QString ownId)
        -> QCoro::Task<std::vector<ConversationSummary>> {
        QCoro::Task<std::vector<ConversationSummary>> reading = repository.getConversationPartners(ownId);
        std::vector<ConversationSummary> rows = co_await std::move(reading);
        // Raised after the rows are read but before they are handed back, so at this point the
        // controller has not yet received them.
        ++answered;
        co_return rows;
    };
    DevicesController controller(DevicesController::Dependencies{
        login, *connections, blocks, trusted, repository, {}, h.time, logging.createLogger(QStringLiteral("bench")),
        nullptr, nullptr, source});
    controller.onInit();
    // Waits for the controller's start outside the timed loop, so the iterations measure reloads
    // alone.
    QCoro::waitFor(wendl::toTask(controller.ready()));
    // Guards the comparison: with fewer partners displayed, our side would be doing less work than
    // the raw query it is measured against.
    if (controller.displayedDevices().size() != kPartners) {
        state.SkipWithError("the history does not hold 500 partners");
        return;
    }

    for (auto _ : state) {
        // Taken before the signal, so that an answer arriving during the emit also counts. With
        // answered at 1, the loop below runs until it reaches 2.
        const int before = answered;
        Q_EMIT repository.changes();
        // The reload is asynchronous and runs through this thread's event loop, so the loop has to
        // keep pumping events. It ends only on a new answer, which means the signal must lead to a
        // query.
        while (answered == before) {
            QCoreApplication::processEvents();
            drainEvents();
        }
        // The counter rises before the controller has the rows, so this drain lets the rest of the
        // reload run inside the timed section.
        drainEvents();
        benchmark::DoNotOptimize(controller.displayedDevices().size());
    }
    state.SetItemsProcessed(state.iterations());
    // The controller is closed before the services it refers to are reset.
    QCoro::waitFor(controller.onClose());
    QCoro::waitFor(wendl::toTask(services.reset()));
}
// Wall time includes the waiting between signal and answer, which CPU time could miss. UseRealTime
// also adds the /real_time suffix that main uses to look the run up.
BENCHMARK(BM_DevicesControllerPartnerReload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSqlitePartnerQuery(benchmark::State &state)
{
    History &h = history();
    sqlite3 *db = nullptr;
    checkSqlite(sqlite3_open(h.file().toUtf8().constData(), &db), db);
    sqlite3_stmt *query = nullptr;
    // Prepared once outside the loop, so parsing and planning the SQL are not part of the raw
    // time.
    checkSqlite(sqlite3_prepare_v2(db, kPartnerQuery, -1, &query, nullptr), db);
    const QByteArray own = kOwnId.toUtf8();
    for (auto _ : state) {
        // The query has three placeholders, and each takes the own id: one in the CASE, two in the
        // WHERE.
        for (int parameter = 1; parameter <= 3; ++parameter) {
            sqlite3_bind_text(query, parameter, own.constData(), int(own.size()), SQLITE_STATIC);
        }
        std::int64_t seen = 0;
        // Kept outside the loop condition so that the code that ended the stepping can be checked
        // afterwards: SQLITE_DONE or an error.
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(query); ++column) {
                switch (sqlite3_column_type(query, column)) {
                case SQLITE_INTEGER:
                    seen += sqlite3_column_int64(query, column);
                    break;
                case SQLITE_NULL:
                    break;
                default:
                    // Text is decoded into a QString, so the raw side also pays for the conversion
                    // from UTF-8. Adding the sizes to seen keeps the reads from being optimized
                    // away.
                    seen += QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(query, column)),
                                              sqlite3_column_bytes(query, column))
                                .size();
                    break;
                }
            }
        }
        checkSqlite(rc, db);
        sqlite3_reset(query);
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(state.iterations());
    sqlite3_finalize(query);
    sqlite3_close(db);
}
BENCHMARK(BM_RawSqlitePartnerQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    // The history is built before app.run, so filling it is in neither measurement.
    auto shared = std::make_unique<History>(fillHistory);
    sharedHistory = shared.get();
    const int ran = app.run(&reporter);
    // The database is closed and the history freed before the result is examined, so a failed run
    // takes the same cleanup path.
    QCoro::waitFor(wendl::toTask(shared->service->close()));
    sharedHistory = nullptr;
    shared.reset();
    if (ran != 0) {
        return 1;
    }
    // Reloads per second, ours over raw, is raw time over ours.
    const double ratio =
        reporter.ratio("BM_RawSqlitePartnerQuery/real_time", "BM_DevicesControllerPartnerReload/real_time");
    if (!reporter.ran("BM_RawSqlitePartnerQuery/real_time") ||
        !reporter.ran("BM_DevicesControllerPartnerReload/real_time")) {
        return 0; // a filter left one of them out
    }
    wendl::bench::Figures figures;
    figures.atLeast("partner reloads/s vs raw query", ratio, kRatioTarget);
    return figures.exitCode();
}

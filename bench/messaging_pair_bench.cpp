// 10,000 texts sent from one device to another through two whole messaging stacks (each with its
// own database file), until every text is delivered and its receipt applied; beside it, raw
// prepared sqlite3 statements making the same writes in the same transactions, on two files with
// the same schema opened as the system database is: a sent row with its outbox record, and the
// retry count with the sent status, in one transaction each, as the stack writes them; every
// other write in its own.

#include "bench_app.h"
#include "support/bench_database.h"

#include "platform/database_platform.h"
#include "service/storage/database_service.h"
#include "testing/drive.h"
#include "testing/messaging_pair.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <set>

using namespace wendloper;

namespace {

constexpr int kTexts = 10'000;

void BM_MessagingPairTexts(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        std::unique_ptr<MessagingPair> created = std::move(*drive(MessagingPair::create(dir.path())).value);
        MessagingPair &pair = *created;
        // A text may be published as delivered more than once (by its send and by its receipt).
        std::set<QString> delivered;
        QObject::connect(&pair.a.messages(), &MessageService::updatedMessages, [&](const Message &message) {
            if (message.status == MessageStatus::delivered) {
                delivered.insert(message.uniqueId);
            }
        });
        state.ResumeTiming();
        for (int n = 0; n < kTexts; ++n) {
            drive(pair.a.messages().sendMessage(QStringLiteral("text %1").arg(n), QStringLiteral("b"),
                                                QStringLiteral("B")));
            // The receiver's queue of receipts drains as it would between user sends.
            if (n % 50 == 49) {
                pair.waitForDeliveries(60'000);
                // The devices' lists of what was published and the loop transports' lists of what
                // was sent are test records, not the stack's work.
                for (MessagingDevice *device : {&pair.a, &pair.b}) {
                    device->incoming.clear();
                    device->updated.clear();
                    device->transport.sent.clear();
                    device->transport.attempts.clear();
                }
            }
        }
        if (!pair.waitFor([&] { return int(delivered.size()) >= kTexts; }, 600'000)) {
            state.SkipWithError("not every text was delivered");
        }
        state.PauseTiming();
        drive(pair.close());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kTexts);
}
BENCHMARK(BM_MessagingPairTexts)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void check(int rc, sqlite3 *db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

struct Statement {
    sqlite3 *db = nullptr;
    sqlite3_stmt *statement = nullptr;
    Statement(sqlite3 *database, const char *sql) : db(database)
    {
        check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db);
    }
    ~Statement() { sqlite3_finalize(statement); }
    // Binds the texts in order and runs the statement (its own transaction unless one is open).
    void run(std::initializer_list<QByteArray> texts)
    {
        int index = 1;
        for (const QByteArray &text : texts) {
            sqlite3_bind_text(statement, index++, text.constData(), int(text.size()), SQLITE_TRANSIENT);
        }
        check(sqlite3_step(statement), db);
        sqlite3_reset(statement);
    }
};

// Runs `body` as one transaction on `db`.
template<typename Body>
void transaction(sqlite3 *db, Body body)
{
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    body();
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

void BM_RawSqliteSameWrites(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        QDir(dir.path()).mkpath(QStringLiteral("a"));
        QDir(dir.path()).mkpath(QStringLiteral("b"));
        auto floorA = std::make_unique<wendl::bench::FloorDatabase>(QDir(dir.path()).filePath(QStringLiteral("a")));
        auto floorB = std::make_unique<wendl::bench::FloorDatabase>(QDir(dir.path()).filePath(QStringLiteral("b")));
        sqlite3 *a = floorA->handle();
        sqlite3 *b = floorB->handle();
        state.ResumeTiming();
        {
            const char *insertSql =
                "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, sos, "
                "messageHash, dateTime, isDelivered, isRead, retryCount, status, uniqueId, createdAt, updatedAt, "
                "messageType, ptt) VALUES (?, ?, 'B', ?, 'A', ?, 0, ?, ?, ?, 0, 0, ?, ?, ?, ?, 'text', 0)";
            const char *recordSql =
                "INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, 1700000000000)";
            Statement insertA(a, insertSql);
            Statement outbox(a, recordSql);
            Statement retry(a, "UPDATE messages SET retryCount = 0 WHERE uniqueId = ?");
            Statement status(a, "UPDATE messages SET status = ?, updatedAt = ? WHERE uniqueId = ?");
            Statement delivered(a, "UPDATE messages SET status = 'delivered', isDelivered = 1, deliveredAt = ? "
                                   "WHERE uniqueId = ?");
            Statement insertB(b, insertSql);
            Statement receipt(b, recordSql);
            Statement removeReceipt(b, "DELETE FROM feature_records WHERE namespace = ? AND id = ?");
            const QByteArray time = "2026-12-15T19:00:00.000000Z";
            const QByteArray hash = QByteArray(64, 'f');
            for (int n = 0; n < kTexts; ++n) {
                const QByteArray id = "unique-" + QByteArray::number(n);
                const QByteArray text = "text " + QByteArray::number(n);
                const QByteArray receiptId = "a:" + id;
                transaction(a, [&] {
                    insertA.run({"1", "b", "a", text, hash, time, "0", "pending", id, time, time});
                    outbox.run({"private_outbox", id, "{\"started\":\"" + time + "\"}"});
                });
                transaction(a, [&] {
                    retry.run({id});
                    status.run({"sent", time, id});
                });
                insertB.run({"0", "b", "a", text, hash, time, "1", "delivered", id, time, time});
                receipt.run({"private_receipts", receiptId, "{\"created\":\"" + time + "\",\"ack\":{}}"});
                removeReceipt.run({"private_receipts", receiptId});
                delivered.run({time, id});
                status.run({"delivered", time, id});
            }
        }
        state.PauseTiming();
        floorA.reset();
        floorB.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kTexts);
}
BENCHMARK(BM_RawSqliteSameWrites)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    // Rows per second are texts over time: ours over raw is raw time over ours.
    const std::string raw = "BM_RawSqliteSameWrites/iterations:1/real_time";
    const std::string ours = "BM_MessagingPairTexts/iterations:1/real_time";
    if (!reporter.ran(raw) || !reporter.ran(ours)) {
        return 0; // a filter left one of them out
    }
    const double speed = reporter.ratio(raw, ours);
    wendl::bench::Figures figures;
    figures.atLeast("messaging pair texts/s vs raw sqlite3 writes", speed, 0.35);
    return figures.exitCode();
}

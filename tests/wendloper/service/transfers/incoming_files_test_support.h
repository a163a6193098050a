/*
 * Lets tests drive incoming-file records synchronously and then look at the rows they left behind.
 * Operations run in a blocking transaction on the service's own database, with the time taken from
 * the service, while the query helpers read the tables as plain SQL over a raw connection. A test
 * can create files, advance the fixture's time, and compare update stamps or chunk offsets before
 * and after.
 */
#pragma once

// A database with helpers to run incoming-file operations inside one transaction each.

#include "service/storage/database_service.h"
#include "service/storage/incoming_file_records.h"

#include "wendloper/service/storage/database_test_support.h"
#include "support/pattern_bytes.h"

#include <QStringList>

#include <chrono>
#include <set>
#include <type_traits>

namespace wendloper::test {

inline const QString kHashA = QString(64, QLatin1Char('a'));
inline const QString kHashB = QString(64, QLatin1Char('b'));

using wendl::test::patternBytes;

// Checks that `call` fails with IncomingFileCapacityReached and `message`.
template<typename Call>
void expectCapacityReached(Call &&call, const QString &message)
{
    // An error of another type is not caught here and reaches the calling test.
    try {
        call();
        ADD_FAILURE() << "no error; expected IncomingFileCapacityReached";
    } catch (const IncomingFileCapacityReached &error) {
        EXPECT_STREQ(error.typeName(), "IncomingFileCapacityReached");
        EXPECT_EQ(error.message().toStdString(), message.toStdString());
    }
}

struct IncomingFilesFixture : DatabaseFixture {
    // The base is constructed before this member, so `service` has to be set by the base's
    // constructor and not in a later SetUp().
    DatabaseService &database = *service;

    // Runs `work(transaction)` in one transaction of its own and returns what it returns.
    template<typename Work>
    auto inTransaction(Work work)
    {
        // The shared pointer keeps the database alive until the blocking run below returns, which
        // is also why the lambdas may capture `work` by reference.
        std::shared_ptr<Database> db = wendl::test::run(database.database());
        using Result = std::invoke_result_t<Work, DatabaseTransaction &>;
        if constexpr (std::is_void_v<Result>) {
            auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<> {
                work(tx);
                co_return;
            };
            wendl::test::run(db->transaction(body));
        } else {
            auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<Result> { co_return work(tx); };
            return wendl::test::run(db->transaction(body));
        }
    }

    wendl::Timestamp now() const { return database.incomingFileNow(); }
    void advance(std::chrono::milliseconds delta) { time.advance(delta); }

    void create(const QString &id, const QString &sender, std::int64_t size,
                IncomingFileDomain domain = IncomingFileDomain::privateDomain,
                std::optional<QString> hash = std::nullopt)
    {
        inTransaction([&](DatabaseTransaction &tx) {
            IncomingFileRecords::create(tx, id, sender, size, hash, now(), domain);
        });
    }
    std::set<QString> active()
    {
        // now() is read inside the transaction, so slots are judged at the fixture's current time,
        // after earlier advance() calls.
        return inTransaction([&](DatabaseTransaction &tx) { return IncomingFileSlots::active(tx, now()); });
    }

    QStringList query(const QString &sql) const
    {
        auto connection = raw();
        return rows(*connection, sql);
    }
    QString value(const QString &sql) const
    {
        auto connection = raw();
        return scalar(*connection, sql);
    }
    void execute(const QString &sql) const { raw()->execute(sql); }
    QString slotStamp(const QString &id) const
    {
        // The id goes into the SQL text unescaped, so test ids must not contain a single quote;
        // the same holds for rowStamp() and chunkOffsets().
        return value(QStringLiteral("SELECT updated FROM feature_records WHERE namespace = "
                                    "'private_file_slots' AND id = '%1'").arg(id));
    }
    QString rowStamp(const QString &id) const
    {
        return value(QStringLiteral("SELECT updated FROM incoming_files WHERE id = '%1'").arg(id));
    }
    QStringList chunkOffsets(const QString &id) const
    {
        return query(QStringLiteral("SELECT offset FROM incoming_chunks WHERE id = '%1' ORDER BY offset").arg(id));
    }
};

} // namespace wendloper::test

// The arrival stores' plans of a history erasure, applied by the database's history deletes in
// their own transaction (a real SQLite file).
#include "service/safety/arrival_history_erasure.h"

#include "model/message.h"

#include "wendloper/service/storage/database_test_support.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::run;

namespace {

// The tests erase history from a seeded database and check that arrival records, messages and
// in-memory commits change together or not at all. The constructor stores one message and one
// record in each of two namespaces. Each test wraps hand-built plans in an ArrivalHistoryErasure
// and passes it to the message delete through withArrivalErasure. Every plan's commit callback
// appends its namespace to one shared list, which shows how often and in what order the commits
// ran.
struct ArrivalHistoryErasureTest : ::testing::Test {
    DatabaseFixture db;
    DatabaseService &service = *db.service;
    FeatureStore store{service};
    QStringList committed;

    ArrivalHistoryErasureTest()
    {
        Message m(db.time.now(), QStringLiteral("peer"), QStringLiteral("Peer"), false, QStringLiteral("me"),
                  QStringLiteral("Me"), QStringLiteral("m1"));
        run(service.messageRows().insertMessage(m, nullptr, std::nullopt));
        run(store.put(QStringLiteral("arrival_sender"), QStringLiteral("s1"), QStringLiteral("{}")));
        run(store.put(QStringLiteral("arrival_inbox"), QStringLiteral("i1"), QStringLiteral("{}")));
    }

    ArrivalErasurePlan plan(const char *nameSpace, QStringList deletions, FeatureStore::Records records = {})
    {
        ArrivalErasurePlan p;
        p.nameSpace = QString::fromLatin1(nameSpace);
        p.deletions = std::move(deletions);
        p.records = std::move(records);
        // The callback holds its own copy of the name, so it does not depend on p, but it writes
        // through the fixture, which must outlive the erasure.
        p.commit = [this, name = p.nameSpace] { committed.append(name); };
        return p;
    }
    QStringList rowsOf(const QString &sql)
    {
        auto raw = db.raw();
        return rows(*raw, sql);
    }
    QStringList arrivalRows()
    {
        return rowsOf(QStringLiteral("SELECT namespace, id, data FROM feature_records ORDER BY namespace, id"));
    }
    void deleteMessage(ArrivalHistoryErasure &erasure)
    {
        run(service.withArrivalErasure(
            erasure, [&](ArrivalErasure attached) { return service.deleteMessage(QStringLiteral("m1"), attached); }));
    }
};

} // namespace

TEST_F(ArrivalHistoryErasureTest, PlansApplyAndCommitInListOrderOnce)
{
    FeatureStore::Records replaced;
    replaced.insert_or_assign(QStringLiteral("s2"), QStringLiteral("{\"kept\":true}"));
    // The first plan swaps s1 for s2 and the second only deletes i1, so of the two seeded rows
    // none is left and s2 is the single row at the end.
    ArrivalHistoryErasure erasure({plan("arrival_sender", {QStringLiteral("s1")}, replaced),
                                   plan("arrival_inbox", {QStringLiteral("i1")})},
                                  db.time);
    deleteMessage(erasure);
    EXPECT_TRUE(erasure.committed());
    EXPECT_EQ(committed, (QStringList{QStringLiteral("arrival_sender"), QStringLiteral("arrival_inbox")}));
    EXPECT_EQ(arrivalRows(), QStringList{QStringLiteral("arrival_sender|s2|{\"kept\":true}")});
    EXPECT_TRUE(rowsOf(QStringLiteral("SELECT uniqueId FROM messages")).isEmpty());
    // The delete above has already run both commits, so a repeated call must leave the list at two
    // names, not four.
    erasure.didCommit();
    EXPECT_EQ(committed.size(), 2) << "a second didCommit runs nothing";
}

TEST_F(ArrivalHistoryErasureTest, EmptyPlanTouchesNothing)
{
    {
        auto raw = db.raw();
        // With both triggers in place, inserting a record or deleting an existing one would abort
        // the whole delete. SQLite fires them per row, so a DELETE that matches no row would still
        // pass.
        raw->execute(QStringLiteral(
            "CREATE TRIGGER no_insert BEFORE INSERT ON feature_records BEGIN SELECT RAISE(ABORT, 'touched'); END;"
            "CREATE TRIGGER no_delete BEFORE DELETE ON feature_records BEGIN SELECT RAISE(ABORT, 'touched'); END;"));
    }
    ArrivalHistoryErasure erasure({plan("arrival_inbox", {})}, db.time);
    deleteMessage(erasure);
    // An empty plan still gets its commit callback, although it writes nothing.
    EXPECT_EQ(committed, QStringList{QStringLiteral("arrival_inbox")});
    EXPECT_EQ(arrivalRows().size(), 2);
}

TEST_F(ArrivalHistoryErasureTest, FailingWriteRollsBackMessagesAndRecordsTogether)
{
    {
        auto raw = db.raw();
        // Only the id 'refused' trips this trigger. The first plan holds no such row, so the
        // deletion of s1 must be undone by the rollback and not by a failure of its own.
        raw->execute(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON feature_records WHEN NEW.id = 'refused' "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    FeatureStore::Records refused;
    refused.insert_or_assign(QStringLiteral("refused"), QStringLiteral("{}"));
    ArrivalHistoryErasure erasure({plan("arrival_sender", {QStringLiteral("s1")}),
                                   plan("arrival_inbox", {QStringLiteral("i1")}, refused)},
                                  db.time);
    EXPECT_THROW(deleteMessage(erasure), DatabaseException);
    EXPECT_FALSE(erasure.committed());
    EXPECT_TRUE(committed.isEmpty()) << "no store changes its memory";
    EXPECT_EQ(arrivalRows().size(), 2);
    EXPECT_EQ(rowsOf(QStringLiteral("SELECT uniqueId FROM messages")), QStringList{QStringLiteral("m1")});
}

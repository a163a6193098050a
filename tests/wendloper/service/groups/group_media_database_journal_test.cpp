/*
 * Checks a journal that keeps group media jobs as rows of the feature_records table. Jobs go in
 * and out through commit and load, while stored() reads the table with SQL of its own, so the
 * tests see what reached the database. A commit takes writes, deletions and a test that can call
 * the whole of it off.
 */
#include "service/groups/group_media_database_journal.h"

#include "service/storage/database_service.h"

#include "wendloper/service/storage/database_test_support.h"
#include "support/expect_error.h"

#include "groups/group_errors.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::run;

namespace {

constexpr std::int64_t kTime = 1'800'000'000'321;

struct JournalTest : ::testing::Test, DatabaseFixture {
    GroupMediaDatabaseJournal journal{*service};

    JournalTest() { time.setWallClock(wendl::Timestamp::fromMillis(kTime)); }
    QStringList stored()
    {
        auto connection = raw();
        return rows(*connection, QStringLiteral("SELECT namespace, id, data, updated FROM feature_records ORDER BY id"));
    }
};

} // namespace

TEST_F(JournalTest, JobsAreRowsOfTheirNamespaceWrittenAndDeletedInOneCommit)
{
    run(journal.commit({{QStringLiteral("a"), QStringLiteral("{\"v\":1}")}, {QStringLiteral("b"), QStringLiteral("{}")}},
                       {}, {}));
    EXPECT_EQ(stored(), (QStringList{QStringLiteral("group_media_network|a|{\"v\":1}|1800000000321"),
                                     QStringLiteral("group_media_network|b|{}|1800000000321")}));
    // Writes c and deletes a in one commit. No row has the id "gone", and deleting it is no error;
    // b stays as it was.
    run(journal.commit({{QStringLiteral("c"), QStringLiteral("[]")}}, {QStringLiteral("a"), QStringLiteral("gone")},
                       [] { return true; }));
    const wendl::GroupMediaJournal::Records loaded = run(journal.load());
    QStringList ids;
    for (const auto &[id, text] : loaded) {
        ids.append(id + u'=' + text);
    }
    // Sorted so that the check does not depend on the order in which load() hands out the records.
    ids.sort();
    EXPECT_EQ(ids, (QStringList{QStringLiteral("b={}"), QStringLiteral("c=[]")}));
}

TEST_F(JournalTest, ACommitTestTurningFalseAtAnyPointWritesNothing)
{
    run(journal.commit({{QStringLiteral("kept"), QStringLiteral("{}")}}, {}, {}));
    const QStringList before = stored();
    // The test is asked before the deletions, before each of the two writes and at the end.
    for (int answersTrue = 0; answersTrue < 4; ++answersTrue) {
        SCOPED_TRACE(answersTrue);
        int asked = 0;
        wendl::test::expectError<wendl::GroupAdmissionCancelled>(
            [&] {
                // Two writes and the deletion of a stored row share the commit, so a half-done one
                // would show in stored(). With answersTrue at 2 the answers are true, true, false:
                // asked ends at 3, which also shows that nothing is asked after a refusal.
                run(journal.commit({{QStringLiteral("x"), QStringLiteral("1")}, {QStringLiteral("y"), QStringLiteral("2")}},
                                   {QStringLiteral("kept")}, [&] { return asked++ < answersTrue; }));
            },
            QString());
        EXPECT_EQ(asked, answersTrue + 1);
        EXPECT_EQ(stored(), before);
    }
}

/*
 * Checks the stores that keep mesh records as text under an id, each on a fresh database. The
 * queue store is compared with the raw table rows, while the feature stores are read back through
 * their own load. Feature stores share one database and are kept apart by namespace, so equal ids
 * must not collide. A guarded put joins a write with the removal of other rows, and either both
 * take effect or neither does.
 */
#include "service/storage/database_mesh_store.h"
#include "service/storage/feature_mesh_store.h"

#include "wendloper/service/storage/database_test_support.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::run;

TEST(DatabaseMeshStore, OneRowPerIdAndMissingRemovesAreHarmless)
{
    DatabaseFixture db;
    DatabaseMeshStore store(*db.service);
    EXPECT_TRUE(run(store.load()).isEmpty());

    run(store.put(QStringLiteral("p1"), QStringLiteral("first")));
    run(store.put(QStringLiteral("p2"), QStringLiteral("other")));
    run(store.put(QStringLiteral("p1"), QStringLiteral("second")));
    run(store.remove(QStringLiteral("never-there")));
    // The second put of p1 replaced its text and added no row. The helper joins the columns of a
    // row with a bar.
    EXPECT_EQ(rows(*db.raw(), QStringLiteral("SELECT id, frame FROM mesh_queue ORDER BY id")),
              (QStringList{QStringLiteral("p1|second"), QStringLiteral("p2|other")}));

    run(store.remove(QStringLiteral("p1")));
    EXPECT_EQ(run(store.load()), QStringList{QStringLiteral("other")});
}

TEST(FeatureMeshStore, NamespacesKeepRecordsOfOneIdApart)
{
    DatabaseFixture db;
    FeatureMeshStore flags(QStringLiteral("area_flags"), *db.service);
    PublicMeshStore posts(*db.service);
    run(flags.put(QStringLiteral("x"), QStringLiteral("flag")));
    run(posts.put(QStringLiteral("x"), QStringLiteral("post")));
    EXPECT_EQ(run(flags.load()), QStringList{QStringLiteral("flag")});
    EXPECT_EQ(run(posts.load()), QStringList{QStringLiteral("post")});

    // Clearing must stay within the posts' namespace: the flag with the same id x survives.
    run(posts.clear());
    EXPECT_TRUE(run(posts.load()).isEmpty());
    EXPECT_EQ(run(flags.load()), QStringList{QStringLiteral("flag")});
}

TEST(FeatureMeshStore, GuardedPutCommitsWriteAndEvictionsTogether)
{
    DatabaseFixture db;
    PublicMeshStore posts(*db.service);
    run(posts.put(QStringLiteral("old"), QStringLiteral("kept")));

    // The guard allows the writes, then turns false before the commit.
    int asked = 0;
    // The guard is asked twice: the first answer is true, the second false. The false result means
    // nothing was committed, so the new row is absent and the evicted one is still there.
    EXPECT_FALSE(run(posts.putGuarded(QStringLiteral("new"), QStringLiteral("text"),
                                      [&] { return ++asked == 1; }, {QStringLiteral("old")})));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(run(posts.load()), QStringList{QStringLiteral("kept")});

    // The same call with a guard that stays true: new is written and old removed in one step.
    EXPECT_TRUE(run(posts.putGuarded(QStringLiteral("new"), QStringLiteral("text"), [] { return true; },
                                     {QStringLiteral("old")})));
    EXPECT_EQ(run(posts.load()), QStringList{QStringLiteral("text")});

    // Without a guard the evictions still go with the write.
    EXPECT_TRUE(run(posts.putGuarded(QStringLiteral("third"), QStringLiteral("more"), {},
                                     {QStringLiteral("new")})));
    EXPECT_EQ(run(posts.load()), QStringList{QStringLiteral("more")});
}

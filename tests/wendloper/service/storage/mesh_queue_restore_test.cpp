// The router's start reloading its transit queue from the real database file.

#include "testing/mesh_test_node.h"

#include "wendloper/service/storage/database_test_support.h"
#include "mesh/mesh_wire.h"
#include "support/async_test_support.h"
#include "support/mesh_router_access.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::Json;
using wendl::test::run;
using Access = wendl::MeshRouterTestAccess;

namespace {

// Describes one row to store. The defaults give a frame that is accepted: kind data, a lifetime of
// 60 seconds and all of it left.
struct QueuedFrame {
    QString kind = QStringLiteral("data");
    std::int64_t lifetimeMs = 60'000;
    // Time left until the stored deadline.
    std::int64_t leftMs = 60'000;
    // When empty, no _localQueueOrder is written, and the router has to assign an order on
    // loading.
    std::optional<std::int64_t> order{};
    // Number of letters put in the body's data field to make the frame larger; zero leaves the
    // field out.
    qsizetype padding = 0;
    // Extra outer fields, added after signing.
    Json local = Json::object();
};

class MeshQueueRestoreTest : public ::testing::Test {
protected:
    // The directory and clock come before the node because its initialiser uses both, and members
    // are destroyed in reverse order, so they also outlive it.
    wendl::test::TempDir dir;
    MeshTestClock clock;
    std::unique_ptr<MeshTestNode> node = run(MeshTestNode::create(clock, dir.path()));
    // A second identity, so that frames can come from an author other than the node itself.
    std::unique_ptr<wendl::MeshIdentity> stranger = run(wendl::MeshIdentity::create());

    // The stored text of a frame signed by `author`, as the queue keeps it.
    QString stored(const wendl::MeshIdentity &author, const QString &id, const QueuedFrame &spec = {})
    {
        wendl::PeerProfile profile;
        profile.id = author.id();
        profile.name = QStringLiteral("Sender");
        profile.identity = author.publicKeys();
        Json body = Json::object();
        body["version"] = 4;
        body["kind"] = wendl::json::fromString(spec.kind);
        body["id"] = wendl::json::fromString(id);
        body["lifetimeMs"] = spec.lifetimeMs;
        body["profile"] = profile.toJson();
        if (spec.padding > 0) {
            body["data"] = wendl::json::fromString(QString(spec.padding, u'a'));
        }
        // Signing comes first and covers the body alone. The fields added below are local
        // bookkeeping, and adding them leaves the signature valid.
        Json frame = run(wendl::MeshWire::sign(wendl::json::writeString(body), author));
        // Milliseconds become microseconds: the default 60,000 ms gives a deadline 60,000,000
        // microseconds after the test clock's present time.
        frame["_localDeadline"] = wendl::json::fromString(clock.time.now().plusMicros(spec.leftMs * 1000).toIsoUtc());
        if (spec.order) {
            frame["_localQueueOrder"] = *spec.order;
        }
        // Copied last, so an entry here replaces a field of the same name set above.
        for (auto it = spec.local.begin(); it != spec.local.end(); ++it) {
            frame[it.key()] = it.value();
        }
        return wendl::json::writeString(frame);
    }

    void put(const QString &id, const QString &text) { run(node->queueStore().put(id, text)); }

    // Reopens the file and starts the router on it.
    void restartAndStart()
    {
        run(node->restart());
        run(node->start());
    }

    QStringList rowIds()
    {
        // Reads through a connection of its own, so the result shows what is in the file and not
        // what the router holds in memory. Rows come sorted by id.
        auto raw = SqliteConnection::open(node->databasePath());
        return test::rows(*raw, QStringLiteral("SELECT id FROM mesh_queue ORDER BY id"));
    }

    // Goes through the node each time, so call it again after a restart and do not keep the
    // reference.
    wendl::RouterState &state() { return Access::state(node->router()); }

    // Ids in the queue's own iteration order, which may differ from the sorted order of rowIds.
    QStringList queuedIds()
    {
        QStringList ids;
        for (const auto &[id, frame] : state()._queue) {
            ids.append(id);
        }
        return ids;
    }
};

} // namespace

TEST_F(MeshQueueRestoreTest, KeepsAsManyFramesAsTheQueueHolds)
{
    QStringList ids;
    for (int i = 0; i < 600; ++i) {
        // Padding to three digits, p000 to p599, makes the sorting by text in rowIds agree with
        // the numeric order.
        ids.append(QStringLiteral("p%1").arg(i, 3, 10, QLatin1Char('0')));
        put(ids.back(), stored(node->identity(), ids.back(), {.order = i}));
    }
    restartAndStart();
    // The frames with orders 0 to 511 stay, p000 to p511. The 88 beyond them are missing from the
    // queue and from the file, and the order counter stands at the highest one kept.
    EXPECT_EQ(queuedIds(), ids.mid(0, 512));
    EXPECT_EQ(rowIds(), ids.mid(0, 512));
    EXPECT_EQ(node->router().diagnostics().queued, 512);
    EXPECT_EQ(state()._queueOrder, 511);
}

TEST_F(MeshQueueRestoreTest, RefusedRowsAreDeletedAndUnreadableOnesLeftAlone)
{
    const wendl::MeshIdentity &own = node->identity();
    // Two hours left on a frame that lives 60 seconds: it is kept, but its deadline is shortened.
    put(QStringLiteral("a"), stored(own, QStringLiteral("a"), {.leftMs = 7'200'000, .order = 5}));
    put(QStringLiteral("b"), stored(own, QStringLiteral("b")));
    Json custody = Json::object();
    // Two relays are listed as having accepted the frame, which gives the count of 2 in the notice
    // checked at the end.
    custody["_accepted"] = Json::object({{"relay-1", true}, {"relay-2", true}});
    custody["_localReference"] = "ref-c";
    put(QStringLiteral("c"), stored(own, QStringLiteral("c"), {.order = 2, .local = custody}));
    put(QStringLiteral("public"), stored(own, QStringLiteral("public"), {.kind = QStringLiteral("public")}));
    // With nothing left the deadline equals the present time, and that already counts as expired.
    put(QStringLiteral("expired"), stored(own, QStringLiteral("expired"), {.leftMs = 0}));
    put(QStringLiteral("large"), stored(own, QStringLiteral("large"), {.padding = 70'656}));
    Json altered = wendl::json::parse(stored(own, QStringLiteral("altered")));
    // A real signature by the same author, but made for another body, so it fails for this one.
    altered["signature"] = wendl::json::parse(stored(own, QStringLiteral("other")))["signature"];
    put(QStringLiteral("altered"), wendl::json::writeString(altered));
    put(QStringLiteral("junk"), QStringLiteral("{not json"));

    restartAndStart();
    // Frames without an order come after every frame that has one.
    EXPECT_EQ(queuedIds(), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(state()._queue.at("a")["_localQueueOrder"], 5);
    EXPECT_EQ(state()._queue.at("b")["_localQueueOrder"], 6);
    EXPECT_EQ(state()._queue.at("c")["_localQueueOrder"], 2);
    EXPECT_FALSE(state()._queue.at("a").contains("_localDeadline"));
    // A deadline beyond the frame's own lifetime is cut to it.
    EXPECT_EQ(state()._deadlines.at("a"), clock.time.now().plusMicros(60'000'000));
    // The junk row cannot be parsed and stays in the file, while the refused frames lose their
    // rows.
    EXPECT_EQ(rowIds(), (QStringList{"a", "b", "c", "junk"}));

    // One notice for three restored frames: c is the one stored with relays and a reference.
    ASSERT_EQ(node->custodyNotices.size(), 1u);
    EXPECT_EQ(node->custodyNotices[0].packetId, "c");
    EXPECT_EQ(node->custodyNotices[0].localReference, "ref-c");
    EXPECT_EQ(node->custodyNotices[0].count, 2);
}

// The third two-hour frame of the same stranger is refused and its row deleted. The short frame
// after it is still taken, so the refusal does not stop the loading.
TEST_F(MeshQueueRestoreTest, LongLivedFramesOfAStrangerNeedDeposits)
{
    const QueuedFrame twoHours{.lifetimeMs = 7'200'000, .leftMs = 7'200'000};
    for (const char *id : {"long-1", "short-1", "long-2", "long-3", "short-2"}) {
        const bool longLived = QByteArray(id).startsWith("long");
        put(id, stored(*stranger, id, longLived ? twoHours : QueuedFrame{}));
    }
    restartAndStart();
    EXPECT_EQ(queuedIds(), (QStringList{"long-1", "short-1", "long-2", "short-2"}));
    EXPECT_EQ(rowIds(), (QStringList{"long-1", "long-2", "short-1", "short-2"}));
}

TEST_F(MeshQueueRestoreTest, ARouterReopenedAfterDisposeRestoresTheSameFrames)
{
    put(QStringLiteral("x"), stored(node->identity(), QStringLiteral("x"), {.order = 3}));
    put(QStringLiteral("y"), stored(*stranger, QStringLiteral("y")));
    restartAndStart();
    // Copies, not references, because the restart below replaces the state they are compared with.
    const auto queue = state()._queue;
    const auto deadlines = state()._deadlines;
    ASSERT_EQ(queue.size(), 2u);

    run(node->router().dispose());
    restartAndStart();
    // Equality covers the order numbers too, so y, stored without one, must end up with the same
    // number both times. The deadlines can match exactly because the test clock does not move in
    // between.
    EXPECT_EQ(state()._queue, queue);
    EXPECT_EQ(state()._deadlines, deadlines);
}

// A packet carried end to end over a line of three nodes, each on its own real database file:
// the relay in the middle keeps it in its persisted queue, retries it on schedule and floods it
// again after a restart.

#include "testing/mesh_test_node.h"

#include "database_test_support.h"
#include "mesh/mesh_wire.h"
#include "support/async_test_support.h"
#include "support/mesh_link_hub.h"
#include "support/mesh_router_access.h"
#include "support/temp_dir.h"

#include <QDeadlineTimer>
#include <QTest>

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::Json;
using wendl::test::run;
using Access = wendl::MeshRouterTestAccess;

namespace {

// Database work finishes on its own thread: lets events run until `done` holds or 5 s pass.
bool waitUntil(const std::function<bool()> &done)
{
    QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired()) {
        QTest::qWait(1);
        wendl::test::settle();
    }
    return done();
}

class MeshRelayTest : public ::testing::Test {
protected:
    wendl::test::TempDir dirA, dirB, dirC;
    MeshTestClock clock;
    std::unique_ptr<MeshTestNode> a = run(MeshTestNode::create(clock, dirA.path()));
    std::unique_ptr<MeshTestNode> b = run(MeshTestNode::create(clock, dirB.path()));
    std::unique_ptr<MeshTestNode> c = run(MeshTestNode::create(clock, dirC.path()));
    wendl::MeshLinkHub hub{clock.time};

    // Data frames `from` wrote on `link`, in order.
    std::vector<Json> dataOn(const QString &link, MeshTestNode &from)
    {
        std::vector<Json> out;
        for (const auto &entry : hub.writtenOn(link, &from.router())) {
            if (!entry.frame.is_null() &&
                wendl::json::parse(wendl::json::toQString(entry.frame.at("body")))["kind"] == "data") {
                out.push_back(entry.frame);
            }
        }
        return out;
    }
};

} // namespace

TEST_F(MeshRelayTest, LineOfThreeCarriesRetriesAndRestoresAPacket)
{
    run(a->start());
    run(b->start());
    run(c->start());
    run(hub.connect(*a, *b, QStringLiteral("lan:ab")));
    run(hub.connect(*b, *c, QStringLiteral("lan:bc")));
    // C's receipts are lost on the way back, so the relay keeps retrying.
    hub.knobs(QStringLiteral("lan:bc"), c->router()).drop = true;

    QByteArray payload(1024, '\0');
    for (int i = 0; i < payload.size(); ++i) {
        payload[i] = char(i * 7);
    }
    wendl::MeshSendOptions options;
    options.recipientProfile = c->profile();
    run(a->router().send(c->id(), payload, nullptr, options));
    ASSERT_TRUE(waitUntil([&] { return !c->deliveries.empty(); }));
    ASSERT_EQ(c->deliveries.size(), 1u);
    EXPECT_EQ(c->deliveries[0].payload, payload);
    EXPECT_EQ(c->deliveries[0].peer.profile.id, a->id());

    // The relay holds it with one hop and its deadline, on disk.
    wendl::RouterState &relay = Access::state(b->router());
    ASSERT_EQ(relay._queue.size(), 1u);
    const QString id = relay._queue.begin()->first;
    {
        auto raw = SqliteConnection::open(b->databasePath());
        const QStringList rows = test::rows(*raw, QStringLiteral("SELECT frame FROM mesh_queue"));
        ASSERT_EQ(rows.size(), 1);
        const Json stored = wendl::json::parse(rows[0]);
        EXPECT_EQ(stored["hops"], 1);
        EXPECT_EQ(wendl::Timestamp::parseIsoOrThrow(QString::fromStdString(stored["_localDeadline"].get<std::string>()), QStringLiteral("bad")),
                  relay._deadlines.at(id));
    }

    // Retries: the pause after the n-th write is 2^n s up to a minute, plus 0-249 ms; ticks run
    // each second, so a write lands on the first tick at or after its due time.
    const std::vector<int> pauses{1, 2, 4, 8, 16, 32, 60, 60};
    wendl::Timestamp lastWrite = clock.time.now();
    std::size_t writes = dataOn("lan:bc", *b).size();
    ASSERT_EQ(writes, 1u);
    for (std::size_t n = 0; n < pauses.size(); ++n) {
        SCOPED_TRACE(n);
        const wendl::Timestamp due = relay._nextRetry.at(id);
        const std::int64_t pause = due.micros() - lastWrite.micros();
        EXPECT_GE(pause, pauses[n] * 1'000'000);
        EXPECT_LT(pause, pauses[n] * 1'000'000 + 250'000);
        while (clock.time.now() < due) {
            QTest::qWait(1);
            EXPECT_EQ(dataOn("lan:bc", *b).size(), writes) << "early";
            clock.time.advance(std::chrono::seconds(1));
        }
        ASSERT_TRUE(waitUntil([&] { return dataOn("lan:bc", *b).size() > writes; }));
        writes = dataOn("lan:bc", *b).size();
        EXPECT_EQ(writes, n + 2);
        EXPECT_EQ(dataOn("lan:bc", *b).back()["hops"], 1);
        lastWrite = clock.time.now();
    }
    EXPECT_TRUE(dataOn("lan:ab", *b).empty()) << "never back toward the sender";
    EXPECT_EQ(c->deliveries.size(), 1u) << "no copy delivered twice";

    // Reopened on its file, the relay floods the restored frame once a link is back.
    hub.disconnect(QStringLiteral("lan:ab"));
    hub.disconnect(QStringLiteral("lan:bc"));
    run(b->restart());
    run(b->start());
    ASSERT_TRUE(Access::state(b->router())._queue.contains(id));
    run(hub.connect(*b, *c, QStringLiteral("lan:bc2")));
    ASSERT_TRUE(waitUntil([&] { return !dataOn("lan:bc2", *b).empty(); }));
    const std::vector<Json> restored = dataOn("lan:bc2", *b);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0]["hops"], 1);
    QTest::qWait(20);
    EXPECT_EQ(c->deliveries.size(), 1u);
}

TEST_F(MeshRelayTest, ReceiptsClearEveryQueueAndCustodyReachesTheAuthor)
{
    run(a->start());
    run(b->start());
    run(c->start());
    run(hub.connect(*a, *b, QStringLiteral("lan:ab")));
    run(hub.connect(*b, *c, QStringLiteral("lan:bc")));
    ASSERT_TRUE(waitUntil([&] { return a->router().hasRoute(c->id()) && c->router().hasRoute(a->id()); }));
    EXPECT_EQ(c->router().routeHops(a->id()), 2);
    const wendl::MeshRouterDiagnostics diagnostics = c->router().diagnostics();
    EXPECT_EQ(diagnostics.neighbours, 1);
    EXPECT_EQ(diagnostics.relayedPeers, 1);

    // The recipient's profile comes from the peer table; the send completes from C's receipt.
    wendl::MeshSendOptions options;
    options.waitForReceipt = true;
    run(a->router().send(c->id(), "ping", nullptr, options));
    EXPECT_EQ(c->deliveries.size(), 1u);
    auto rows = [](MeshTestNode &node) {
        auto raw = SqliteConnection::open(node.databasePath());
        return test::rows(*raw, QStringLiteral("SELECT id FROM mesh_queue")).size();
    };
    EXPECT_TRUE(waitUntil([&] { return rows(*a) == 0 && rows(*b) == 0; }));
    EXPECT_TRUE(Access::state(b->router())._queue.empty());

    // With C away, B takes the next packet into custody and tells A.
    hub.disconnect(QStringLiteral("lan:bc"));
    wendl::MeshSendOptions custody;
    custody.localReference = QStringLiteral("draft-1");
    custody.recipientProfile = c->profile();
    run(a->router().send(c->id(), "later", nullptr, custody));
    ASSERT_TRUE(waitUntil([&] { return !a->custodyNotices.empty(); }));
    EXPECT_EQ(a->custodyNotices[0].localReference, QStringLiteral("draft-1"));
    EXPECT_EQ(a->custodyNotices[0].count, 1);
    EXPECT_EQ(a->custodyNotices[0].packetId, Access::state(b->router())._queue.begin()->first);
}

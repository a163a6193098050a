// A packet carried end to end over a line of three nodes, each on its own real database file,
// joined by hub links or by secure sessions between loopback LAN transports: the relay in the
// middle keeps it in its persisted queue, retries it on schedule and floods it again after a
// restart.

#include "testing/mesh_test_node.h"

#include "wendloper/service/storage/database_test_support.h"
#include "mesh/mesh_wire.h"
#include "support/async_test_support.h"
#include "support/mesh_link_hub.h"
#include "support/mesh_router_access.h"
#include "support/mesh_session_link.h"
#include "support/temp_dir.h"
#include "wendl_transport/lan/lan_node.h"

#include <QDeadlineTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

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

// How the nodes of a line are joined: links of the in-process hub, or secure sessions between LAN
// transports on loopback addresses with a mesh link over each session.
class Wiring {
public:
    virtual ~Wiring() = default;
    virtual void connect(MeshTestNode &from, MeshTestNode &to, const QString &link) = 0;
    virtual void disconnect(const QString &link) = 0;
    // What `from` writes on `link` from now on is lost.
    virtual void dropFrom(const QString &link, MeshTestNode &from) = 0;
    // Frames `from` wrote on `link`, decoded, in order.
    virtual std::vector<Json> written(const QString &link, MeshTestNode &from) = 0;
};

class HubWiring final : public Wiring {
public:
    explicit HubWiring(wendl::TimeSource &time) : hub(time) {}

    void connect(MeshTestNode &from, MeshTestNode &to, const QString &link) override
    {
        run(hub.connect(from, to, link));
    }
    void disconnect(const QString &link) override { hub.disconnect(link); }
    void dropFrom(const QString &link, MeshTestNode &from) override { hub.knobs(link, from.router()).drop = true; }
    std::vector<Json> written(const QString &link, MeshTestNode &from) override
    {
        std::vector<Json> out;
        for (const auto &entry : hub.writtenOn(link, &from.router())) {
            out.push_back(entry.frame);
        }
        return out;
    }

    wendl::MeshLinkHub hub;
};

// Each node has its own LAN transport (on real time; the routers keep the manual clock). A link
// is a session `from` opens to `to`, approved on both sides.
class LanWiring final : public Wiring {
public:
    ~LanWiring() override
    {
        links.clear();
        for (auto &[node, lan] : lans) {
            run(lan->transport->dispose());
        }
        wendl::test::spinUntil([] { return false; }, 100);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void connect(MeshTestNode &from, MeshTestNode &to, const QString &link) override
    {
        wendl::test::LanNode &client = lanOf(from);
        wendl::test::LanNode &host = lanOf(to);
        const std::size_t hosted = host.sessions.size();
        wendl::SecureSession *outgoing = run(client.transport->connect(host.target()));
        ASSERT_TRUE(wendl::test::spinUntil([&] { return host.sessions.size() > hosted && host.sessions.back(); }));
        wendl::SecureSession *incoming = host.sessions.back();
        ASSERT_TRUE(wendl::test::spinUntil(
            [&] { return outgoing->verificationCode() && incoming->verificationCode(); }));
        wendl::runDetached(outgoing->approve(), QStringLiteral("approval"));
        wendl::runDetached(incoming->approve(), QStringLiteral("approval"));
        ASSERT_TRUE(wendl::test::spinUntil([&] {
            return outgoing->state() == wendl::SessionState::connected &&
                   incoming->state() == wendl::SessionState::connected;
        }));
        auto &ends = links[link];
        ends.sessions = {outgoing, incoming};
        ends.from = &from;
        ends.forth = run(wendl::MeshSessionLink::attach(from.router(), link, outgoing));
        ends.back = run(wendl::MeshSessionLink::attach(to.router(), link, incoming));
    }

    void disconnect(const QString &link) override
    {
        const auto it = links.find(link);
        if (it == links.end()) {
            return;
        }
        it->second.forth.reset();
        it->second.back.reset();
        for (const QPointer<wendl::SecureSession> &session : it->second.sessions) {
            if (session) {
                run(session->close());
            }
        }
        links.erase(it);
    }

    void dropFrom(const QString &link, MeshTestNode &from) override
    {
        const auto it = links.find(link);
        if (it != links.end()) {
            (it->second.from == &from ? it->second.forth : it->second.back)->dropWrites();
        }
    }

    std::vector<Json> written(const QString &link, MeshTestNode &from) override
    {
        const auto it = links.find(link);
        if (it == links.end()) {
            return {};
        }
        const auto &ends = it->second;
        return ends.from == &from ? ends.forth->written() : ends.back->written();
    }

private:
    struct Ends {
        MeshTestNode *from = nullptr;
        std::unique_ptr<wendl::MeshSessionLink> forth, back;
        std::vector<QPointer<wendl::SecureSession>> sessions;
    };

    wendl::test::LanNode &lanOf(MeshTestNode &node)
    {
        std::unique_ptr<wendl::test::LanNode> &lan = lans[&node];
        if (!lan) {
            lan = std::make_unique<wendl::test::LanNode>(QStringLiteral("Node"),
                                                         QStringLiteral("127.0.0.%1").arg(lans.size() + 1));
            run(lan->transport->host());
        }
        return *lan;
    }

    std::map<MeshTestNode *, std::unique_ptr<wendl::test::LanNode>> lans;
    std::map<QString, Ends> links;
};

enum class Links { hub, lan };

class MeshRelayTest : public ::testing::TestWithParam<Links> {
protected:
    wendl::test::TempDir dirA, dirB, dirC;
    MeshTestClock clock;
    std::unique_ptr<MeshTestNode> a = run(MeshTestNode::create(clock, dirA.path()));
    std::unique_ptr<MeshTestNode> b = run(MeshTestNode::create(clock, dirB.path()));
    std::unique_ptr<MeshTestNode> c = run(MeshTestNode::create(clock, dirC.path()));
    std::unique_ptr<Wiring> wiring = GetParam() == Links::hub ? std::unique_ptr<Wiring>(new HubWiring(clock.time))
                                                              : std::unique_ptr<Wiring>(new LanWiring);

    // Data frames `from` wrote on `link`, in order.
    std::vector<Json> dataOn(const QString &link, MeshTestNode &from)
    {
        std::vector<Json> out;
        for (const Json &frame : wiring->written(link, from)) {
            if (!frame.is_null() && wendl::json::parse(wendl::json::toQString(frame.at("body")))["kind"] == "data") {
                out.push_back(frame);
            }
        }
        return out;
    }
};

} // namespace

TEST_P(MeshRelayTest, LineOfThreeCarriesRetriesAndRestoresAPacket)
{
    run(a->start());
    run(b->start());
    run(c->start());
    wiring->connect(*a, *b, QStringLiteral("lan:ab"));
    wiring->connect(*b, *c, QStringLiteral("lan:bc"));
    // C's receipts are lost on the way back, so the relay keeps retrying.
    wiring->dropFrom(QStringLiteral("lan:bc"), *c);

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
    wiring->disconnect(QStringLiteral("lan:ab"));
    wiring->disconnect(QStringLiteral("lan:bc"));
    run(b->restart());
    run(b->start());
    ASSERT_TRUE(Access::state(b->router())._queue.contains(id));
    wiring->connect(*b, *c, QStringLiteral("lan:bc2"));
    ASSERT_TRUE(waitUntil([&] { return !dataOn("lan:bc2", *b).empty(); }));
    const std::vector<Json> restored = dataOn("lan:bc2", *b);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0]["hops"], 1);
    QTest::qWait(20);
    EXPECT_EQ(c->deliveries.size(), 1u);
}

TEST_P(MeshRelayTest, ReceiptsClearEveryQueueAndCustodyReachesTheAuthor)
{
    run(a->start());
    run(b->start());
    run(c->start());
    wiring->connect(*a, *b, QStringLiteral("lan:ab"));
    wiring->connect(*b, *c, QStringLiteral("lan:bc"));
    // Presences go out on the announcement interval: the clock moves on while they spread.
    ASSERT_TRUE(waitUntil([&] {
        if (a->router().hasRoute(c->id()) && c->router().hasRoute(a->id())) {
            return true;
        }
        clock.time.advance(std::chrono::milliseconds(250));
        return false;
    }));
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
    wiring->disconnect(QStringLiteral("lan:bc"));
    wendl::MeshSendOptions custody;
    custody.localReference = QStringLiteral("draft-1");
    custody.recipientProfile = c->profile();
    run(a->router().send(c->id(), "later", nullptr, custody));
    ASSERT_TRUE(waitUntil([&] { return !a->custodyNotices.empty(); }));
    EXPECT_EQ(a->custodyNotices[0].localReference, QStringLiteral("draft-1"));
    EXPECT_EQ(a->custodyNotices[0].count, 1);
    EXPECT_EQ(a->custodyNotices[0].packetId, Access::state(b->router())._queue.begin()->first);
}

INSTANTIATE_TEST_SUITE_P(Links, MeshRelayTest, ::testing::Values(Links::hub, Links::lan),
                         [](const ::testing::TestParamInfo<Links> &info) {
                             return info.param == Links::hub ? "OverTheHub" : "OverLanSessions";
                         });

// A relay that first took a text the long way round (A, D, B) and then the short way (A, B) keeps
// the fewer hops on disk too: after a restart its retries carry them.
TEST(MeshRelayHopsTest, AShorterCopyLowersTheStoredHopsThatARestartRestores)
{
    wendl::test::TempDir dirA, dirB, dirC, dirD;
    MeshTestClock clock;
    auto a = run(MeshTestNode::create(clock, dirA.path()));
    auto b = run(MeshTestNode::create(clock, dirB.path()));
    auto c = run(MeshTestNode::create(clock, dirC.path()));
    auto d = run(MeshTestNode::create(clock, dirD.path()));
    wendl::MeshLinkHub hub(clock.time);
    for (MeshTestNode *node : {a.get(), b.get(), c.get(), d.get()}) {
        run(node->start());
    }
    run(hub.connect(*a, *d, QStringLiteral("lan:ad")));
    run(hub.connect(*d, *b, QStringLiteral("lan:db")));
    run(hub.connect(*a, *b, QStringLiteral("lan:ab")));
    run(hub.connect(*b, *c, QStringLiteral("lan:bc")));
    hub.knobs(QStringLiteral("lan:ab"), a->router()).blocking = wendl::MeshLinkHub::Blocking::untilReleased;
    hub.knobs(QStringLiteral("lan:bc"), c->router()).drop = true; // C's receipts are lost: B keeps the text

    const auto dataHops = [&](const QString &link, MeshTestNode &from) {
        std::vector<std::int64_t> out;
        for (const auto &entry : hub.writtenOn(link, &from.router())) {
            if (!entry.frame.is_null() &&
                wendl::json::parse(wendl::json::toQString(entry.frame.at("body")))["kind"] == "data") {
                out.push_back(entry.frame.value("hops", std::int64_t(0)));
            }
        }
        return out;
    };
    const auto storedHops = [&] {
        auto raw = SqliteConnection::open(b->databasePath());
        const QStringList rows = test::rows(*raw, QStringLiteral("SELECT frame FROM mesh_queue"));
        return rows.size() == 1 ? wendl::json::parse(rows[0]).value("hops", std::int64_t(-1)) : -1;
    };

    wendl::MeshSendOptions options;
    options.recipientProfile = c->profile();
    options.waitForAllLinks = false;
    run(a->router().send(c->id(), "the long way first", nullptr, options));
    ASSERT_TRUE(waitUntil([&] { return !dataHops(QStringLiteral("lan:bc"), *b).empty() && storedHops() == 2; }));
    EXPECT_EQ(dataHops(QStringLiteral("lan:bc"), *b), std::vector<std::int64_t>{2});

    hub.knobs(QStringLiteral("lan:ab"), a->router()).blocking = wendl::MeshLinkHub::Blocking::none;
    hub.release(QStringLiteral("lan:ab"));
    ASSERT_TRUE(waitUntil([&] { return dataHops(QStringLiteral("lan:bc"), *b).size() == 2; }));
    EXPECT_EQ(dataHops(QStringLiteral("lan:bc"), *b), (std::vector<std::int64_t>{2, 1}));
    EXPECT_TRUE(waitUntil([&] { return storedHops() == 1; })) << "the stored row keeps " << storedHops();

    hub.disconnect(QStringLiteral("lan:db"));
    hub.disconnect(QStringLiteral("lan:ab"));
    hub.disconnect(QStringLiteral("lan:bc"));
    run(b->restart());
    run(b->start());
    run(hub.connect(*b, *c, QStringLiteral("lan:bc2")));
    ASSERT_TRUE(waitUntil([&] { return !dataHops(QStringLiteral("lan:bc2"), *b).empty(); }));
    EXPECT_EQ(dataHops(QStringLiteral("lan:bc2"), *b), std::vector<std::int64_t>{1});
    EXPECT_EQ(c->deliveries.size(), 1u);
}

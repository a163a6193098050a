// The admission queue of received check-ins on device A of a messaging pair (real SQLite files):
// recording in the message's own transaction, its bounds, history removal, and the service that
// drains it into A's inbox.
#include "service/safety/arrival_ingress.h"
#include "service/safety/arrival_ingress_service.h"

#include "repository/database_errors.h"
#include "testing/messaging_pair.h"

#include "wendloper/service/safety/arrival_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"

#include "core/utf8.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using namespace std::chrono_literals;
using wendl::Json;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// The tests follow a received check-in from the message insert, through a row in the admission
// queue, to the inbox. ArrivalIngress writes the row in the transaction that stores the message,
// so both exist or neither does. ArrivalIngressService later passes each row to the inbox and
// deletes it once the inbox has accepted or dropped it; rows it cannot read or that must wait
// stay. Most tests fill the queue first and start the service afterwards, which keeps the rows
// visible in between. The history deletes of the database remove matching rows as well.
const QString kIngress = QStringLiteral("arrival_ingress");

// The order of the members matters: ingress and receiver use the clock and the database of the
// pair, so the pair is declared before them and destroyed after them.
struct ArrivalIngressTest : ::testing::Test {
    wendl::test::TempDir dir;
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    MessagingDevice &a = pair->a;
    MessagingDevice &b = pair->b;
    ArrivalIngress ingress{pair->time};
    ArrivalReceiver receiver{a.database(), pair->time};
    std::unique_ptr<ArrivalIngressService> service;
    int clock = 0;

    ArrivalIngressTest()
    {
        // The database keeps a bare pointer to the ingress. From here on each inserted message
        // that carries a check-in also records a row.
        a.database().setArrivalIngressStore(&ingress);
        receiver.open();
    }
    ~ArrivalIngressTest() override
    {
        // Teardown goes from user to used: the service needs the inbox, the inbox needs the
        // database, and the database must forget the ingress before that member is destroyed.
        stop();
        receiver.close();
        a.database().setArrivalIngressStore(nullptr);
        run(pair->close());
    }

    // Starting includes a first pass over the waiting rows. It has run as far as it can when this
    // returns, so tests may check the queue at once.
    void start()
    {
        service = std::make_unique<ArrivalIngressService>(a.database(), *receiver.inbox, receiver.store, pair->time);
        service->onInit();
        settle();
    }
    // May be called with no service running, so a test can stop early and the destructor can call
    // it again.
    void stop()
    {
        if (service) {
            run(service->onClose());
            service.reset();
        }
    }
    void settle()
    {
        // A step of zero runs the timers that are already due without moving the time.
        pair->time.advance(0s);
        wendl::test::settle();
    }

    // A text from `from` to A carrying check-in n, as the message service stores a received one.
    Message received(const QString &uniqueId, int n, const QString &from, QString name = QStringLiteral("Bea"))
    {
        // Each message gets a time one second after the previous one: the first is at
        // 1,700,000,001,000 ms, the second at 1,700,000,002,000 ms.
        Message m(wendl::Timestamp::fromMillis(1'700'000'000'000 + 1000 * ++clock), from, std::move(name), false,
                  a.id, QStringLiteral("Ann"), uniqueId);
        m.message = QStringLiteral("on my way");
        m.arrival = checkIn(n);
        return m;
    }
    void insert(const Message &m) { run(a.database().messageRows().insertMessage(m, nullptr, std::nullopt)); }
    // Writes a group row straight into the queue, with no message behind it. The author's name is
    // the id in capitals, so a test can tell the two fields apart.
    void recordGroup(const QString &groupId, const QString &postId, int n, const QString &author)
    {
        run(receiver.store->transact([&](DatabaseTransaction &transaction, std::int64_t) {
            ingress.record(transaction, author, author.toUpper(), postId, checkIn(n).toJson(), groupId,
                           QStringLiteral("Hikers"));
        }));
    }

    std::vector<FeatureRecord> rows() { return run(receiver.store->list(kIngress)); }
    // Sorted: rows recorded at one moment have no order of their own.
    QStringList rowIds()
    {
        QStringList ids;
        for (const FeatureRecord &row : rows()) {
            ids.append(row.id);
        }
        ids.sort();
        return ids;
    }
    // A missing row gives a null value, on which at() throws, so the test fails instead of
    // comparing nothing.
    Json rowData(const QString &id)
    {
        for (const FeatureRecord &row : rows()) {
            if (row.id == id) {
                return wendl::json::parse(row.data);
            }
        }
        return Json();
    }
    bool stored(const QString &uniqueId) { return run(a.database().getMessageByUniqueId(uniqueId)).has_value(); }
};

} // namespace

TEST_F(ArrivalIngressTest, ReceivedTextIsStoredWithItsRowAndHandedToTheInbox)
{
    Message sent(pair->time.now(), b.id, QStringLiteral("Bea"), true, a.id, QStringLiteral("Ann"));
    sent.message = QStringLiteral("Heading home");
    sent.arrival = checkIn(1);
    // This goes the whole way from device B to A. No service is running on A yet, so the row stays
    // in the queue and can be inspected.
    const Message queued = run(b.messages().queueControl(sent, {}));
    ASSERT_TRUE(pair->waitFor([&] { return stored(queued.uniqueId); }));
    ASSERT_EQ(rowIds(), QStringList{ArrivalIngress::rowId(std::nullopt, b.id, queued.uniqueId)});
    const Json data = wendl::json::parse(rows()[0].data);
    EXPECT_EQ(data.at("messageId"), wendl::utf8::encodeStd(queued.uniqueId));
    // The origin in the row is bare: the message id stands beside it and becomes the origin's
    // content id only when the row is handed to the inbox.
    EXPECT_EQ(data.at("origin"), (Json{{"author", wendl::utf8::encodeStd(b.id)}, {"authorName", "Bea"}}));
    EXPECT_EQ(data.at("update"), checkIn(1).toJson());

    start();
    EXPECT_TRUE(rows().empty());
    ASSERT_EQ(receiver.inbox->arrivals().size(), 1);
    EXPECT_EQ(receiver.inbox->arrivals()[0].origin.contentId, queued.uniqueId);
    EXPECT_EQ(receiver.inbox->arrivals()[0].origin.author, b.id);
}

TEST_F(ArrivalIngressTest, RefusalAfterTheRecordLeavesNeitherMessageNorRow)
{
    // The callback refuses the message after the check-in has been recorded. The exception rolls
    // back the shared transaction, and the row goes with the message.
    EXPECT_THROW(run(a.database().messageRows().insertMessage(received(QStringLiteral("u1"), 1, b.id),
                                                              [] { return false; }, std::nullopt)),
                 MessageAdmissionCancelled);
    EXPECT_FALSE(stored(QStringLiteral("u1")));
    EXPECT_TRUE(rows().empty());
}

TEST_F(ArrivalIngressTest, RecordingIsIdempotentPerGroupAuthorAndMessage)
{
    run(receiver.store->transact([&](DatabaseTransaction &transaction, std::int64_t) {
        ingress.record(transaction, b.id, QStringLiteral("Bea"), QStringLiteral("u1"), checkIn(1).toJson());
        // Same group, author and message id, so this second call finds its row already there, even
        // though it brings a newer revision.
        ingress.record(transaction, b.id, QStringLiteral("Bea"), QStringLiteral("u1"), checkIn(1, 2).toJson());
    }));
    recordGroup(QStringLiteral("g1"), QStringLiteral("p1"), 2, b.id);
    recordGroup(QStringLiteral("g2"), QStringLiteral("p1"), 2, b.id);
    recordGroup(QStringLiteral("g2"), QStringLiteral("p1"), 2, b.id);
    // Five calls leave three rows. The post id p1 counts once in each group, because the group is
    // the first part of the row id, with null for a private message.
    EXPECT_EQ(rowIds(), (QStringList{QStringLiteral("[\"g1\",\"%1\",\"p1\"]").arg(b.id),
                                     QStringLiteral("[\"g2\",\"%1\",\"p1\"]").arg(b.id),
                                     QStringLiteral("[null,\"%1\",\"u1\"]").arg(b.id)}));
    EXPECT_EQ(rowData(ArrivalIngress::rowId(QStringLiteral("g1"), b.id, QStringLiteral("p1"))).at("origin"),
              (Json{{"author", wendl::utf8::encodeStd(b.id)},
                    {"authorName", wendl::utf8::encodeStd(b.id.toUpper())},
                    {"groupId", "g1"},
                    {"groupName", "Hikers"}}));
}

TEST_F(ArrivalIngressTest, QueueBoundsRefuseTheMessageOfAFullAuthor)
{
    for (int n = 0; n < 100; ++n) {
        insert(received(QStringLiteral("u%1").arg(n), n, b.id));
    }
    // An unreadable row counts toward the total only.
    run(receiver.store->put(kIngress, QStringLiteral("broken"), QStringLiteral("[")));
    try {
        // The broken row names no author, so b still has exactly 100 rows and this is the check-in
        // over the bound.
        insert(received(QStringLiteral("u100"), 100, b.id));
        ADD_FAILURE() << "the 101st check-in of one author was stored";
    } catch (const DatabaseException &error) {
        // The insert reports the store's error wrapped in a DatabaseException, so only its text
        // shows the type. A caller working inside transact gets the StateError itself, as checked
        // further down.
        EXPECT_TRUE(error.message().contains(QStringLiteral("StateError"))) << error.message().toStdString();
    }
    EXPECT_FALSE(stored(QStringLiteral("u100")));
    insert(received(QStringLiteral("c1"), 1, QStringLiteral("cid")));
    // 100 rows of b, the broken one and the one of cid; the refused message added none.
    EXPECT_EQ(rows().size(), 102u);

    // The state error as the transaction sees it.
    expectError<wendl::StateError>(
        [&] {
            run(receiver.store->transact([&](DatabaseTransaction &transaction, std::int64_t) {
                ingress.record(transaction, b.id, QStringLiteral("Bea"), QStringLiteral("u101"), checkIn(1).toJson());
            }));
        },
        QStringLiteral("Arrival admission queue full"));
}

TEST_F(ArrivalIngressTest, TotalBoundHoldsForEveryAuthor)
{
    FeatureStore::Records full;
    for (int n = 0; n < 1000; ++n) {
        const Json data{{"messageId", "u" + std::to_string(n)},
                        {"origin", {{"author", "peer" + std::to_string(n / 100)}, {"authorName", "P"}}},
                        {"update", checkIn(n).toJson()}};
        full.insert_or_assign(QString::number(n), wendl::json::writeString(data));
    }
    // Written directly as records because going through 1000 message inserts would add nothing to
    // what is tested.
    run(receiver.store->commit(kIngress, full, {}));
    expectError<wendl::StateError>(
        [&] {
            run(receiver.store->transact([&](DatabaseTransaction &transaction, std::int64_t) {
                ingress.record(transaction, QStringLiteral("fresh"), QStringLiteral("F"), QStringLiteral("x"),
                               checkIn(1).toJson());
            }));
        },
        QStringLiteral("Arrival admission queue full"));
}

TEST_F(ArrivalIngressTest, LongSenderNamesAreCutAtAClusterBoundary)
{
    // 1 + 150 × 2 = 301 UTF-16 units; a cut at 256 units would split a surrogate pair.
    QString name = QStringLiteral("a");
    for (int i = 0; i < 150; ++i) {
        name += QString::fromUcs4(U"\U0001F9ED", 1);
    }
    insert(received(QStringLiteral("u1"), 1, b.id, name));
    start();
    ASSERT_EQ(receiver.inbox->arrivals().size(), 1);
    const QString kept = receiver.inbox->arrivals()[0].origin.authorName;
    // The letter takes one unit and each symbol two, so 127 whole symbols end at 1 + 254 = 255.
    // The 256th unit would be the first half of the next symbol.
    EXPECT_EQ(kept.size(), 255);
    EXPECT_TRUE(name.startsWith(kept));
    EXPECT_TRUE(rows().empty()) << "a long name no longer leaves a row that can never be drained";
}

TEST_F(ArrivalIngressTest, UnreadableRowsStayWhileLaterRowsAreHandedOver)
{
    Message invalid = received(QStringLiteral("u1"), 1, b.id);
    insert(invalid);
    // Recording does not check the update, so this row gets into the queue and fails only when the
    // service tries to read it. The rows of u1 and u3 around it are well formed.
    run(receiver.store->transact([&](DatabaseTransaction &transaction, std::int64_t) {
        ingress.record(transaction, b.id, QStringLiteral("Bea"), QStringLiteral("u2"),
                       Json{{"id", "short"}, {"revision", 1}});
    }));
    insert(received(QStringLiteral("u3"), 3, b.id));
    start();
    EXPECT_EQ(rowIds(), QStringList{ArrivalIngress::rowId(std::nullopt, b.id, QStringLiteral("u2"))});
    EXPECT_EQ(receiver.inbox->arrivals().size(), 2);
    // A minute takes in further passes. The bad row is neither deleted nor allowed to stop them.
    pair->advance(61s, 30s);
    EXPECT_EQ(rows().size(), 1u) << "skipped on every pass";
}

TEST_F(ArrivalIngressTest, BlockedSendersRowIsDroppedAndUnsettledOnesWait)
{
    receiver.blocked.insert(b.id);
    receiver.unsettled.insert(QStringLiteral("cid"));
    insert(received(QStringLiteral("u1"), 1, b.id));
    insert(received(QStringLiteral("c1"), 2, QStringLiteral("cid")));
    start();
    // For a blocked sender the inbox returns normally without storing anything, so the row counts
    // as done. For an unsettled one it throws, and the row is kept for a later pass.
    EXPECT_EQ(rowIds(), QStringList{ArrivalIngress::rowId(std::nullopt, QStringLiteral("cid"), QStringLiteral("c1"))});
    EXPECT_TRUE(receiver.inbox->entries().empty());

    receiver.unsettled.clear();
    // No new message arrives here, so it is the service's own timed retry that hands the waiting
    // row over.
    pair->advance(30s, 30s);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(receiver.inbox->arrivals().size(), 1);
}

TEST_F(ArrivalIngressTest, CommitDuringAPauseStartsNoPassUntilItEnds)
{
    start();
    bool rowWaited = false;
    run(service->pauseWhile<void>([&]() -> QCoro::Task<> {
        co_await a.database().messageRows().insertMessage(received(QStringLiteral("u1"), 1, b.id), nullptr,
                                                          std::nullopt);
        // The commit has signalled the service by now. Yielding once gives a wrongly started pass
        // the chance to show itself before the check.
        co_await wendl::afterCurrentStep();
        rowWaited = rows().size() == 1 && receiver.inbox->entries().empty() && !service->passRunning();
    }));
    EXPECT_TRUE(rowWaited);
    EXPECT_EQ(service->pauseCount(), 0);
    // Waiting for the drain makes the following checks independent of when the pass after the
    // pause begins.
    run(wendl::toTask(service->drain()));
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(receiver.inbox->entries().size(), 1u);

    expectError<wendl::StateError>(
        [&] {
            run(service->pauseWhile<int>([]() -> QCoro::Task<int> {
                throw wendl::StateError(QStringLiteral("erasure failed"));
                // Never reached, but its presence makes the lambda a coroutine, so the error
                // arrives through the awaited task and not from the call itself.
                co_return 0;
            }));
        },
        QStringLiteral("erasure failed"));
    EXPECT_EQ(service->pauseCount(), 0) << "a failing action ends its pause";
    EXPECT_EQ(run(service->pauseWhile<int>([]() -> QCoro::Task<int> { co_return 7; })), 7);
}

TEST_F(ArrivalIngressTest, ClosingStopsThePassBeforeItsNextRow)
{
    insert(received(QStringLiteral("u1"), 1, b.id));
    // The millisecond gives the two rows different times and therefore a fixed order, with u1
    // first. The end of the test depends on it.
    pair->time.advance(1ms);
    insert(received(QStringLiteral("u2"), 2, b.id));
    {
        // The inbox's queue waits behind a prepared erasure, so the pass waits in its first row.
        ArrivalErasurePlan plan = run(receiver.inbox->prepareHistoryErasure(QStringLiteral("none"), std::nullopt));
        start();
        ASSERT_TRUE(service->passRunning());
        wendl::Future<void> closing = wendl::share(service->onClose());
        settle();
        EXPECT_FALSE(closing.isReady()) << "closing waits for the running pass";
        // Dropping the plan frees the inbox's queue. The pass finishes u1, sees that the service
        // is closing and leaves u2 for the next start.
        plan = {};
        run(wendl::toTask(closing));
    }
    service.reset();
    EXPECT_EQ(rowIds(), QStringList{ArrivalIngress::rowId(std::nullopt, b.id, QStringLiteral("u2"))});
    EXPECT_EQ(receiver.inbox->entries().size(), 1u);
    EXPECT_FALSE(a.database().arrivalIngressWake()) << "closing clears its own wake hook";
}

TEST_F(ArrivalIngressTest, ClosingKeepsAnotherServicesWakeHook)
{
    start();
    int woken = 0;
    // Replaces the hook that the running service installed. Stopping it may clear only its own
    // hook, so the signal below must still reach this one.
    a.database().setArrivalIngressWake([&] { ++woken; });
    stop();
    a.database().signalArrivalIngress();
    EXPECT_EQ(woken, 1);
}

TEST_F(ArrivalIngressTest, HistoryDeletesRemoveTheirRows)
{
    insert(received(QStringLiteral("u1"), 1, b.id));
    insert(received(QStringLiteral("c1"), 2, QStringLiteral("cid")));
    recordGroup(QStringLiteral("g1"), QStringLiteral("p1"), 3, b.id);
    recordGroup(QStringLiteral("g1"), QStringLiteral("p2"), 4, b.id);
    // Valid JSON without the expected fields: the row is unreadable and belongs to no message or
    // peer.
    run(receiver.store->put(kIngress, QStringLiteral("broken"), QStringLiteral("{}")));

    run(a.database().deleteMessage(QStringLiteral("group:g1:p1")));
    // Five rows were queued, and the composite id removes just the one of post p1 in group g1.
    EXPECT_EQ(rows().size(), 4u);
    EXPECT_FALSE(rowIds().contains(ArrivalIngress::rowId(QStringLiteral("g1"), b.id, QStringLiteral("p1"))));

    // Deleting a conversation takes only the private rows of that peer. b's group post p2 stays,
    // as do cid's row and the broken one, whose owner is unknown.
    run(a.database().deleteConversation(a.id, b.id));
    QStringList kept{ArrivalIngress::rowId(std::nullopt, QStringLiteral("cid"), QStringLiteral("c1")),
                     ArrivalIngress::rowId(QStringLiteral("g1"), b.id, QStringLiteral("p2")), QStringLiteral("broken")};
    kept.sort();
    EXPECT_EQ(rowIds(), kept);
    EXPECT_FALSE(stored(QStringLiteral("u1")));

    run(a.database().deleteMessage(QStringLiteral("c1")));
    EXPECT_EQ(rows().size(), 2u);
    run(a.database().deleteAllMessages());
    EXPECT_TRUE(rows().empty()) << "all history takes unreadable rows too";
}

// The receipt queue over a real database file, with scripted policy and a recording sender.
#include "service/messaging/receipt_outbox.h"

#include "service/storage/feature_store.h"

#include "wendloper/service/storage/database_test_support.h"

#include "core/microtask_queue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <functional>

#include <map>
#include <set>
#include <vector>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::run;

namespace {

// Runs the event loop until `condition` holds (the database answers from its worker).
bool waitUntil(const std::function<bool()> &condition)
{
    // The result comes from asking the condition once more after the loop, so a condition that
    // turns true in the last pass still counts. After ten seconds the answer is false, and the
    // test fails instead of hanging.
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 10'000) {
        wendl::MicrotaskQueue::drain();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return condition();
}

const wendl::Timestamp kStart = wendl::Timestamp::fromMillis(1'700'000'000'000);

// The peer becomes toDeviceId and leads the record id, so receipt("p", "m1") is stored as "p:m1".
// The acknowledgement's own time stays kStart even when a test moves the clock.
AckMessage receipt(const QString &peer, const QString &message, AckType type = AckType::delivered)
{
    return AckMessage::create(type, QStringLiteral("me"), message, peer, kStart);
}

// Member order matters. The outbox is declared last because its callbacks read the members above
// it, and members are destroyed in reverse order.
struct ReceiptOutboxTest : ::testing::Test {
    DatabaseFixture db;
    FeatureStore store{*db.service};
    wendl::Timestamp now = kStart;
    // Holds message ids, while offline below holds peer ids.
    std::set<QString> unwanted;
    std::set<QString> offline;
    std::vector<QString> sent;
    // While set, sends wait here.
    std::optional<wendl::Completer<void>> gate;
    // Counted before the gate, whereas sent is filled after it. The difference lets a test see
    // that a send has begun but not finished.
    int sendCalls = 0;
    // The clock is read through the fixture at each call, so assigning to now moves the outbox's
    // time as well.
    ReceiptOutbox outbox{store, [this]() { return now; },
                         [this](AckMessage ack) -> QCoro::Task<bool> {
                             co_return !unwanted.contains(ack.originalMessageId);
                         },
                         [this](const QString &peer) { return !offline.contains(peer); },
                         [this](AckMessage ack) -> QCoro::Task<> {
                             ++sendCalls;
                             if (gate) {
                                 // The send keeps its own future because a test may reset the gate
                                 // while this coroutine is suspended.
                                 const wendl::Future<void> opened = gate->future();
                                 co_await opened;
                             }
                             sent.push_back(ack.toDeviceId + QLatin1Char(':') + ack.originalMessageId
                                            + QLatin1Char(':') + ackTypeName(ack.ackType));
                         }};

    // Closing here ends the outbox's work while the store and the captured members still exist.
    // After the close test this is a second close, so close must accept being repeated.
    ~ReceiptOutboxTest() override { run(outbox.close()); }

    // The eviction tests take front() as the oldest record and back() as the newest, so they
    // depend on the order in which the store lists them.
    std::vector<FeatureRecord> records() { return run(store.list(ReceiptOutbox::kNamespace)); }
    std::vector<QString> ids()
    {
        std::vector<QString> out;
        for (const FeatureRecord &record : records()) {
            out.push_back(record.id);
        }
        return out;
    }
    // Writes past the outbox, so its policy and bounds do not apply and a test can plant records
    // of its own making.
    void put(const QString &id, const QString &data) { run(store.put(ReceiptOutbox::kNamespace, id, data)); }
};

} // namespace

TEST_F(ReceiptOutboxTest, OneRecordPerMessageAndReadIsNeverReplacedBack)
{
    run(outbox.enqueue(receipt("p", "m1")));
    const QString first = records().front().data;
    // Five seconds later a fresh record would carry another created time, so equal data shows that
    // the first record was left alone.
    now = now.plusMicros(5'000'000);
    run(outbox.enqueue(receipt("p", "m1")));
    EXPECT_EQ(records().front().data, first) << "a repeat keeps the first created time";

    run(outbox.enqueue(receipt("p", "m1", AckType::read)));
    // A late delivered receipt must not undo the read one. Both types share one record because the
    // id holds just peer and message.
    run(outbox.enqueue(receipt("p", "m1")));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(ReceiptOutbox::decode(records().front().data).ack.ackType, AckType::read);
    EXPECT_EQ(records().front().id, QStringLiteral("p:m1"));

    unwanted.insert("m2");
    run(outbox.enqueue(receipt("p", "m2")));
    EXPECT_EQ(records().size(), 1u) << "an unwanted receipt is not stored";

    run(outbox.flush());
    EXPECT_EQ(sent, (std::vector<QString>{"p:m1:read"}));
    EXPECT_TRUE(records().empty());
}

TEST_F(ReceiptOutboxTest, BoundsEvictThePeersOldestThenTheOldestOfAll)
{
    for (int i = 0; i < ReceiptOutbox::kPeerLimit; ++i) {
        run(outbox.enqueue(receipt("p", QStringLiteral("m%1").arg(i))));
    }
    // One receipt over the peer's bound pushes out that peer's oldest, m0, which leaves m1 in
    // front.
    run(outbox.enqueue(receipt("p", "new")));
    std::vector<QString> kept = ids();
    ASSERT_EQ(kept.size(), std::size_t(ReceiptOutbox::kPeerLimit));
    EXPECT_EQ(kept.front(), QStringLiteral("p:m1"));
    EXPECT_EQ(kept.back(), QStringLiteral("p:new"));

    // Fill to 1000 across other peers, none at its own bound.
    for (int i = ReceiptOutbox::kPeerLimit; i < ReceiptOutbox::kTotalLimit; ++i) {
        run(outbox.enqueue(receipt(QStringLiteral("q%1").arg(i % 10), QStringLiteral("n%1").arg(i))));
    }
    ASSERT_EQ(records().size(), std::size_t(ReceiptOutbox::kTotalLimit));
    // The peer z holds nothing yet, so its own bound cannot be the cause here. The total bound
    // takes p:m1, the oldest record left by the first eviction.
    run(outbox.enqueue(receipt("z", "last")));
    kept = ids();
    EXPECT_EQ(kept.size(), std::size_t(ReceiptOutbox::kTotalLimit));
    EXPECT_EQ(kept.front(), QStringLiteral("p:m2")) << "the oldest record of all went";
    EXPECT_EQ(kept.back(), QStringLiteral("z:last"));
}

TEST_F(ReceiptOutboxTest, OldInvalidAndOverlongRecordsGoUnsentAFutureOneIsRestampedAndSent)
{
    const AckMessage old = receipt("p", "old");
    // The age is exactly kMaxAge, which already counts as too old.
    put(ReceiptOutbox::recordId(old), ReceiptOutbox::encode(kStart.plusMicros(-ReceiptOutbox::kMaxAge.count()), old));
    const AckMessage ahead = receipt("p", "ahead");
    put(ReceiptOutbox::recordId(ahead), ReceiptOutbox::encode(kStart.plusMicros(3'600'000'000), ahead));
    put(QStringLiteral("p:junk"), QStringLiteral("not json"));
    AckMessage forged = receipt("p", "forged");
    // The record id still says "forged" while the content names "other". A record whose id and
    // content disagree is dropped unsent.
    forged.originalMessageId = QStringLiteral("other");
    put(QStringLiteral("p:forged"), ReceiptOutbox::encode(kStart, forged));
    const AckMessage overlong = receipt("p", QString(129, QLatin1Char('x')));
    put(ReceiptOutbox::recordId(overlong), ReceiptOutbox::encode(kStart, overlong));
    // A message id of 128 characters is the longest that is still sent; the one above has 129.
    const AckMessage edge = receipt("p", QString(128, QLatin1Char('y')));
    put(ReceiptOutbox::recordId(edge), ReceiptOutbox::encode(kStart, edge));

    run(outbox.flush());
    EXPECT_EQ(sent, (std::vector<QString>{"p:ahead:delivered", QStringLiteral("p:") + QString(128, 'y') + ":delivered"}));
    // An empty store shows that the refused records were deleted and not merely skipped.
    EXPECT_TRUE(records().empty());
}

TEST_F(ReceiptOutboxTest, AnUnreachablePeerHoldsOnlyItsOwnReceipts)
{
    run(outbox.enqueue(receipt("p", "m1")));
    run(outbox.enqueue(receipt("q", "m2")));
    offline.insert("p");
    run(outbox.flush());
    EXPECT_EQ(sent, (std::vector<QString>{"q:m2:delivered"}));
    EXPECT_EQ(ids(), (std::vector<QString>{"p:m1"}));
    offline.clear();
    // Nothing is queued again in between: the held record itself goes out once the peer is
    // reachable.
    run(outbox.flush());
    EXPECT_EQ(sent.back(), QStringLiteral("p:m1:delivered"));
    EXPECT_TRUE(records().empty());
}

TEST_F(ReceiptOutboxTest, AReceiptRewrittenDuringItsSendStaysAndGoesNext)
{
    run(outbox.enqueue(receipt("p", "m1")));
    gate.emplace();
    // Held as a future because the flush cannot finish while the gate is shut, and the test has to
    // act in the meantime.
    wendl::Future<void> flushing = wendl::share(outbox.flush());
    ASSERT_TRUE(waitUntil([&] { return sendCalls == 1; }));
    run(outbox.enqueue(receipt("p", "m1", AckType::read)));
    // The copy can still be completed after the gate is cleared. The waiting send is then
    // released, and the following one finds no gate.
    wendl::Completer<void> open = *gate;
    gate.reset();
    open.complete();
    run(flushing);
    // Had the outbox deleted the record by id after the first send, the read receipt written
    // meanwhile would have been lost.
    EXPECT_EQ(sent, (std::vector<QString>{"p:m1:delivered", "p:m1:read"}));
    EXPECT_TRUE(records().empty());
}

TEST_F(ReceiptOutboxTest, CloseDuringASendEndsThePumpAndKeepsTheReceipt)
{
    run(outbox.enqueue(receipt("p", "m1")));
    gate.emplace();
    wendl::Future<void> flushing = wendl::share(outbox.flush());
    ASSERT_TRUE(waitUntil([&] { return sendCalls == 1; }));
    // Both the close and the flush must return although the send is still waiting at the gate.
    run(outbox.close());
    run(flushing);
    EXPECT_EQ(ids(), (std::vector<QString>{"p:m1"}));
    gate->complete();
    // The abandoned send resumes and ends while the fixture still lives.
    ASSERT_TRUE(waitUntil([&] { return sent.size() == 1; }));
    // Closed: nothing more is queued or sent.
    run(outbox.enqueue(receipt("p", "m2")));
    run(outbox.flush());
    // The released send did reach the peer, but after the close its record is left in place. The
    // receipt for m2 was not stored.
    EXPECT_EQ(ids(), (std::vector<QString>{"p:m1"}));
}

#include "transport/ble/ble_bitchat_link.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace wendloper;
using wendl::TransmissionPriority;

namespace {

// A transport stand-in: its own links' pending writes, its listeners, its queues and links.
struct FakeHost : BleBitchatHost, std::enable_shared_from_this<FakeHost> {
    bool pending = false;
    bool running = true;
    std::map<int, std::function<void()>> listeners;
    int nextListener = 0;
    // Weak, so the map does not keep a queue alive; an entry may have expired, and
    // _openBitchatWriter() then makes a new queue.
    std::map<QString, std::weak_ptr<BitchatSendQueue>> queues;
    int queuesMade = 0;
    // Strong, so a reserved link lives here until _forgetBitchatLink() removes it. Being listed is
    // also part of what ownership means.
    std::map<QString, std::shared_ptr<BleBitchatLink>> links;
    // With `epochs` (set before the first link), `ownership` moves on only where a case says so.
    bool epochs = false;
    std::uint64_t ownership = 1;
    mutable int ownershipAsks = 0;

    bool hasPendingWendlWrites() const override { return pending; }
    int addWritePriorityListener(std::function<void()> listener) override
    {
        listeners[nextListener] = std::move(listener);
        return nextListener++;
    }
    void removeWritePriorityListener(int id) override { listeners.erase(id); }
    void notify()
    {
        // Runs over a copy, because a listener may remove itself or another, and erasing an entry
        // could break a loop over the live map. A listener removed during the pass is still called
        // once.
        auto copy = listeners;
        for (auto &entry : copy) {
            entry.second();
        }
    }
    std::shared_ptr<BitchatWriteScope> _openBitchatWriter(const QString &device, BleRole role) override
    {
        // The role is part of the key: c:d1 and p:d1 are two queues, each with its own places.
        const QString key = (role == BleRole::central ? QStringLiteral("c:") : QStringLiteral("p:")) + device;
        std::shared_ptr<BitchatSendQueue> queue = queues[key].lock();
        if (!queue || queue->isClosed()) {
            std::weak_ptr<FakeHost> weak = weak_from_this();
            queue = std::make_shared<BitchatSendQueue>(weak, [weak, key](BitchatSendQueue &closed) {
                // The entry is erased only while it still points at the closing queue; a newer
                // queue under the same key stays.
                if (auto self = weak.lock(); self && self->queues[key].lock().get() == &closed) {
                    self->queues.erase(key);
                }
            });
            queues[key] = queue;
            ++queuesMade;
        }
        return queue->open();
    }
    // Null tells a link that there is no epoch to go by, so it does not keep an earlier yes.
    const std::uint64_t *_bitchatOwnershipEpoch() const override { return epochs ? &ownership : nullptr; }
    bool _ownsBitchatLink(const BleBitchatLink &link) const override
    {
        ++ownershipAsks;
        // Compares the address, not just the key, so a link replaced under the same key no longer
        // counts as owned.
        auto found = links.find(link.physicalKey());
        return running && found != links.end() && found->second.get() == &link;
    }
    void _forgetBitchatLink(const BleBitchatLink &link) override
    {
        auto found = links.find(link.physicalKey());
        if (found != links.end() && found->second.get() == &link) {
            links.erase(found);
        }
    }

    // As the transport reserves one: registered, then started.
    std::shared_ptr<BleBitchatLink> reserve(const QString &device, BleBitchatLink::Guard guard,
                                            BleBitchatLink::Operation connect, BleBitchatLink::Operation disconnect)
    {
        auto link = std::make_shared<BleBitchatLink>(weak_from_this(), device, BleRole::central, std::move(guard),
                                                     std::move(connect), std::move(disconnect));
        // Registered before the start, because the link's validity depends on being found in this
        // map.
        links[link->physicalKey()] = link;
        link->_start();
        return link;
    }
};

QCoro::Task<> done()
{
    co_return;
}

// Gives (none) for a pending future as well as for a successful one, so a case that must tell them
// apart checks isReady().
QString failureOf(const wendl::Future<void> &future)
{
    return future.isReady() && future.hasError() ? wendl::test::errorText(future.error()) : QStringLiteral("(none)");
}

// Writes whose actions stay on the air until released.
struct Held {
    // Gates stand in the order of the action() calls, not by id; a refused write's gate keeps its
    // place in the list.
    std::vector<wendl::Completer<void>> gates;
    std::vector<int> started;

    BitchatWriteAction action(int id)
    {
        gates.emplace_back();
        wendl::Future<void> gate = gates.back().future();
        return [this, id, gate]() -> QCoro::Task<> {
            // Noted before the wait, so `started` shows the order in which the queue ran the
            // actions, including one still on the air.
            started.push_back(id);
            co_await gate;
        };
    }
};

struct BitchatQueueTest : ::testing::Test {
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();

    std::shared_ptr<BitchatWriteScope> open(const QString &device = QStringLiteral("d1"))
    {
        return host->_openBitchatWriter(device, BleRole::central);
    }
};

TEST_F(BitchatQueueTest, ReservationsByPriorityInCountAndBytes)
{
    auto scope = open();
    Held held;
    std::vector<wendl::Future<void>> sends;
    // The first write runs and holds the queue; eleven more queue behind it.
    for (int n = 0; n < 12; ++n) {
        sends.push_back(wendl::share(scope->send(10, TransmissionPriority::emergency, held.action(n))));
    }
    wendl::test::settle();
    // Only the first action has begun though twelve were handed in: the queue runs one at a time.
    ASSERT_EQ(held.started, std::vector<int>{0});

    // 12 unfinished: a message is admitted; with 13 it waits or is refused.
    sends.push_back(wendl::share(scope->send(10, TransmissionPriority::message, held.action(12))));
    wendl::test::settle();
    EXPECT_EQ(scope->queue().scheduler().queuedCount(), 13);
    // At 13 the two calls differ: send() stays pending until there is room, trySend() answers
    // false at once.
    wendl::Future<void> waiting = wendl::share(scope->send(10, TransmissionPriority::message, held.action(13)));
    wendl::test::settle();
    EXPECT_EQ(scope->queue().scheduler().queuedCount(), 13);
    EXPECT_FALSE(waiting.isReady());
    EXPECT_FALSE(wendl::test::run(scope->trySend(10, TransmissionPriority::message, held.action(99))));

    // Emergency writes are still taken up to 15.
    wendl::Future<bool> e1 = wendl::share(scope->trySend(10, TransmissionPriority::emergency, held.action(14)));
    wendl::Future<bool> e2 = wendl::share(scope->trySend(10, TransmissionPriority::emergency, held.action(15)));
    wendl::test::settle();
    // The 13 before and two emergency writes make 15; the next one, id 98, is refused, so
    // emergency writes have a limit too.
    EXPECT_EQ(scope->queue().scheduler().queuedCount(), 15);
    EXPECT_FALSE(wendl::test::run(scope->trySend(10, TransmissionPriority::emergency, held.action(98))));

    // Sizes: media's byte budget, the size bounds.
    wendl::test::expectError<wendl::ArgumentError>(
        [&] { wendl::test::run(scope->trySend(13313, TransmissionPriority::media, {})); },
        QStringLiteral("Insufficient foreign transmission reservations"));
    // 0 and 23553 fail as sizes, not for lack of room. The action can be empty because the size is
    // refused before it would run.
    for (std::int64_t size : {0, 23553}) {
        wendl::test::expectError<wendl::ArgumentError>(
            [&] { wendl::test::run(scope->send(size, TransmissionPriority::emergency, {})); },
            QStringLiteral("Invalid transmission size"));
    }

    // Releasing the first lets the waiting message in; everything then runs most urgent first.
    for (std::size_t n = 0; n < held.gates.size(); ++n) {
        // This also opens the gates of 99 and 98, which never run, and those of 12 and 13 ahead of
        // their turn. An action that starts behind an open gate ends at once, so the queue is
        // empty after the last round.
        held.gates[n].complete();
        wendl::test::settle();
    }
    EXPECT_TRUE(waiting.isReady() && !waiting.hasError());
    EXPECT_TRUE(wendl::test::run(e1));
    EXPECT_TRUE(wendl::test::run(e2));
    // 14 and 15 overtake message 12, which was queued before them, because emergency goes first.
    // Within a priority the order of arrival holds, and the refused 99 and 98 are absent.
    EXPECT_EQ(held.started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 12, 13}));

    // An empty queue takes media of exactly its byte budget.
    EXPECT_TRUE(wendl::test::run(scope->trySend(13312, TransmissionPriority::media, done)));
}

TEST_F(BitchatQueueTest, WritesWaitWhileTheOwnMeshHasPendingWrites)
{
    auto scope = open();
    host->pending = true;
    bool ran = false;
    wendl::Future<void> sent = wendl::share(scope->send(10, TransmissionPriority::emergency, [&]() -> QCoro::Task<> {
        ran = true;
        co_return;
    }));
    wendl::test::settle();
    host->notify(); // still pending: a notice alone does not start it
    wendl::test::settle();
    EXPECT_FALSE(ran);
    // Clearing the flag leaves the write queued; the queue looks at it again when its listener is
    // called.
    host->pending = false;
    wendl::test::settle();
    EXPECT_FALSE(ran) << "only a notice wakes the step";
    host->notify();
    wendl::test::settle();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(sent.isReady() && !sent.hasError());
}

TEST_F(BitchatQueueTest, ClosingTheLastScopeClosesTheQueueForGood)
{
    auto first = open();
    auto second = open();
    // The host's map is weak, so this raw pointer relies on the two scopes, which live to the end
    // of the case.
    BitchatSendQueue *queue = &first->queue();
    // Two scopes, one listener: it belongs to the queue, not to the scope.
    EXPECT_EQ(host->listeners.size(), 1u);
    // Keeps both writes queued, so the closes below meet waiting writes rather than a running one.
    host->pending = true;
    wendl::Future<void> queued = wendl::share(second->send(10, TransmissionPriority::message, done));
    wendl::Future<bool> tried = wendl::share(second->trySend(10, TransmissionPriority::message, done));
    wendl::test::run(first->close());
    wendl::test::settle();
    EXPECT_FALSE(queued.isReady()) << "another scope keeps the queue open";
    EXPECT_EQ(failureOf(queued), QStringLiteral("(none)"));
    EXPECT_FALSE(tried.isReady());

    // The second scope is retired by its close: its queued write fails as retired; the queue
    // then closes, leaves the listeners and is forgotten.
    wendl::test::run(second->close());
    wendl::test::settle();
    EXPECT_EQ(failureOf(queued), QStringLiteral("StateError: Transmission purpose retired"));
    ASSERT_TRUE(tried.isReady() && tried.hasError());
    EXPECT_EQ(wendl::test::errorText(tried.error()), QStringLiteral("StateError: Transmission purpose retired"));
    EXPECT_TRUE(queue->isClosed());
    EXPECT_TRUE(host->listeners.empty());
    wendl::test::expectError<wendl::StateError>([&] { queue->open(); },
                                                QStringLiteral("Original foreign queue closed"));

    auto next = open();
    EXPECT_NE(&next->queue(), queue);
    EXPECT_EQ(host->queuesMade, 2);
    EXPECT_TRUE(second->close().isReady()) << "a second close shares the first";
    // Writes handed to the closed queue fail as closed, whether they wait or not.
    wendl::test::expectError<wendl::StateError>(
        [&] { wendl::test::run(second->send(10, TransmissionPriority::message, done)); },
        QStringLiteral("Transmission link closed"));
    wendl::test::expectError<wendl::StateError>(
        [&] { wendl::test::run(second->trySend(10, TransmissionPriority::message, done)); },
        QStringLiteral("Transmission link closed"));
}

TEST_F(BitchatQueueTest, RetiringAScopeWithdrawsItsQueuedWritesWhileTheQueueStaysOpen)
{
    auto leaving = open();
    auto staying = open();
    BitchatSendQueue &queue = leaving->queue();
    host->pending = true;
    bool leftRan = false;
    BitchatWriteAction left = [&leftRan]() -> QCoro::Task<> {
        leftRan = true;
        co_return;
    };
    std::vector<wendl::Future<bool>> withdrawn;
    // 13 messages fill the places open to that priority, and with the host pending none of them
    // runs.
    for (int n = 0; n < 13; ++n) {
        withdrawn.push_back(wendl::share(leaving->trySend(10, TransmissionPriority::message, left)));
    }
    wendl::test::settle();
    EXPECT_FALSE(wendl::test::run(staying->trySend(10, TransmissionPriority::message, done)))
        << "the leaving scope's writes hold every message place";

    leaving->retire();
    EXPECT_EQ(queue.scheduler().queuedCount(), 0) << "retiring frees the places at once";
    wendl::Future<bool> kept = wendl::share(staying->trySend(10, TransmissionPriority::message, done));
    wendl::test::settle();
    for (const wendl::Future<bool> &one : withdrawn) {
        ASSERT_TRUE(one.isReady() && one.hasError());
        EXPECT_EQ(wendl::test::errorText(one.error()), QStringLiteral("StateError: Transmission purpose retired"));
    }
    wendl::test::expectError<wendl::StateError>(
        [&] { wendl::test::run(leaving->trySend(10, TransmissionPriority::message, left)); },
        QStringLiteral("Transmission purpose retired"));
    host->pending = false;
    host->notify();
    EXPECT_TRUE(wendl::test::run(kept));
    EXPECT_FALSE(leftRan) << "a withdrawn write never reaches the air";
}

TEST_F(BitchatQueueTest, RetiredWhileRunningFailsOnlyAfterTheActionEnds)
{
    struct Case {
        bool actionFails;
        bool waits; // send, or trySend
        QString expected;
    };
    const QString retired = QStringLiteral("StateError: Transmission purpose retired");
    const QString failed = QStringLiteral("StateError: Radio write failed");
    // An action's own failure wins over the retirement: a write that ended well reports the scope
    // as retired, one that failed reports the radio error. send() and trySend() must agree on
    // this.
    for (const Case &c : {Case{false, true, retired}, Case{true, true, failed}, Case{false, false, retired},
                          Case{true, false, failed}}) {
        SCOPED_TRACE((c.expected + (c.waits ? " send" : " trySend")).toStdString());
        auto scope = open(QStringLiteral("d%1%2").arg(c.actionFails).arg(c.waits));
        wendl::Completer<void> gate;
        // Captures a copy of the completer, which shares its state with `gate`, so completing that
        // one below ends the wait.
        BitchatWriteAction action = [gate, fails = c.actionFails]() -> QCoro::Task<> {
            co_await gate.future();
            if (fails) {
                wendl::raise<wendl::StateError>("Radio write failed");
            }
        };
        // trySend() gives a bool where send() gives nothing. The wrapper turns a refusal into an
        // error, so both kinds end up in one Future<void> and failureOf() can read either.
        wendl::Future<void> sent =
            c.waits ? wendl::share(scope->send(10, TransmissionPriority::message, action))
                    : wendl::share([](QCoro::Task<bool> tried) -> QCoro::Task<> {
                          if (!co_await std::move(tried)) {
                              wendl::raise<wendl::StateError>("Not admitted");
                          }
                      }(scope->trySend(10, TransmissionPriority::message, action)));
        wendl::test::settle();
        // The write must be running before the close; one still queued would be withdrawn without
        // waiting for its action.
        ASSERT_EQ(scope->runningCount(), 1);
        wendl::Future<void> closed = scope->close();
        wendl::test::settle();
        EXPECT_FALSE(sent.isReady()) << "the write is still on the air";
        EXPECT_FALSE(closed.isReady()) << "close waits for the running write";
        gate.complete();
        wendl::test::run(closed);
        wendl::test::settle();
        EXPECT_EQ(failureOf(sent), c.expected);
    }
}

struct BitchatLinkTest : BitchatQueueTest {};

TEST_F(BitchatLinkTest, OpensWritesAndCloses)
{
    int disconnects = 0;
    auto link = host->reserve(QStringLiteral("d1"), [] { return true; }, done, [&]() -> QCoro::Task<> {
        ++disconnects;
        co_return;
    });
    wendl::test::run(link->whenReady());
    EXPECT_TRUE(link->ready());
    int written = 0;
    wendl::test::run(link->write(182, [&]() -> QCoro::Task<> {
        ++written;
        co_return;
    }));
    EXPECT_TRUE(wendl::test::run(link->tryWrite(182, [&]() -> QCoro::Task<> {
        ++written;
        co_return;
    }, TransmissionPriority::message)));
    EXPECT_EQ(written, 2);

    wendl::Future<void> closed = link->close();
    EXPECT_TRUE(link->isRetired());
    wendl::test::run(closed);
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(host->links.empty());
    // The link's scope was the last on its queue, so the queue closed too and left the map.
    EXPECT_TRUE(host->queues.empty());
    wendl::test::expectError<wendl::StateError>([&] { wendl::test::run(link->write(10, done)); },
                                                QStringLiteral("Foreign BLE write target retired"));
    // For the same retired link write() fails with an error, while tryWrite() just answers false.
    EXPECT_FALSE(wendl::test::run(link->tryWrite(10, done, TransmissionPriority::message)));
}

TEST_F(BitchatLinkTest, OpeningRules)
{
    // Guard false between connect and readiness.
    {
        bool valid = true;
        wendl::Completer<void> connected;
        int disconnects = 0;
        auto link = host->reserve(QStringLiteral("d1"), [&] { return valid; },
                                  [connected]() -> QCoro::Task<> { co_await connected.future(); },
                                  [&]() -> QCoro::Task<> {
                                      ++disconnects;
                                      co_return;
                                  });
        // Not connected yet: a write during the opening is refused with the same error as on a
        // retired link.
        wendl::test::expectError<wendl::StateError>([&] { wendl::test::run(link->write(10, done)); },
                                                    QStringLiteral("Foreign BLE write target retired"));
        // The guard turns false while connect is still pending, so the check after connect ends
        // the opening; disconnect then runs once to undo the connection.
        valid = false;
        connected.complete();
        wendl::test::settle();
        EXPECT_EQ(failureOf(link->whenReady()), QStringLiteral("StateError: Foreign BLE opening retired"));
        EXPECT_FALSE(link->ready());
        EXPECT_EQ(disconnects, 1);
        EXPECT_TRUE(host->links.empty());
    }
    // Invalid before the opening.
    {
        bool connectRan = false;
        auto link = host->reserve(QStringLiteral("d2"), [] { return false; },
                                  [&]() -> QCoro::Task<> {
                                      connectRan = true;
                                      co_return;
                                  },
                                  done);
        wendl::test::settle();
        EXPECT_EQ(failureOf(link->whenReady()), QStringLiteral("StateError: Foreign BLE purpose retired"));
        // A guard that is false from the start stops the opening before connect, and the error
        // names the purpose, not the opening.
        EXPECT_FALSE(connectRan);
        EXPECT_TRUE(link->isRetired());
    }
    // A failing connect.
    {
        auto link = host->reserve(QStringLiteral("d3"), [] { return true; },
                                  []() -> QCoro::Task<> {
                                      wendl::raise<wendl::StateError>("No answer");
                                      // Not reached, but without a co_return the lambda would be
                                      // no coroutine and the error would leave the call itself
                                      // instead of the task.
                                      co_return;
                                  },
                                  done);
        wendl::test::settle();
        EXPECT_EQ(failureOf(link->whenReady()), QStringLiteral("StateError: No answer"));
        EXPECT_TRUE(link->isRetired());
        EXPECT_TRUE(host->links.empty());
    }
}

TEST_F(BitchatLinkTest, ValidityTest)
{
    std::shared_ptr<BleBitchatLink> link;
    int guardCalls = 0;
    bool inner = true;
    link = host->reserve(QStringLiteral("d1"), [&] {
        // `link` is still null while reserve() runs, and the guard may be called by then, so it is
        // checked first. Afterwards the guard asks the link it belongs to, and the nested
        // current() has to answer false rather than call the guard again.
        ++guardCalls;
        inner = link ? link->current() : false;
        return true;
    }, done, done);
    wendl::test::run(link->whenReady());
    // The opening called the guard as well; the count starts over to see one current() call alone.
    guardCalls = 0;
    EXPECT_TRUE(link->current());
    EXPECT_EQ(guardCalls, 1) << "the inner call does not recurse";
    EXPECT_FALSE(inner);

    // Gone from the transport's map: not current, and retired for good.
    auto kept = host->links.at(link->physicalKey());
    host->links.clear();
    EXPECT_FALSE(link->current());
    // Putting the same link back does not revive it: retirement is kept once a check has failed.
    host->links[link->physicalKey()] = kept;
    EXPECT_FALSE(link->current());
    EXPECT_TRUE(link->isRetired());

    // A throwing guard, or a paused transport, retires.
    auto throwing = host->reserve(QStringLiteral("d2"), [] () -> bool {
        throw wendl::StateError(QStringLiteral("boom"));
    }, done, done);
    EXPECT_FALSE(throwing->current());
    EXPECT_TRUE(throwing->isRetired());
    auto paused = host->reserve(QStringLiteral("d3"), [] { return true; }, done, done);
    wendl::test::run(paused->whenReady());
    host->running = false;
    EXPECT_FALSE(paused->current());
}

// A link keeps the host's yes only while the host's ownership epoch stays: a host that drops it and
// moves the epoch on is asked again, and the link retires.
TEST_F(BitchatLinkTest, KeptOwnershipLastsUntilTheHostsEpochMoves)
{
    host->epochs = true;
    auto link = host->reserve(QStringLiteral("d1"), [] { return true; }, done, done);
    wendl::test::run(link->whenReady());
    EXPECT_TRUE(link->current());
    host->ownershipAsks = 0;
    EXPECT_TRUE(link->current());
    EXPECT_EQ(host->ownershipAsks, 0) << "the epoch has not moved";

    ++host->ownership;
    EXPECT_TRUE(link->current());
    EXPECT_EQ(host->ownershipAsks, 1) << "a moved epoch asks once, and the yes is kept again";

    // Taking the link out is noticed because the epoch moves with it; with an unmoved epoch the
    // link would go by the yes it kept.
    host->links.clear();
    ++host->ownership;
    EXPECT_FALSE(link->current());
    EXPECT_TRUE(link->isRetired());

    // A stopped host moves its epoch as well.
    auto other = host->reserve(QStringLiteral("d2"), [] { return true; }, done, done);
    wendl::test::run(other->whenReady());
    EXPECT_TRUE(other->current());
    host->running = false;
    ++host->ownership;
    EXPECT_FALSE(other->current());
}

TEST_F(BitchatLinkTest, FailedCloseRunsAgainOnlyOnRetry)
{
    int disconnects = 0;
    bool fail = true;
    auto link = host->reserve(QStringLiteral("d1"), [] { return true; }, done, [&]() -> QCoro::Task<> {
        ++disconnects;
        if (fail) {
            wendl::raise<wendl::StateError>("Radio stuck");
        }
        co_return;
    });
    wendl::Future<void> first = link->close();
    wendl::test::settle();
    EXPECT_EQ(failureOf(first), QStringLiteral("StateError: Radio stuck"));
    EXPECT_TRUE(link->closeFailed());
    // A plain second close hands back the first failure and does not call disconnect again, so the
    // count stays at 1.
    EXPECT_EQ(failureOf(link->close()), QStringLiteral("StateError: Radio stuck"));
    EXPECT_EQ(disconnects, 1);
    fail = false;
    // retryClose() runs disconnect anew; once that succeeds the failure is cleared and the host
    // forgets the link.
    wendl::test::run(link->retryClose());
    EXPECT_EQ(disconnects, 2);
    EXPECT_FALSE(link->closeFailed());
    EXPECT_TRUE(host->links.empty());
    wendl::test::run(link->retryClose());
    EXPECT_EQ(disconnects, 2) << "a close that succeeded is not repeated";
}

} // namespace

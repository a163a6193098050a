// The ring sender over a real outbox on a manual clock: first sends, resends after 30 seconds by
// its own wake-up, stops behind a send in flight, the cap on sends in flight and failed sends.
#include "service/finding/finding_ring_sender.h"

#include "finding_ring_lab.h"

#include "core/async.h"
#include "support/async_test_support.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using test::alice;
using wendl::FindingControl;
using wendl::FindingMethod;
using wendl::test::run;
using namespace std::chrono_literals;

// Looks for the peer anywhere in the list, so the tests do not depend on the outbox's order.
bool pendingHas(const QList<FindingRingOutbox::Entry> &entries, const QString &peer)
{
    return std::any_of(entries.begin(), entries.end(), [&peer](const auto &entry) { return entry->peer() == peer; });
}

// Puts a sender on the base lab's outbox and manual clock, with a route that can fail or stay open
// on demand. The sender is declared last because its callbacks use the other fields.
struct SenderLab : test::RingLab {
    struct Sent {
        QString peer;
        FindingControl control;
    };
    // A control is recorded before the route fails or blocks, so the count is of attempts and not
    // of successes.
    QList<Sent> sent;
    QStringList reported;
    bool hold = false;
    std::optional<QString> failure;
    // Sends left open by `hold`, one per peer. Completing an entry lets that peer's send return.
    QHash<QString, wendl::Completer<void>> held;
    std::shared_ptr<FindingRingSender> sender = std::make_shared<FindingRingSender>(
        [this](const QString &peer) { return sendingPort(peer); }, [](const QueuedFindingRing &) { return true; },
        [this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const wendl::WendlError &failed) {
                reported.append(failed.message());
            }
        },
        outbox, time);

    std::optional<FindingContactPort> sendingPort(const QString &peer)
    {
        FindingContactPort contact = port(peer);
        contact.send = [this, peer](FindingControl control, FindingContactPort::StillWanted wanted) -> QCoro::Task<> {
            // Asked before anything is recorded, so a send that is no longer wanted does not count
            // as an attempt.
            if (!wanted()) {
                throw wendl::StateError(QStringLiteral("Finding contact retired"));
            }
            sent.append({peer, control});
            if (failure) {
                throw wendl::StateError(*failure);
            }
            if (hold) {
                // The copy kept in `held` and this one share their result: completing the copy
                // resumes the send waiting here.
                wendl::Completer<void> release;
                held.insert(peer, release);
                co_await release.future();
            }
        };
        return contact;
    }
    // The entry is removed as it is completed, so the destructor does not complete it a second
    // time. Settling lets the sender act on the freed send before the test goes on.
    void release(const QString &peer)
    {
        held.take(peer).complete();
        wendl::test::settle();
    }

    // The sender is closed before the open sends are let go, so that their ends meet a closed
    // sender; releasing them lets the waiting coroutines finish.
    ~SenderLab() override
    {
        sender->close();
        for (wendl::Completer<void> &release : held) {
            release.complete();
        }
    }
};

TEST_F(SenderLab, ANewRingGoesAtOnceAndAgainOnlyOnceThirtySecondsHavePassed)
{
    run(outbox->ready());
    const Entry ringing = ring(alice);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].peer, alice);
    EXPECT_EQ(sent[0].control, ringing->control());

    // No outside wake-up: the sender's own timer sends it again.
    time.advance(29'900ms);
    EXPECT_EQ(sent.size(), 1);
    time.advance(100ms);
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[1].control, ringing->control());

    // Acknowledged, it is not sent again.
    FindingControl::Options options;
    options.grant = ringing->control().grant();
    options.state = true;
    options.sequence = ringing->control().sequence();
    ASSERT_TRUE(run(outbox->acknowledge(
        port(alice), FindingControl(ringing->control().id(), FindingMethod::ringAck, ringing->control().revision(), options))));
    // Twice the resend interval plus an outside wake-up, and still nothing goes out.
    time.advance(60s);
    sender->resume();
    EXPECT_EQ(sent.size(), 2);
    EXPECT_TRUE(reported.isEmpty());
}

// One contact has one send at a time: the stop waits while the ring's send is open, then goes out
// on its end alone, without the clock moving.
TEST_F(SenderLab, AStopGoesOutAsSoonAsTheRingsSendEnds)
{
    run(outbox->ready());
    hold = true;
    const Entry ringing = ring(alice);
    ASSERT_EQ(sent.size(), 1);
    const Entry stopping = stop(ringing);
    EXPECT_EQ(sent.size(), 1);
    release(alice);
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[1].control, stopping->control());
    EXPECT_EQ(sent[1].control.method(), FindingMethod::ringStop);
}

TEST_F(SenderLab, AThousandSendsInFlightHoldBackTheNextContact)
{
    // Stored before the outbox is loaded, so the first thousand contacts start together and c1000
    // is left over.
    storeMany(1001);
    hold = true;
    run(outbox->ready());
    ASSERT_EQ(sent.size(), 1000);
    EXPECT_EQ(sender->inFlight(), 1000);
    // c0 is acknowledged while its send still runs, so c1000 comes into the outbox.
    const Entry first = outbox->pending().value(0);
    FindingControl::Options options;
    options.grant = first->control().grant();
    options.state = true;
    options.sequence = first->control().sequence();
    ASSERT_TRUE(run(outbox->acknowledge(
        port(first->peer()), FindingControl(first->control().id(), FindingMethod::ringAck, first->control().revision(), options))));
    ASSERT_TRUE(pendingHas(outbox->pending(), QStringLiteral("c1000")));
    // Acknowledging c0 made room in the outbox but not in the sender, because c0's send has not
    // returned: 1000 are still in flight.
    EXPECT_EQ(sent.size(), 1000);
    // The place can come from any contact. The end of c7's send brings the number down to 999, and
    // c1000 takes it back to 1000.
    release(QStringLiteral("c7"));
    ASSERT_EQ(sent.size(), 1001);
    EXPECT_EQ(sent.last().peer, QStringLiteral("c1000"));
    EXPECT_EQ(sender->inFlight(), 1000);
}

// The failure starts the same 30 second wait as a success would: a wake-up at 29 s sends nothing,
// and one second later the timer tries again and reports a second time.
TEST_F(SenderLab, AFailedSendIsReportedAndTriedAgainNoEarlierThanThirtySeconds)
{
    run(outbox->ready());
    failure = QStringLiteral("Finding route unavailable");
    ring(alice);
    EXPECT_EQ(sent.size(), 1);
    EXPECT_EQ(reported, QStringList{QStringLiteral("Finding route unavailable")});
    time.advance(29s);
    sender->resume();
    EXPECT_EQ(sent.size(), 1);
    time.advance(1s);
    EXPECT_EQ(sent.size(), 2);
    EXPECT_EQ(reported.size(), 2);

    // Nothing goes out while the outbox is not loaded.
    failure.reset();
    account = false;
    // The ring is due again at 60 s, so the unchanged count is owed to the account and not to the
    // interval.
    time.advance(30s);
    sender->resume();
    EXPECT_EQ(sent.size(), 2);
}

} // namespace
} // namespace wendloper

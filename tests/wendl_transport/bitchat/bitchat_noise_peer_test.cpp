/*
 * Tests one peer's Noise handshakes, channel replacement and recovery by joining two peers through
 * an in-memory pipe. A handshake takes three messages: the initiator sends the first and third,
 * the responder the second. Tests either pump the pipe until messages have flowed or hand over
 * single inbox entries to stop at an intermediate state. Time moves through advance(), and
 * maintain() is what starts due renewals and recoveries, so deadlines are checked one microsecond
 * before and then exactly on the limit. Setting the pipe to drop after a message is queued loses
 * the replies but not that message.
 */
#include "bitchat/bitchat_noise_peer.h"

#include "support/async_test_support.h"
#include "support/bitchat_peer_pair.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::BitchatPeerPair;
using test::errorText;
using test::run;

// Durations here are in microseconds, so second / 2 is 500,000 and a trailing - 1 means one
// microsecond early.
constexpr std::int64_t second = 1'000'000;

// Reduces a future to text for comparison: an empty string means success, and "(pending)" keeps an
// unfinished call from passing as one.
template<typename T>
QString outcome(const Future<T> &future)
{
    test::settle();
    if (!future.isReady()) {
        return QStringLiteral("(pending)");
    }
    return future.hasError() ? errorText(future.error()) : QString();
}

// Both sides hold a sending channel and a text crosses each way.
void expectTextsFlow(BitchatPeerPair &pair)
{
    for (int from = 0; from < 2; ++from) {
        SCOPED_TRACE(from);
        auto sending = pair.peer(from)->sendingChannel();
        auto receiving = pair.peer(1 - from)->receivingChannel();
        // A fatal assertion leaves only this helper; the calling test carries on after it.
        ASSERT_TRUE(sending);
        ASSERT_TRUE(receiving);
        // The ciphertext goes straight from one channel to the other, without the pipe. The
        // sender's index serves as message ID, so a text from the wrong direction would be
        // noticed.
        const QByteArray ciphertext = run(sending->sendMessage("hello", QString::number(from)));
        const auto event = std::dynamic_pointer_cast<const BitchatChannelMessage>(
            run(receiving->receive(ciphertext, [] { return true; })));
        ASSERT_TRUE(event);
        EXPECT_EQ(event->message().messageId(), QString::number(from));
    }
}

TEST(BitchatNoisePeer, CompletesAHandshakeOverThePipeAndCarriesTextsReceiptsAndPeerState)
{
    BitchatPeerPair pair;
    pair.initiate(0);
    pair.pump();
    EXPECT_TRUE(pair.errors.empty()) << pair.errors.front().toStdString();
    // Side 0 sent messages 1 and 3, side 1 only message 2.
    EXPECT_EQ(pair.side(0).sent, 2);
    EXPECT_EQ(pair.side(1).sent, 1);
    expectTextsFlow(pair);

    const QByteArray receipt = run(pair.peer(1)->sendingChannel()->sendReceipt(BitchatReceiptKind::read, "0"));
    EXPECT_TRUE(run(pair.peer(0)->receivingChannel()->receive(receipt, [] { return true; })));
    const QByteArray state = run(pair.peer(1)->sendingChannel()->sendPeerState(BitchatPeerState::announced,
                                                                               QByteArray(32, 'k')));
    // Peer state is absorbed by the receiving channel: it yields no event and shows up in
    // peerState() instead.
    EXPECT_EQ(run(pair.peer(0)->receivingChannel()->receive(state, [] { return true; })), nullptr);
    EXPECT_EQ(pair.peer(0)->receivingChannel()->peerState()->capabilities(), BitchatPeerState::announced);

    // Established and fresh: initiating again does nothing.
    pair.initiate(0);
    EXPECT_TRUE(pair.side(1).inbox.empty());
}

TEST(BitchatNoisePeer, SimultaneousFirstMessagesLeaveTheLowerSideInitiating)
{
    BitchatPeerPair pair;
    const int low = pair.lowerSide();
    const int high = 1 - low;
    pair.initiate(0);
    pair.initiate(1);
    // The higher side answers the lower side's message 1 as responder, with a 20 s deadline.
    ASSERT_EQ(pair.side(high).inbox.size(), 1u);
    // Delivered by hand, because pump() would run the handshake to its end and the responder token
    // could not be observed.
    run(toTask(pair.peer(high)->receiveHandshake(pair.side(high).inbox.front(), pair.input(high), pair.writer(high))));
    pair.side(high).inbox.pop_front();
    EXPECT_NE(pair.peer(high)->responderToken(), nullptr);
    pair.pump();
    EXPECT_TRUE(pair.errors.empty());
    expectTextsFlow(pair);
    EXPECT_EQ(pair.peer(low)->responderToken(), nullptr);

    // 0.5 s after completing, the lower side ignores a new message 1 and recovers from 1 s on.
    pair.advance(second / 2);
    const auto before = pair.peer(low)->sendingChannel();
    pair.peer(high)->close();
    // Takes the place of the closed higher side with the same identity but no session, as a
    // restarted peer would, so its message 1 is genuine.
    auto stranger = BitchatNoisePeer::create(pair.budget, pair.clock(), [] { return true; }, pair.side(high).generation,
                                             pair.side(low).generation->snapshot()->peerId());
    run(toTask(stranger->initiate([] { return true; }, pair.writer(high))));
    ASSERT_EQ(pair.side(low).inbox.size(), 1u);
    EXPECT_EQ(run(toTask(pair.peer(low)->receiveHandshake(pair.side(low).inbox.front(), pair.input(low),
                                                         pair.writer(low)))),
              nullptr);
    pair.side(low).inbox.clear();
    EXPECT_EQ(pair.peer(low)->sendingChannel(), before);
    // With the first half second this makes 999,999 µs since completion, one short of the limit.
    pair.advance(second / 2 - 1);
    pair.maintain(low);
    EXPECT_TRUE(pair.side(high).inbox.empty());
    pair.advance(1);
    pair.maintain(low);
    ASSERT_EQ(pair.side(high).inbox.size(), 1u);
    // 32 bytes is the size of a first handshake message, so the lower side is starting over rather
    // than answering.
    EXPECT_EQ(pair.side(high).inbox.front().size(), 32);
    run(toTask(stranger->close()));
}

TEST(BitchatNoisePeer, APipeThatDoublesEveryMessageStillEstablishesOnce)
{
    BitchatPeerPair pair;
    pair.pipe = BitchatPeerPair::Pipe::doubled;
    pair.initiate(0);
    pair.pump();
    EXPECT_TRUE(pair.errors.empty()) << pair.errors.front().toStdString();
    // The same counts as over a plain pipe: the second copy of a message draws no further reply.
    EXPECT_EQ(pair.side(0).sent, 2);
    EXPECT_EQ(pair.side(1).sent, 1);
    // No hold on either side shows that a duplicate is not counted as a failed handshake.
    EXPECT_FALSE(pair.peer(0)->holdUntil());
    EXPECT_FALSE(pair.peer(1)->holdUntil());
    expectTextsFlow(pair);
}

TEST(BitchatNoisePeer, ARemoteRehandshakeKeepsTheOldChannelForReceivingUntilItEnds)
{
    BitchatPeerPair pair;
    pair.initiate(0);
    pair.pump();
    const auto old = pair.peer(1)->receivingChannel();
    ASSERT_TRUE(old);

    // Side 0 renews by nonce count; its message 1 reaches side 1, whose reply is lost.
    pair.advance(2 * second);
    // Reaching rekeyNonce makes the channel due for renewal, so the next maintain() starts a
    // handshake without thousands of messages being sent.
    pair.peer(0)->sendingChannel()->session()->sendCipher()->setNonceForTesting(BitchatNoisePeer::rekeyNonce);
    pair.maintain(0);
    ASSERT_EQ(pair.side(1).inbox.size(), 1u);
    // Switched only after message 1 is in side 1's inbox; dropping earlier would lose that
    // message, and side 1 would never become responder.
    pair.pipe = BitchatPeerPair::Pipe::drop;
    pair.pump();
    EXPECT_TRUE(pair.errors.empty());
    EXPECT_EQ(pair.peer(1)->receivingChannel(), old);
    // While side 1 is answering, it has nothing to send on, but texts encrypted under the old
    // session can still be read.
    EXPECT_EQ(pair.peer(1)->sendingChannel(), nullptr);
    EXPECT_NE(pair.peer(1)->responderToken(), nullptr);

    // Incomplete at 20 s: the old channel comes back and this side recovers in the same pass,
    // which replaces it with a handshake of its own.
    const int sent = pair.side(1).sent;
    pair.advance(20 * second - 1);
    pair.maintain(1);
    EXPECT_EQ(pair.side(1).sent, sent);
    EXPECT_EQ(pair.peer(1)->receivingChannel(), old);
    pair.advance(1);
    pair.maintain(1);
    // The one extra message is side 1's own message 1, sent by the same maintain() call that gave
    // up the answer.
    EXPECT_EQ(pair.side(1).sent, sent + 1);
    EXPECT_TRUE(old->isClosed());
    EXPECT_EQ(pair.peer(1)->responderToken(), nullptr);
    EXPECT_TRUE(pair.errors.empty());
}

TEST(BitchatNoisePeer, AFailedRehandshakeRestoresTheOldChannelAndHoldsFor60Seconds)
{
    BitchatPeerPair pair;
    pair.initiate(0);
    pair.pump();
    const auto old = pair.peer(1)->receivingChannel();
    ASSERT_TRUE(old);
    pair.peer(0)->sendingChannel()->session()->sendCipher()->setNonceForTesting(BitchatNoisePeer::rekeyNonce);
    pair.maintain(0);
    // Message 1 is already queued, so pump() delivers it and loses only the reply. Side 1 is left
    // waiting for a third message.
    pair.pipe = BitchatPeerPair::Pipe::drop;
    pair.pump();
    ASSERT_NE(pair.peer(1)->responderToken(), nullptr);

    // A third message that does not authenticate fails the attempt.
    EXPECT_EQ(outcome(pair.peer(1)->receiveHandshake(QByteArray(64, 'x'), pair.input(1), pair.writer(1))),
              "FormatError: Invalid Bitchat ciphertext");
    // Unlike during the attempt, the old channel is current for sending again.
    EXPECT_EQ(pair.peer(1)->sendingChannel(), old);
    ASSERT_TRUE(pair.peer(1)->holdUntil());
    EXPECT_EQ(*pair.peer(1)->holdUntil(), pair.now().plusMicros(60 * second));
    EXPECT_FALSE(pair.peer(1)->recoveryRequested());

    // Held: a new message 1 is ignored while the old channel stays current.
    pair.advance(60 * second - 1);
    const int sent = pair.side(1).sent;
    // An ignored message 1 and an answered one both return null, so the sent count is what tells
    // them apart.
    EXPECT_EQ(run(toTask(pair.peer(1)->receiveHandshake(QByteArray(32, '\x09'), pair.input(1), pair.writer(1)))),
              nullptr);
    EXPECT_EQ(pair.side(1).sent, sent);
    pair.advance(1);
    // Exactly 60 s after the failure the hold is over. These bytes differ from the ignored ones,
    // so the result does not rest on how a repeat is treated.
    EXPECT_EQ(run(toTask(pair.peer(1)->receiveHandshake(QByteArray(32, '\x0a'), pair.input(1), pair.writer(1)))),
              nullptr);
    EXPECT_EQ(pair.side(1).sent, sent + 1);
    EXPECT_EQ(pair.peer(1)->sendingChannel(), nullptr);
    EXPECT_EQ(pair.peer(1)->receivingChannel(), old);
    EXPECT_TRUE(pair.errors.empty());
}

TEST(BitchatNoisePeer, AnAttemptStaysOwnedForExactly24Hours)
{
    BitchatPeerPair pair;
    pair.initiate(0);
    pair.pump();
    pair.advance(86'400 * second);
    EXPECT_NE(pair.peer(0)->receivingChannel(), nullptr);
    // Exactly 86,400 s still counts as owned. No maintain() runs in between, so asking for the
    // channel is enough to apply the age limit.
    pair.advance(1);
    EXPECT_EQ(pair.peer(0)->receivingChannel(), nullptr);
    EXPECT_EQ(pair.peer(0)->refusal(), BitchatOwnershipRefusal::sessionAge);
}

TEST(BitchatNoisePeer, AKeyThatIsNotThePeersIdFailsWithoutARecovery)
{
    BitchatPeerPair pair;
    QByteArray wrong = pair.side(1).generation->snapshot()->peerId();
    // Flipping one bit keeps the ID at 8 bytes, so create() accepts it and the mismatch can only
    // surface during the handshake.
    wrong[0] = char(wrong[0] ^ 1);
    auto mistaken = BitchatNoisePeer::create(pair.budget, pair.clock(), [] { return true; }, pair.side(0).generation,
                                             wrong);
    // The mistaken peer stands in for peer 0 on this side and is fed from its inbox.
    pair.peer(0)->close();
    pair.initiate(1);
    ASSERT_EQ(pair.side(0).inbox.size(), 1u);
    run(toTask(mistaken->receiveHandshake(pair.side(0).inbox.front(), pair.input(0), pair.writer(0))));
    pair.side(0).inbox.clear();
    ASSERT_EQ(pair.side(1).inbox.size(), 1u);
    run(toTask(pair.peer(1)->receiveHandshake(pair.side(1).inbox.front(), pair.input(1), pair.writer(1))));
    ASSERT_EQ(pair.side(0).inbox.size(), 1u);
    // The responder learns the other side's static key from message 3, so the first two messages
    // pass and the ID comparison fails only here.
    EXPECT_EQ(outcome(mistaken->receiveHandshake(pair.side(0).inbox.front(), pair.input(0), pair.writer(0))),
              "BitchatPeerIdentityMismatch: Bitchat peer ID does not match Noise");
    // A retry would meet the same key and the same mismatch, so none is requested.
    EXPECT_FALSE(mistaken->recoveryRequested());
    EXPECT_FALSE(mistaken->hasOwnedSessions());
    run(toTask(mistaken->close()));
}

TEST(BitchatNoisePeer, ARecoveryWaitsForALinkAndForTheBudget)
{
    BitchatPeerPair pair;
    pair.initiate(0);
    pair.pump();
    const int sent = pair.side(0).sent;
    pair.peer(0)->sendingChannel()->session()->sendCipher()->setNonceForTesting(BitchatNoisePeer::rekeyNonce);

    // Without a link the recovery stays requested and nothing is sent.
    EXPECT_EQ(outcome(pair.peer(0)->maintain({}, {})), "");
    EXPECT_TRUE(pair.peer(0)->recoveryRequested());
    EXPECT_EQ(pair.peer(0)->sendingChannel(), nullptr);
    EXPECT_NE(pair.peer(0)->receivingChannel(), nullptr);
    EXPECT_EQ(pair.side(0).sent, sent);

    // With a link but a refusing budget, the next try is 60 s later.
    const QByteArray remote = pair.peer(0)->remoteId();
    // Uses up this peer's handshake allowance. The loop ends because the clock stands still and
    // admissions are limited per peer.
    while (pair.budget->allowHandshake(remote)) {
    }
    pair.maintain(0);
    EXPECT_EQ(pair.side(0).sent, sent);
    pair.advance(60 * second - 1);
    pair.maintain(0);
    EXPECT_EQ(pair.side(0).sent, sent);
    // At 60 s the drained admissions have also left the budget's 60 s handshake window, so the
    // retry is admitted.
    pair.advance(1);
    pair.pipe = BitchatPeerPair::Pipe::drop;
    pair.maintain(0);
    EXPECT_EQ(pair.side(0).sent, sent + 1);
    EXPECT_FALSE(pair.peer(0)->recoveryRequested());
    EXPECT_TRUE(pair.errors.empty());
}

TEST(BitchatNoisePeer, AHandshakeThatFailsWhileRecoveringIsRetried200MillisecondsLater)
{
    BitchatPeerPair pair;
    pair.initiate(0);
    pair.pump();
    pair.advance(2 * second);
    // Side 0 wants to renew but has no link; then side 1 starts a handshake, which side 0 answers.
    pair.peer(0)->sendingChannel()->session()->sendCipher()->setNonceForTesting(BitchatNoisePeer::rekeyNonce);
    EXPECT_EQ(outcome(pair.peer(0)->maintain({}, {})), "");
    ASSERT_TRUE(pair.peer(0)->recoveryRequested());
    // Initiating over a fresh channel does nothing, so side 1's channel has to be due for renewal
    // as well.
    pair.peer(1)->sendingChannel()->session()->sendCipher()->setNonceForTesting(BitchatNoisePeer::rekeyNonce);
    pair.initiate(1);
    pair.pipe = BitchatPeerPair::Pipe::drop;
    pair.pump();
    ASSERT_NE(pair.peer(0)->responderToken(), nullptr);
    // The pending answer joins the recovery, then fails on a forged third message.
    EXPECT_EQ(outcome(pair.peer(0)->maintain({}, {})), "");
    EXPECT_EQ(outcome(pair.peer(0)->receiveHandshake(QByteArray(64, 'x'), pair.input(0), pair.writer(0))),
              "FormatError: Invalid Bitchat ciphertext");
    EXPECT_TRUE(pair.peer(0)->recoveryRequested());

    const int sent = pair.side(0).sent;
    pair.advance(200'000 - 1);
    // Still waiting at 199,999 µs; the next microsecond completes the 200 ms.
    pair.maintain(0);
    EXPECT_EQ(pair.side(0).sent, sent);
    pair.advance(1);
    pair.maintain(0);
    EXPECT_EQ(pair.side(0).sent, sent + 1);
    EXPECT_TRUE(pair.errors.empty());
}

TEST(BitchatNoisePeer, RenewsBySessionAgeAndNonceCount)
{
    BitchatPeerPair pair;
    pair.initiate(0);
    pair.pump();
    ASSERT_TRUE(pair.peer(0)->sendingChannel());
    const int sent = pair.side(0).sent;

    // 77,760 s is 21.6 hours, nine tenths of the 24-hour ownership limit. Renewal begins only once
    // the age exceeds it, so nothing is sent at exactly this age.
    pair.advance(77'760 * second);
    pair.maintain(0);
    EXPECT_EQ(pair.side(0).sent, sent);
    EXPECT_TRUE(pair.peer(0)->sendingChannel());
    pair.advance(1);
    pair.pipe = BitchatPeerPair::Pipe::drop;
    pair.maintain(0);
    EXPECT_EQ(pair.side(0).sent, sent + 1);

    // A fresh pair: nonces.
    BitchatPeerPair nonces;
    nonces.initiate(0);
    nonces.pump();
    // Fetched before the nonce is raised, since sendingChannel() returns null at the limit and the
    // cipher could no longer be reached through it.
    BitchatNoiseCipher *send = nonces.peer(0)->sendingChannel()->session()->sendCipher();
    send->setNonceForTesting(BitchatNoisePeer::sendingNonceLimit);
    // The limit stops sending only; receiving goes on.
    EXPECT_EQ(nonces.peer(0)->sendingChannel(), nullptr);
    EXPECT_NE(nonces.peer(0)->receivingChannel(), nullptr);
    // One below the threshold: the count stays at the two messages of the first handshake. At
    // rekeyNonce itself a third message goes out.
    send->setNonceForTesting(BitchatNoisePeer::rekeyNonce - 1);
    nonces.maintain(0);
    EXPECT_EQ(nonces.side(0).sent, 2);
    send->setNonceForTesting(BitchatNoisePeer::rekeyNonce);
    nonces.maintain(0);
    EXPECT_EQ(nonces.side(0).sent, 3);
}

TEST(BitchatNoisePeer, RefusesBadInputAndRetiresWithItsBudgetOrClock)
{
    BitchatPeerPair pair;
    for (qsizetype size : {0, 2'049}) {
        EXPECT_EQ(outcome(pair.peer(0)->receiveHandshake(QByteArray(size, 'x'), pair.input(0), pair.writer(0))),
                  "FormatError: Invalid Bitchat handshake size");
    }
    // 2,048 bytes is the largest accepted size. It also shows that the two refusals above left the
    // peer usable.
    EXPECT_EQ(outcome(pair.peer(0)->receiveHandshake(QByteArray(2'048, 'x'), pair.input(0), pair.writer(0))), "");
    test::expectError<ArgumentError>(
        [&] {
            BitchatNoisePeer::create(pair.budget, pair.clock(), [] { return true; }, pair.side(0).generation,
                                     pair.side(0).generation->snapshot()->peerId());
        },
        "A foreign peer cannot be this original persona");
    test::expectError<FormatError>(
        [&] {
            BitchatNoisePeer::create(pair.budget, pair.clock(), [] { return true; }, pair.side(0).generation,
                                     QByteArray(7, 'x'));
        },
        "Invalid foreign Noise peer ID");

    pair.budget->close();
    // The first call discovers the closed budget and retires the peer; the second finds it already
    // retired, hence the different text.
    EXPECT_EQ(outcome(pair.peer(0)->initiate(pair.input(0), pair.writer(0))),
              "StateError: Original Bitchat Noise peer retired");
    EXPECT_EQ(outcome(pair.peer(0)->initiate(pair.input(0), pair.writer(0))),
              "StateError: Original Noise peer retired");
    EXPECT_FALSE(pair.peer(0)->current());
    EXPECT_EQ(pair.peer(0)->receivingChannel(), nullptr);

    // A clock of its own that runs backwards.
    BitchatPeerPair other;
    // The peer reads this variable by reference, so its time can go back without touching the
    // pair's clock.
    Timestamp at = other.now();
    auto peer = BitchatNoisePeer::create(other.budget, [&] { return at; }, [] { return true; },
                                         other.side(0).generation, other.side(1).generation->snapshot()->peerId());
    EXPECT_EQ(outcome(peer->maintain({}, {})), "");
    // A single microsecond backwards is enough to retire the peer.
    at = at.plusMicros(-1);
    EXPECT_EQ(outcome(peer->maintain({}, {})), "StateError: Original Bitchat Noise clock unavailable");
    EXPECT_FALSE(peer->current());
}

} // namespace
} // namespace wendl

/*
 * Tests a channel that can wrap outgoing bytes in a packet with a token and hold the send open
 * until the peer returns a receipt for it. Two channels are wired so that a write by one is a
 * receive on the other, which lets a waiting send run from packet through delivery to receipt
 * without a network. A manual clock drives the receipt deadline. The tests cover that path, the
 * deadline, the limit on open receipts, closing, malformed packets, and the rule that a receipt
 * follows a completed delivery.
 */
#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "features/social/social_profile_control.h"
#include "session/committed_channel.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace wendl;

namespace {

// Builds a channel frame from any map, so tests can inject packets and receipts that send itself
// wouldn't write.
QByteArray committedFrame(const Json &map)
{
    return BinaryCodec::frame(BinaryFrameType::committedChannel, BinaryCodec::encodeMap(map));
}

// Makes a binary JSON value. A string, even base64, is a different type and is refused as packet
// data.
Json bytes(const QByteArray &data)
{
    return Json::binary(std::vector<std::uint8_t>(data.begin(), data.end()));
}

// Two channels whose writes land in each other's receive, with a manual clock.
class CommittedChannelTest : public ::testing::Test {
protected:
    // The channels are handed this clock and the callbacks touch the members below it, so these
    // are declared first and destroyed after both channels.
    ManualTimeSource time;
    std::vector<QByteArray> delivered;  // on b
    std::vector<QByteArray> written;    // by a
    std::vector<TransmissionPriority> priorities;
    int failures = 0;
    bool connected = true;

    // b comes before a although its writer uses a. That works because the lambda captures the
    // fixture and reads a when a receipt is written, after construction. The null first argument
    // means b has no failure callback.
    std::unique_ptr<CommittedChannel> b = std::make_unique<CommittedChannel>(
        nullptr,
        [this](QByteArray data) -> QCoro::Task<> {
            delivered.push_back(data);
            co_return;
        },
        [this](QByteArray data, TransmissionPriority) -> QCoro::Task<> {
            co_await a->receive(data);
        },
        time);
    // The failure callback counts its calls and then throws, which checks that an error from the
    // owner doesn't replace the one the sender gets. The co_return after the throw is what makes
    // the lambda a coroutine.
    std::unique_ptr<CommittedChannel> a = std::make_unique<CommittedChannel>(
        [this](std::exception_ptr) -> QCoro::Task<> {
            ++failures;
            throw StateError(QStringLiteral("owner failure is swallowed"));
            co_return;
        },
        [](QByteArray) -> QCoro::Task<> { co_return; },
        [this](QByteArray data, TransmissionPriority priority) -> QCoro::Task<> {
            // Recorded before the connection check, so a lost packet can still be inspected. With
            // connected false the write succeeds but b gets nothing, which looks to a like a
            // silent peer.
            written.push_back(data);
            priorities.push_back(priority);
            if (connected) {
                co_await b->receive(data);
            }
        },
        time);
};

TEST_F(CommittedChannelTest, WaitingSendCompletesOnTheReceipt)
{
    // This one call covers the whole round: a writes the packet, b delivers the bytes and writes a
    // receipt, and a matches its token and completes the send.
    test::run(a->send("hello", true, TransmissionPriority::media));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], "hello");
    // The receipt frees its slot, so finished sends don't count against the window.
    EXPECT_EQ(a->openReceipts(), 0);
    EXPECT_EQ(priorities[0], TransmissionPriority::media);

    const Json packet = BinaryCodec::decodeMap(BinaryCodec::parse(written[0]).payload);
    EXPECT_EQ(packet["wendlCommitted"], 1);
    EXPECT_TRUE(isToken(QString::fromStdString(packet["token"].get<std::string>())));
    EXPECT_TRUE(packet["data"].is_binary());

    // Without waiting the bytes go out as they are.
    test::run(a->send("plain", false));
    EXPECT_EQ(written.back(), "plain");
    EXPECT_EQ(delivered.back(), "plain");
}

TEST_F(CommittedChannelTest, MissingReceiptFailsAfterTheBoundAndClosesOnce)
{
    connected = false;
    // Both sends stay pending, so they are held as futures that can be checked without blocking.
    Future<void> first = share(a->send("lost", true));
    Future<void> second = share(a->send("lost too", true));
    test::settle();
    // The bound is 90 seconds: after 89 nothing has failed, and one more second ends the wait.
    time.advance(std::chrono::seconds(89));
    EXPECT_FALSE(first.isReady());
    time.advance(std::chrono::seconds(1));
    test::settle();
    ASSERT_TRUE(first.isReady() && second.isReady());
    // Both sends were due at the same time, yet one reports the timeout. Its failure closes the
    // channel, and closing fails the other with its own text, so the owner is told once, not
    // twice.
    EXPECT_EQ(exceptionMessage(first.error()), "Committed transfer timed out");
    EXPECT_EQ(exceptionMessage(second.error()), "Link closed before commit");
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(a->isClosed());
    // A closed channel refuses even sends that need no receipt.
    test::expectError<StateError>([&] { test::run(a->send("x", false)); }, "Channel closed");
}

// The channel keeps one timer for all its transfers; each still fails at its own deadline, not at
// an earlier one's that settled, nor later.
TEST_F(CommittedChannelTest, EachTransferFailsAtItsOwnDeadline)
{
    connected = false;
    Future<void> early = share(a->send("early", true));
    test::settle();
    time.advance(std::chrono::seconds(10));
    const Json packet = BinaryCodec::decodeMap(BinaryCodec::parse(written.at(0)).payload);
    // b is cut off, so the receipt is made by hand from the token in the recorded packet. It
    // arrives at second 10 and settles the first send well before its deadline at second 90.
    test::run(a->receive(committedFrame(Json{{"wendlReceipt", packet["token"]}})));
    test::settle();
    ASSERT_TRUE(early.isReady());
    EXPECT_FALSE(early.hasError());

    time.advance(std::chrono::seconds(20));
    // Sent at second 30, so its deadline is second 120. The steps below stop at 90, 119 and 120.
    Future<void> late = share(a->send("late", true));
    Future<void> plain = share(a->send("plain", false));
    test::settle();
    EXPECT_TRUE(plain.isReady() && !plain.hasError());
    time.advance(std::chrono::seconds(60)); // the first transfer's deadline
    test::settle();
    // A timer still set for the first send would fire here. Nothing is due at that moment, so the
    // second send must remain pending.
    EXPECT_FALSE(late.isReady());
    time.advance(std::chrono::seconds(29));
    test::settle();
    EXPECT_FALSE(late.isReady());
    time.advance(std::chrono::seconds(1));
    test::settle();
    ASSERT_TRUE(late.isReady());
    EXPECT_EQ(exceptionMessage(late.error()), "Committed transfer timed out");
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(a->isClosed());
}

TEST_F(CommittedChannelTest, ReceiptWindowHoldsTwentyFour)
{
    connected = false;
    std::vector<Future<void>> waiting;
    // Fills the window exactly; nothing is connected, so no receipt frees a slot.
    for (int i = 0; i < 24; ++i) {
        waiting.push_back(share(a->send("w", true)));
    }
    test::settle();
    EXPECT_EQ(a->openReceipts(), 24);
    // The 25th waiting send is refused at once instead of being queued. The channel stays open,
    // and a send without a receipt still passes because it takes no slot.
    test::expectError<StateError>([&] { test::run(a->send("25th", true)); }, "Direct receipt window full");
    test::run(a->send("not waiting", false));
    EXPECT_EQ(written.back(), "not waiting");

    a->close();
    // Closing again has no further effect.
    a->close();
    test::settle();
    for (const auto &w : waiting) {
        ASSERT_TRUE(w.isReady());
        EXPECT_EQ(exceptionMessage(w.error()), "Link closed before commit");
    }
    EXPECT_EQ(a->openReceipts(), 0);
    EXPECT_EQ(failures, 0); // closed by the owner, not by a failed transfer
}

TEST_F(CommittedChannelTest, WriteFailureEndsTheChannel)
{
    CommittedChannel channel(
        [this](std::exception_ptr) -> QCoro::Task<> {
            ++failures;
            co_return;
        },
        [](QByteArray) -> QCoro::Task<> { co_return; },
        [](QByteArray, TransmissionPriority) -> QCoro::Task<> {
            throw StateError(QStringLiteral("Session closed"));
            co_return;
        },
        time);
    // The writer's error reaches the sender unchanged and without waiting for the deadline. It
    // also closes the channel and notifies the owner once.
    test::expectError<StateError>([&] { test::run(channel.send("x", true)); }, "Session closed");
    EXPECT_TRUE(channel.isClosed());
    EXPECT_EQ(failures, 1);
}

TEST_F(CommittedChannelTest, MalformedFramesAreRefusedAndTheChannelStaysOpen)
{
    const QString token = SocialProfileControl::newToken();
    // The entries break one rule each: an unsupported version, a token of 23 characters, data as
    // text instead of binary, no data, and a map that is neither packet nor receipt.
    const std::vector<Json> packets = {
        {{"wendlCommitted", 2}, {"token", token.toStdString()}, {"data", bytes("x")}},
        {{"wendlCommitted", 1}, {"token", token.left(23).toStdString()}, {"data", bytes("x")}},
        {{"wendlCommitted", 1}, {"token", token.toStdString()}, {"data", "eA=="}},
        {{"wendlCommitted", 1}, {"token", token.toStdString()}},
        {{"other", 1}},
    };
    for (const Json &packet : packets) {
        test::expectError<FormatError>([&] { test::run(b->receive(committedFrame(packet))); },
                                       "Invalid committed packet");
    }
    test::expectError<FormatError>([&] { test::run(b->receive(committedFrame({{"wendlReceipt", 7}}))); },
                                   "Invalid receipt");
    // A well-formed receipt whose token matches no open send is ignored without an error.
    test::run(a->receive(committedFrame({{"wendlReceipt", SocialProfileControl::newToken().toStdString()}})));
    EXPECT_TRUE(delivered.empty());
    // Refusing a bad packet is reported to whoever called receive; it doesn't cost the connection.
    EXPECT_FALSE(b->isClosed());
    EXPECT_FALSE(a->isClosed());
}

TEST_F(CommittedChannelTest, OtherTrafficPassesThrough)
{
    const QByteArray application = BinaryCodec::frame(BinaryFrameType::application, "{}");
    // A frame of another type is handed on whole, header included, and so are bytes that aren't a
    // frame.
    test::run(b->receive(application));
    test::run(b->receive("plain text"));
    EXPECT_EQ(delivered, (std::vector<QByteArray>{application, "plain text"}));

    b->close();
    // After closing, incoming data is dropped quietly, while send throws.
    test::run(b->receive("ignored"));
    EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(CommittedChannelTest, ReceiptFollowsDeliveryWithControlPriority)
{
    std::vector<TransmissionPriority> receiptPriorities;
    bool deliveredFirst = false;
    std::vector<QByteArray> taken;
    CommittedChannel peer(
        nullptr,
        [&taken](QByteArray data) -> QCoro::Task<> {
            taken.push_back(data);
            co_return;
        },
        [&](QByteArray, TransmissionPriority priority) -> QCoro::Task<> {
            // Looks at the delivered list at the moment the receipt is written, so the order is
            // checked and not just that both happened.
            deliveredFirst = !taken.empty();
            receiptPriorities.push_back(priority);
            co_return;
        },
        time);
    const Json packet = {{"wendlCommitted", 1}, {"token", SocialProfileControl::newToken().toStdString()}, {"data", bytes("d")}};
    test::run(peer.receive(committedFrame(packet)));
    EXPECT_TRUE(deliveredFirst);
    ASSERT_EQ(receiptPriorities.size(), 1u);
    EXPECT_EQ(receiptPriorities[0], TransmissionPriority::control);
}

// A receipt tells the sender that the peer's receiver has taken the packet (a disk block, say,
// once it is on disk and committed): none goes out while delivery runs, nor after it failed.
TEST_F(CommittedChannelTest, TheReceiptWaitsForDeliveryAndAFailedDeliveryWritesNone)
{
    // A completer settles once, so it sits in an optional and emplace makes a new one for the
    // second packet.
    std::optional<Completer<void>> holding;
    int receipts = 0;
    CommittedChannel peer(
        nullptr,
        [&holding](QByteArray) -> QCoro::Task<> {
            const Future<void> held = holding->future();
            // Delivery pauses here until the test completes or fails the completer.
            co_await held;
        },
        [&receipts](QByteArray, TransmissionPriority) -> QCoro::Task<> {
            ++receipts;
            co_return;
        },
        time);
    // A new token per call keeps the second packet from being a repeat of the first.
    const auto packet = [] {
        return committedFrame(
            {{"wendlCommitted", 1}, {"token", SocialProfileControl::newToken().toStdString()}, {"data", bytes("block")}});
    };

    holding.emplace();
    Future<void> taken = share(peer.receive(packet()));
    // Lets the pending work run as far as it can; delivery is still held, so receive can't have
    // finished and no receipt may exist.
    test::settle();
    EXPECT_FALSE(taken.isReady());
    EXPECT_EQ(receipts, 0) << "receipt before the receiver finished";
    holding->complete();
    test::run(taken);
    EXPECT_EQ(receipts, 1);

    holding.emplace();
    Future<void> refused = share(peer.receive(packet()));
    test::settle();
    // The failure passes out of receive to its caller and no receipt is written, so the count
    // stays at the 1 from the first packet. The sender is left waiting instead of being told the
    // block arrived.
    holding->fail(StateError(QStringLiteral("Attachment write failed")));
    test::expectError<StateError>([&] { test::run(refused); }, "Attachment write failed");
    EXPECT_EQ(receipts, 1) << "a failed delivery was acknowledged";
}

} // namespace

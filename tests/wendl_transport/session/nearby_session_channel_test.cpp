/*
 * Drives a NearbySessionChannel from both ends without a real endpoint: writes are cut into
 * fragments that land in a recording send callback, and hand-built or library-cut fragments are
 * fed to receive to see which frames come out. The fixture owns the channel, its two callbacks and
 * the listener state, so a test normally calls listen first, then receive, then looks at the
 * collected frames. The remaining tests cover the order of writes, the window of pending
 * sequences, refused fragments and closing. Coroutine work advances when run or settle is called,
 * so checks on deferred effects come after one of them.
 */
#include "session/nearby_session_channel.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/pattern_bytes.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QtEndian>

#include <vector>

using namespace wendl;
using wendl::test::expectError;
using wendl::test::patternBytes;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Builds the 12-byte fragment header independently of the channel, so the tests pin the wire
// layout: four magic bytes, then sequence, index and count in big-endian order. Sequence 1, index
// 0, count 2 gives the magic followed by 00 00 00 01 00 00 00 02. No argument is checked, which
// lets tests build invalid headers too.
QByteArray header(std::uint32_t sequence, quint16 index, quint16 count, QByteArray magic = "NSC1")
{
    QByteArray bytes = magic;
    char fields[8];
    qToBigEndian<quint32>(sequence, fields);
    qToBigEndian<quint16>(index, fields + 4);
    qToBigEndian<quint16>(count, fields + 6);
    // The length is passed explicitly because the fields normally contain zero bytes, which would
    // end a C string early.
    bytes.append(fields, 8);
    return bytes;
}

QByteArray fragment(std::uint32_t sequence, quint16 index, quint16 count, const QByteArray &bytes)
{
    return header(sequence, index, count) + bytes;
}

// A channel whose sends are recorded and whose frames a listener collects.
class NearbySessionChannelTest : public ::testing::Test {
protected:
    // Collects frames and notes the end of the stream. The settle lets the deferred start of
    // delivery happen here, so that tests can look at frames directly after receive. A test whose
    // own slot must run before the collecting one has to connect it before calling this.
    void listen()
    {
        QObject::connect(&channel.stream(), &SessionIncoming::received, &context,
                         [this](const SessionLinkMessage &message) {
                             // std::get throws if the message holds anything but bytes, so a frame
                             // of another kind cannot pass unnoticed.
                             frames.push_back(std::get<QByteArray>(message));
                         });
        QObject::connect(&channel.stream(), &SessionIncoming::finished, &context, [this] { ended = true; });
        settle();
    }

    // Each frame whole, in order.
    void receiveAll(std::uint32_t sequence, const QByteArray &frame)
    {
        // Uses the channel's own cutter, so this helper suits tests about order and delivery;
        // tests about the layout build their fragments by hand.
        for (const QByteArray &piece : NearbySessionChannel::fragmentsOf(sequence, frame)) {
            channel.receive(piece);
        }
    }

    std::vector<QByteArray> sent;
    int closes = 0;
    bool sendFails = false;
    // Both callbacks write to fixture members, so the channel is declared after them: it is built
    // once they exist and destroyed before they are.
    NearbySessionChannel channel{[this]() -> QCoro::Task<> {
                                     ++closes;
                                     co_return;
                                 },
                                 [this](QByteArray bytes) -> QCoro::Task<> {
                                     if (sendFails) {
                                         throw StateError(QStringLiteral("Endpoint gone"));
                                     }
                                     sent.push_back(bytes);
                                     co_return;
                                 }};
    // Receiver object of the connections. Being declared after the channel it is destroyed first,
    // which disconnects the lambdas before the channel goes away.
    QObject context;
    std::vector<QByteArray> frames;
    bool ended = false;
};

// The payload limit per fragment is 24000 bytes and each piece carries its own 12-byte header. The
// largest frame, 65536 bytes, splits into 24000 + 24000 + 17536, hence the sizes 24012, 24012 and
// 17548.
TEST_F(NearbySessionChannelTest, FramesAreCutIntoAtMostThreeFragmentsOf24000Bytes)
{
    struct Case {
        qsizetype size;
        std::vector<qsizetype> fragments;
    };
    const std::vector<Case> cases = {
        {1, {13}},
        {24000, {24012}},
        {24001, {24012, 13}},
        {48000, {24012, 24012}},
        {65536, {24012, 24012, 17548}},
    };
    // Counts the accepted writes alongside the channel, since all cases share one channel and its
    // sequence runs on from case to case.
    std::uint32_t sequence = 0;
    for (const Case &each : cases) {
        SCOPED_TRACE(each.size);
        sent.clear();
        const QByteArray frame = patternBytes(each.size, quint32(each.size));
        run(channel.writeBinary(frame));
        // An assertion rather than an expectation, because the loop below indexes both lists with
        // the same index.
        ASSERT_EQ(sent.size(), each.fragments.size());
        QByteArray joined;
        for (std::size_t index = 0; index < sent.size(); ++index) {
            EXPECT_EQ(sent[index].size(), each.fragments[index]);
            EXPECT_EQ(sent[index].first(12), header(sequence, quint16(index), quint16(each.fragments.size())));
            joined.append(sent[index].sliced(12));
        }
        EXPECT_EQ(joined, frame);
        ++sequence;
    }
    // One byte above the limit is refused as a whole; the state error shares its text with writing
    // to a closed channel.
    expectError<StateError>([&] { run(channel.writeBinary(QByteArray(65537, 'x'))); },
                            QStringLiteral("Closed or oversized Nearby session"));
    expectError<ArgumentError>([&] { run(channel.writeBinary(QByteArray())); },
                               QStringLiteral("Empty Nearby session frame"));
    sent.clear();
    run(channel.writeBinary(QByteArray("next")));
    ASSERT_EQ(sent.size(), 1u);
    // The five accepted cases used sequences 0 to 4, so this write must carry 5.
    EXPECT_EQ(sent[0].first(12), header(sequence, 0, 1)); // refused frames took no sequence
}

// Each send blocks on a gate that the test opens or fails, which makes the order of writes
// visible: the number of gates is the number of sends started so far.
TEST_F(NearbySessionChannelTest, WritesRunOneAfterAnotherAndAFailedSendLeavesTheChainUsable)
{
    std::vector<std::shared_ptr<Completer<void>>> gates;
    NearbySessionChannel slow([]() -> QCoro::Task<> { co_return; },
                              [&](QByteArray bytes) -> QCoro::Task<> {
                                  // Held by both the list and the suspended coroutine, so the gate
                                  // stays alive even when the vector reallocates.
                                  auto gate = std::make_shared<Completer<void>>();
                                  gates.push_back(gate);
                                  co_await gate->future();
                                  sent.push_back(bytes);
                              });
    // 30000 bytes need two fragments, so the first write would send twice if its first send
    // succeeded.
    Future<void> first = share(slow.writeBinary(QByteArray(30000, 'a')));
    Future<void> second = share(slow.writeBinary(QByteArray("b")));
    settle();
    ASSERT_EQ(gates.size(), 1u); // the second write waits for the whole first one
    gates[0]->fail(StateError(QStringLiteral("Endpoint gone")));
    settle();
    EXPECT_TRUE(first.hasError());
    // The second gate belongs to the second write: the failure ended the first write before its
    // other fragment was sent, and still let the next write start.
    ASSERT_EQ(gates.size(), 2u);
    gates[1]->complete();
    settle();
    ASSERT_TRUE(second.isReady());
    EXPECT_FALSE(second.hasError());
    ASSERT_EQ(sent.size(), 1u);
    // Sequence 1 shows that the failed write had already used up sequence 0.
    EXPECT_EQ(sent[0], fragment(1, 0, 1, "b"));
}

// A frame is delivered once its last missing piece arrives, whatever the order. Here pieces 2 and
// 0 are held, and piece 1 completes the frame.
TEST_F(NearbySessionChannelTest, FragmentsInAnyOrderAndRepeatsGiveTheFrameOnce)
{
    listen();
    const QByteArray frame = patternBytes(65536, 7);
    const QList<QByteArray> pieces = NearbySessionChannel::fragmentsOf(0, frame);
    channel.receive(pieces[2]);
    channel.receive(pieces[0]);
    channel.receive(pieces[2]); // the same bytes again change nothing
    EXPECT_TRUE(frames.empty());
    channel.receive(pieces[1]);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], frame);
    channel.receive(pieces[1]); // an old frame is ignored
    EXPECT_EQ(frames.size(), 1u);
}

// Complete frames 1 and 2 are held back until 0 arrives, then all three are delivered in sequence
// order within that one receive call.
TEST_F(NearbySessionChannelTest, ALaterFrameWaitsForEveryEarlierOne)
{
    listen();
    receiveAll(1, "one");
    receiveAll(2, "two");
    EXPECT_TRUE(frames.empty());
    receiveAll(0, "zero");
    EXPECT_EQ(frames, (std::vector<QByteArray>{"zero", "one", "two"}));
}

// With sequence 0 expected, 0 to 7 are accepted and 8 is refused. Delivering 0 releases the seven
// waiting frames and moves the expected sequence to 8, so the window becomes 8 to 15.
TEST_F(NearbySessionChannelTest, OnlyEightSequencesFromTheExpectedOneArePending)
{
    listen();
    for (std::uint32_t sequence = 1; sequence < 8; ++sequence) {
        receiveAll(sequence, QByteArray::number(sequence));
    }
    expectError([&] { channel.receive(fragment(8, 0, 1, "8")); }, QStringLiteral("Invalid Nearby session sequence"));
    receiveAll(0, "0");
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_EQ(frames.back(), "7");
    receiveAll(15, "15"); // the window moved with the expected sequence
    expectError([&] { channel.receive(fragment(16, 0, 1, "16")); },
                QStringLiteral("Invalid Nearby session sequence"));
}

// Each case runs against the same held fragment, number 0 of 2 with the bytes "held". A refused
// fragment must neither replace it nor close the channel, which the final fragment proves by
// completing the frame.
TEST_F(NearbySessionChannelTest, MalformedFragmentsFailWithTheirTextAndChangeNothing)
{
    listen();
    channel.receive(fragment(0, 0, 2, "held"));
    struct Case {
        const char *name;
        QByteArray bytes;
        const char *error;
    };
    // The expected texts also fix the order of the checks: length first, then the header fields,
    // then agreement with what is held. The wrong-magic case, for instance, has a count that would
    // conflict with the held fragment but fails earlier.
    const std::vector<Case> cases = {
        {"header only", header(0, 0, 1), "Invalid Nearby session fragment"},
        {"one byte too long", header(0, 0, 1) + QByteArray(24001, 'x'), "Invalid Nearby session fragment"},
        {"empty", QByteArray(), "Invalid Nearby session fragment"},
        {"wrong magic", header(0, 0, 1, "NSC2") + "x", "Invalid Nearby session sequence"},
        {"count 0", fragment(1, 0, 0, "x"), "Invalid Nearby session sequence"},
        {"count 4", fragment(1, 0, 4, "x"), "Invalid Nearby session sequence"},
        {"index at count", fragment(1, 2, 2, "x"), "Invalid Nearby session sequence"},
        {"sequence far ahead", fragment(0xffffffffu, 0, 1, "x"), "Invalid Nearby session sequence"},
        {"other count", fragment(0, 1, 3, "x"), "Conflicting Nearby session fragments"},
        {"other bytes", fragment(0, 0, 2, "hole"), "Conflicting Nearby fragment bytes"},
        {"longer bytes", fragment(0, 0, 2, "held!"), "Conflicting Nearby fragment bytes"},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        expectError([&] { channel.receive(each.bytes); }, QString::fromLatin1(each.error));
    }
    EXPECT_TRUE(frames.empty());
    channel.receive(fragment(0, 1, 2, "rest"));
    EXPECT_EQ(frames, (std::vector<QByteArray>{"heldrest"}));
}

// Three full fragments are valid one by one but add up to 72000 bytes, above the limit of 65536.
// The third is refused and not kept, so its slot can still be filled by 17536 bytes, which bring
// the total to exactly 65536.
TEST_F(NearbySessionChannelTest, AnOversizedFrameNeverCompletesLater)
{
    listen();
    channel.receive(fragment(1, 0, 3, QByteArray(24000, 'a')));
    channel.receive(fragment(1, 1, 3, QByteArray(24000, 'b')));
    expectError([&] { channel.receive(fragment(1, 2, 3, QByteArray(24000, 'c'))); },
                QStringLiteral("Nearby session frame too large"));
    channel.receive(fragment(1, 2, 3, QByteArray(65536 - 48000, 'c'))); // exactly at the bound
    // Frame 1 is complete by now but has to wait for frame 0.
    receiveAll(0, "zero");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "zero");
    EXPECT_EQ(frames[1], QByteArray(24000, 'a') + QByteArray(24000, 'b') + QByteArray(65536 - 48000, 'c'));
}

// Frames received before anyone listens are kept. Connecting does not deliver them inside the
// connect call; they follow when the event loop runs, so a listener can finish its own setup
// first.
TEST_F(NearbySessionChannelTest, FramesWaitForAListenerAndArriveAsALaterStep)
{
    receiveAll(0, "early");
    receiveAll(1, "later");
    QObject::connect(&channel.stream(), &SessionIncoming::received, &context,
                     [this](const SessionLinkMessage &message) { frames.push_back(std::get<QByteArray>(message)); });
    EXPECT_TRUE(frames.empty());
    settle();
    EXPECT_EQ(frames, (std::vector<QByteArray>{"early", "later"}));
}

// Closing drops the half-received frame, ends the stream and runs the close callback. A second
// close succeeds without running it again.
TEST_F(NearbySessionChannelTest, CloseIsFinalEndsTheStreamAndReleasesTheEndpointOnce)
{
    listen();
    channel.receive(fragment(0, 0, 2, "half"));
    run(channel.close());
    run(channel.close());
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(channel.isClosed());
    channel.receive(fragment(0, 1, 2, "rest")); // ignored, even a malformed one
    channel.receive(QByteArray("x"));
    EXPECT_TRUE(frames.empty());
    // A late write fails before reaching the send callback, so nothing is recorded.
    expectError<StateError>([&] { run(channel.writeBinary(QByteArray("late"))); },
                            QStringLiteral("Closed or oversized Nearby session"));
    EXPECT_TRUE(sent.empty());
}

// The slot calls close again while the outer close is under way. Both calls have to finish and
// share one run of the close callback.
TEST_F(NearbySessionChannelTest, AListenerThatClosesOnTheEndJoinsTheSameRelease)
{
    QObject::connect(&channel.stream(), &SessionIncoming::finished, &context,
                     [this] { runDetached(channel.close(), QStringLiteral("close from the end")); });
    listen();
    run(channel.close());
    settle();
    EXPECT_EQ(closes, 1);
}

// Frame 0 makes two frames ready, but its listener closes the channel, so frame 1 is never
// delivered.
TEST_F(NearbySessionChannelTest, AListenerThatClosesOnAFrameStopsTheDelivery)
{
    // Connected before listen because Qt runs slots in connection order: the channel is already
    // closing when the collecting slot gets "zero". That slot still runs, as the signal is already
    // being emitted.
    QObject::connect(&channel.stream(), &SessionIncoming::received, &context,
                     [this](const SessionLinkMessage &) { runDetached(channel.close(), QStringLiteral("close")); });
    listen();
    receiveAll(1, "one");
    receiveAll(0, "zero");
    EXPECT_EQ(frames, (std::vector<QByteArray>{"zero"}));
    settle();
    EXPECT_EQ(closes, 1);
}

} // namespace

/*
 * Drives one BLE send queue on a manual clock and checks what reaches a recording radio, when, and
 * how each frame's result ends. A test queues frames with `send`, advances time until the returned
 * future settles, then compares the recorded writes by frame id and fragment index. The options
 * steer a frame's fate: kind, bulk and priority decide its turn, an id decides what counts as a
 * duplicate, and the callbacks `prepare`, `valid` and `current` decide whether it may still go
 * out. Replacing `onWrite` makes the radio stall, fail or change state in the middle of a frame.
 */
#include "transport/ble/ble_reassembler.h"
#include "transport/ble/ble_send_queue.h"

#include "ble_fragment_fixture.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/pattern_bytes.h"
#include "support/printers.h"

#include "core/protocol_clock.h"
#include "core/time_source.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::Micros;
using wendl::TransmissionPriority;
using Options = BleSendQueue::SendOptions;

namespace {

struct Write {
    Micros at;
    QByteArray fragment;
    std::uint32_t frameId() const { return test::frameIdOf(fragment); }
    int index() const { return test::indexOf(fragment); }
};

// One link's queue on the manual clock, with a radio that records every fragment. `onWrite` may
// replace what a write does (wait, fail or queue more) for the write it is given.
struct QueueFixture : ::testing::Test {
    // The queue's callbacks use the members declared above it, so it is built after them.
    // `pendingChanges` counts changes between empty and non-empty, not frames.
    wendl::ManualTimeSource time;
    wendl::ProtocolClock clock{time};
    int packetLength = 185;
    std::vector<Write> writes;
    std::function<QCoro::Task<>(const Write &)> onWrite;
    int pendingChanges = 0;
    int timeouts = 0;
    BleSendQueue queue{[] { return std::uint32_t(7); },
                       clock.nowFunction(),
                       [this] { ++pendingChanges; },
                       [this] { ++timeouts; },
                       [this]() -> QCoro::Task<int> { co_return packetLength; },
                       [this](QByteArray fragment) { return write(std::move(fragment)); },
                       time};

    // A radio write that never ends, until the fixture goes.
    wendl::Completer<void> stalled;

    // Lets what the queue's closing resumes run out while this fixture still exists.
    ~QueueFixture() override
    {
        // Closing comes first, so that a write resumed by completing `stalled` finds the queue
        // closed and no further fragment follows. The final second lets timers that are still
        // waiting run out.
        queue.close();
        if (!stalled.isCompleted()) {
            stalled.complete();
        }
        time.advance(1s);
    }

    QCoro::Task<> write(QByteArray fragment)
    {
        // Recorded before `onWrite` runs, so a write that fails or never ends still counts as
        // attempted.
        writes.push_back({time.elapsed(), fragment});
        if (onWrite) {
            // A copy kept in this coroutine, since `onWrite` takes a reference and may be
            // suspended while `writes` grows and moves its elements.
            const Write written = writes.back();
            QCoro::Task<> custom = onWrite(written);
            co_await std::move(custom);
        }
    }

    // Moves the clock in 1 ms steps until `result` settles (at most `limit`).
    void runUntil(const wendl::Future<void> &result, Micros limit = 120s)
    {
        for (Micros waited{0}; !result.isReady() && waited < limit; waited += 1ms) {
            time.advance(1ms);
        }
        // A fatal assertion leaves only this helper, not the calling test, so the checks after a
        // `runUntil` call still run.
        ASSERT_TRUE(result.isReady()) << "still pending after " << limit.count() << " us";
    }

    std::vector<std::pair<std::uint32_t, int>> order() const
    {
        std::vector<std::pair<std::uint32_t, int>> out;
        for (const Write &w : writes) {
            out.emplace_back(w.frameId(), w.index());
        }
        return out;
    }
};

QString errorOf(const wendl::Future<void> &result)
{
    return result.hasError() ? wendl::exceptionMessage(result.error()) : QString();
}

Options withId(const char *id, Options options = {})
{
    options.id = QString::fromLatin1(id);
    return options;
}

} // namespace

// The gap follows from the size of the whole fragment, header included: 185 bytes at 8192 per
// second take 22583.008 us, rounded up to 22584, and 512 bytes take exactly 62500. The steps of
// `runUntil` are 1 ms, yet the gap must match to the microsecond, so timers have to fire at their
// own deadline within a step.
TEST_F(QueueFixture, FragmentsArePacedTo8192BytesPerSecond)
{
    struct Case {
        int packetLength;
        qsizetype frameLength;
        int fragments;
        Micros gap;
    };
    for (const Case c : {Case{185, 1000, 6, Micros(22'584)}, Case{512, 1002, 2, Micros(62'500)}}) {
        SCOPED_TRACE(c.packetLength);
        writes.clear();
        packetLength = c.packetLength;
        const QByteArray frame = wendl::test::patternBytes(c.frameLength, c.packetLength);
        const wendl::Future<void> sent = queue.send(frame);
        runUntil(sent);
        EXPECT_FALSE(sent.hasError()) << errorOf(sent).toStdString();
        ASSERT_EQ(int(writes.size()), c.fragments);
        EXPECT_EQ(writes[1].at - writes[0].at, c.gap);

        BleReassembler peer(clock.nowFunction());
        std::optional<BleFrame> received;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            if (i > 0) {
                // Adding 8191 before the division rounds up, so a fragment's share of time is
                // never cut short.
                const Micros share((writes[i - 1].fragment.size() * 1'000'000 + 8191) / 8192);
                EXPECT_GE(writes[i].at - writes[i - 1].at, share) << "fragment " << i;
            }
            // Overwritten on each pass: the value left after the loop comes from the last
            // fragment, so a frame reported too early would also fail the check below.
            received = peer.receive(writes[i].fragment, 7);
        }
        ASSERT_TRUE(received);
        EXPECT_EQ(received->bytes, frame);
    }
    EXPECT_EQ(pendingChanges, 4) << "empty to non-empty and back, once per frame";
}

// Frame 1 is held in the radio while five others queue up, from bulk to emergency. They must leave
// as emergency, hello, close notice, mesh, bulk, so the result cannot come from the order of
// sending alone.
TEST_F(QueueFixture, DefaultPrioritiesOrderWaitingFrames)
{
    wendl::Completer<void> radio;
    onWrite = [&](const Write &w) -> QCoro::Task<> {
        if (w.frameId() == 1) {
            co_await radio.future();
        }
    };
    const wendl::Future<void> first = queue.send(QByteArray(10, 'f'));
    // Frame 1 has to reach the radio before the others are queued; otherwise it would compete with
    // them for the first turn.
    wendl::test::settle();
    ASSERT_EQ(writes.size(), 1u);

    Options bulk;
    bulk.bulk = true;
    Options hello;
    hello.kind = BleFrameKind::hello;
    Options close;
    close.kind = BleFrameKind::closeNotice;
    Options emergency;
    emergency.priority = TransmissionPriority::emergency;
    // Bulk is set as well to show that an explicit priority outranks the one the bulk flag would
    // give.
    emergency.bulk = true;
    std::vector<wendl::Future<void>> results;
    results.push_back(queue.send("bulk mesh", bulk));
    results.push_back(queue.send("mesh", {}));
    results.push_back(queue.send("hello", hello));
    results.push_back(queue.send(QByteArray(1, '\0'), close));
    results.push_back(queue.send("emergency", emergency));
    radio.complete();
    for (const auto &result : results) {
        runUntil(result);
    }
    ASSERT_EQ(writes.size(), 6u);
    const std::vector<QByteArray> expected = {"f", "emergency", "hello", QByteArray(1, '\0'), "mesh", "bulk mesh"};
    // Starts at 1 because write 0 is the frame that held the radio.
    for (std::size_t i = 1; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].fragment.mid(11, expected[i].size()), expected[i]) << "write " << i;
    }
    // The first byte is the marker bit 0x80 plus the kind: 1 for hello, 3 for a close notice.
    EXPECT_EQ(uchar(writes[2].fragment[0]), 0x81);
    EXPECT_EQ(uchar(writes[3].fragment[0]), 0x83);
}

// Priority is applied between fragments, not just between frames. The hello frame, queued during
// media fragment 0, goes out next; the media frame then continues at index 1 under its old frame
// id, so the receiver can still complete it.
TEST_F(QueueFixture, ControlFrameTakesOverBetweenTwoMediaFragments)
{
    Options bulk;
    bulk.bulk = true;
    Options hello;
    hello.kind = BleFrameKind::hello;
    std::optional<wendl::Future<void>> control;
    onWrite = [&](const Write &) -> QCoro::Task<> {
        // Queues the hello frame during the first write only; later writes, including its own,
        // leave `control` alone.
        if (!control) {
            control = queue.send("hello", hello);
        }
        co_return;
    };
    const wendl::Future<void> media = queue.send(QByteArray(174 * 3, 'm'), bulk);
    runUntil(media);
    ASSERT_TRUE(control && control->isReady());
    EXPECT_EQ(order(), (std::vector<std::pair<std::uint32_t, int>>{{1, 0}, {2, 0}, {1, 1}, {1, 2}}));
}

// A frame's key is its id if it has one, and otherwise depends on its bytes and kind. The five
// sends make three keys: "p1", the plain mesh bytes, and the same bytes as hello. The second "p1"
// send joins the first and its "other bytes" are never written.
TEST_F(QueueFixture, SameKeyWhileQueuedSharesOneResult)
{
    const wendl::Future<void> first = queue.send("packet", withId("p1"));
    const wendl::Future<void> again = queue.send("other bytes", withId("p1"));
    const wendl::Future<void> sameBytes = queue.send("packet");
    const wendl::Future<void> sameBytesAgain = queue.send("packet");
    Options hello;
    hello.kind = BleFrameKind::hello;
    const wendl::Future<void> otherKind = queue.send("packet", hello);
    for (const auto &result : {first, again, sameBytes, sameBytesAgain, otherKind}) {
        runUntil(result);
        EXPECT_FALSE(result.hasError());
    }
    ASSERT_EQ(writes.size(), 3u) << "one write per distinct key";
    for (const Write &w : writes) {
        EXPECT_EQ(w.fragment.mid(11), QByteArray("packet"));
    }

    // The key is released once its frame finishes, so this is a new frame and takes the next id,
    // 4.
    runUntil(queue.send("packet", withId("p1")));
    EXPECT_EQ(writes.size(), 4u) << "a finished key queues again";
    EXPECT_EQ(writes.back().frameId(), 4u);
}

// A write may take 10 s: at 9,999,999 us nothing has failed, and one microsecond later both frames
// fail, including the one that never reached the radio. The time-out is reported once, however
// many frames it ends.
TEST_F(QueueFixture, WriteTimeOutFailsEveryPendingFrameAndClosesTheQueue)
{
    // Waits on the fixture's completer and not on a local one, because the suspended write
    // outlives the test body.
    onWrite = [&](const Write &) -> QCoro::Task<> { co_await stalled.future(); };
    const wendl::Future<void> first = queue.send("stuck");
    const wendl::Future<void> second = queue.send("waiting");
    wendl::test::settle();
    EXPECT_TRUE(queue.hasPending());
    time.advance(9'999'999us);
    EXPECT_FALSE(first.isReady());
    time.advance(1us);
    for (const auto &result : {first, second}) {
        ASSERT_TRUE(result.isReady());
        EXPECT_THROW(result.result(), wendl::TimeoutError);
        EXPECT_EQ(errorOf(result), "BLE write timed out");
    }
    EXPECT_EQ(timeouts, 1);
    EXPECT_FALSE(queue.hasPending());
    EXPECT_EQ(pendingChanges, 2);
    EXPECT_EQ(writes.size(), 1u);
    // A closed queue refuses by throwing from `send` itself; no future is returned.
    wendl::test::expectError<wendl::StateError>([&] { queue.send("later"); }, "BLE link closed");
}

// An error raised by the radio ends its own frame at once: 400 bytes would need three fragments,
// but only index 0 is tried. The queue stays open and goes on with the next frame.
TEST_F(QueueFixture, OtherWriteErrorsFailOnlyTheirFrame)
{
    onWrite = [&](const Write &w) -> QCoro::Task<> {
        if (w.frameId() == 1) {
            wendl::raise<wendl::StateError>("Radio busy");
        }
        co_return;
    };
    const wendl::Future<void> failing = queue.send(QByteArray(400, 'a'));
    const wendl::Future<void> next = queue.send("next");
    runUntil(next);
    EXPECT_EQ(errorOf(failing), "Radio busy");
    EXPECT_FALSE(next.hasError());
    EXPECT_EQ(order(), (std::vector<std::pair<std::uint32_t, int>>{{1, 0}, {2, 0}}));
    EXPECT_FALSE(queue.isClosed());
    EXPECT_EQ(timeouts, 0);
}

// The frame has eight fragments and each write of the first round takes 5 s, so indexes 0 to 5
// start between 0 and 25 s and the 30 s limit falls before index 6. A frame that is still valid
// starts over from index 0 under id 2, giving 6 + 8 = 14 writes. One that is no longer valid stops
// after six.
TEST_F(QueueFixture, FrameUnfinishedAfter30sRestartsOrExpires)
{
    struct Case {
        const char *name;
        bool stillValid;
        bool guarded;
        QString error;
        std::vector<std::pair<std::uint32_t, int>> written;
    };
    std::vector<std::pair<std::uint32_t, int>> restarted;
    for (int i = 0; i < 6; ++i) {
        restarted.emplace_back(1, i);
    }
    // Copied before the second round is appended, so `expired` keeps just the six writes of the
    // first round.
    std::vector<std::pair<std::uint32_t, int>> expired = restarted;
    for (int i = 0; i < 8; ++i) {
        restarted.emplace_back(2, i);
    }
    const Case cases[] = {
        {"valid: written again under a new frame id", true, false, {}, restarted},
        {"invalid: ends silently", false, false, {}, expired},
        {"invalid and guarded: fails", false, true, "Guarded BLE frame expired", expired},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Own clock, queue and record for each row, so that times start at zero and frame ids at 1
        // again.
        wendl::ManualTimeSource localTime;
        wendl::ProtocolClock localClock(localTime);
        std::vector<Write> written;
        BleSendQueue slowLink(
            [] { return std::uint32_t(7); }, localClock.nowFunction(), {}, {},
            []() -> QCoro::Task<int> { co_return 185; },
            [&](QByteArray fragment) -> QCoro::Task<> {
                written.push_back({localTime.elapsed(), fragment});
                // Each first-round write takes 5 s: the seventh step comes 30 s after the start.
                if (test::frameIdOf(fragment) == 1) {
                    co_await localTime.sleep(5s);
                }
            },
            localTime);
        Options options;
        // Valid until the first write has been recorded: the frame must be allowed to start and be
        // found invalid only when its 30 s are up.
        options.valid = [&] { return c.stillValid || written.empty(); };
        if (c.guarded) {
            // Supplying `current` is what makes a frame guarded. It stays true here, so the expiry
            // alone causes the error.
            options.current = [] { return true; };
        }
        const wendl::Future<void> sent = slowLink.send(QByteArray(174 * 8, 's'), options);
        // 60 s is ample: the second round has no 5 s waits and needs little more than 0.15 s of
        // pacing after the 30 s limit.
        for (int ms = 0; ms < 60'000 && !sent.isReady(); ++ms) {
            localTime.advance(1ms);
        }
        ASSERT_TRUE(sent.isReady());
        EXPECT_EQ(errorOf(sent), c.error);
        std::vector<std::pair<std::uint32_t, int>> seen;
        for (const Write &w : written) {
            seen.emplace_back(w.frameId(), w.index());
        }
        EXPECT_EQ(seen, c.written);
        if (written.size() > 6) {
            EXPECT_GE(written[6].at, Micros(30s));
        }
    }
}

// A frame dropped before its first fragment ends without an error unless it is guarded, in which
// case the sender is told. `prepare` may replace the bytes late, but not with more than were
// passed to `send`: "queued" reserves 6 bytes, so "queued!" with 7 fails and "fresh" with 5 is
// written.
TEST_F(QueueFixture, FramesThatExpireBeforeTheyStart)
{
    struct Case {
        const char *name;
        std::function<std::optional<QByteArray>()> prepare;
        bool valid;
        bool guarded;
        QString error;
        QByteArray written;
    };
    const auto nothing = [] { return std::optional<QByteArray>(); };
    const Case cases[] = {
        {"prepare gives nothing", nothing, true, false, {}, {}},
        {"prepare gives nothing, guarded", nothing, true, true, "Guarded BLE frame expired", {}},
        {"invalid", {}, false, false, {}, {}},
        {"invalid, guarded", {}, false, true, "Guarded BLE frame expired", {}},
        {"prepare grows the frame", [] { return std::optional<QByteArray>("queued!"); }, true, false,
         "Prepared BLE frame exceeds reservation", {}},
        {"prepare rewrites the frame", [] { return std::optional<QByteArray>("fresh"); }, true, true, {},
         "fresh"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writes.clear();
        Options options;
        options.prepare = c.prepare;
        options.valid = [valid = c.valid] { return valid; };
        if (c.guarded) {
            options.current = [] { return true; };
        }
        // The same bytes are sent in every row. That works because the previous row has settled
        // and its key is free; a frame still pending would have been shared instead.
        const wendl::Future<void> sent = queue.send("queued", options);
        runUntil(sent);
        EXPECT_EQ(errorOf(sent), c.error);
        if (c.written.isEmpty()) {
            EXPECT_TRUE(writes.empty());
        } else {
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0].fragment.mid(11), c.written);
        }
    }
    EXPECT_FALSE(queue.hasPending());
}

// `current` is asked again before the next fragment. It turns false during the first of three
// writes, so the other two are withheld and the frame fails with its own message, distinct from
// expiry.
TEST_F(QueueFixture, RetiredScopeGetsNoFurtherFragment)
{
    bool current = true;
    onWrite = [&](const Write &) -> QCoro::Task<> {
        current = false;
        co_return;
    };
    Options options;
    options.current = [&current] { return current; };
    const wendl::Future<void> sent = queue.send(QByteArray(174 * 3, 'g'), options);
    runUntil(sent);
    EXPECT_EQ(errorOf(sent), "BLE write scope retired");
    EXPECT_EQ(writes.size(), 1u);
}

// Unlike `current`, a `valid` that turns false does not stop a frame within its 30 s: the second
// fragment still goes out. For a guarded frame it is checked once more at the end, so the sender
// gets an error although all the bytes were written.
TEST_F(QueueFixture, GuardedFrameInvalidAtItsLastFragmentFails)
{
    bool valid = true;
    onWrite = [&](const Write &) -> QCoro::Task<> {
        valid = false;
        co_return;
    };
    Options options;
    options.current = [] { return true; };
    options.valid = [&valid] { return valid; };
    const wendl::Future<void> sent = queue.send(QByteArray(174 * 2, 'v'), options);
    runUntil(sent);
    EXPECT_EQ(errorOf(sent), "Guarded BLE frame expired");
    EXPECT_EQ(writes.size(), 2u) << "a started frame is written to its end";
}

// The first close decides the error; a second one neither replaces it nor reports another pending
// change. The two changes counted are the first frame arriving and the queue emptying.
TEST_F(QueueFixture, CloseFailsPendingFramesOnce)
{
    const wendl::Future<void> first = queue.send(QByteArray(174 * 4, 'c'));
    const wendl::Future<void> second = queue.send("second");
    wendl::test::settle();
    EXPECT_EQ(pendingChanges, 1);
    queue.close();
    queue.close(std::make_exception_ptr(wendl::StateError(QStringLiteral("ignored"))));
    wendl::test::settle();
    // The three fragments left would need about 68 ms of pacing, so after a full second a write
    // count of 1 shows that none of them followed the close.
    time.advance(1s);
    EXPECT_EQ(errorOf(first), "BLE link closed");
    EXPECT_EQ(errorOf(second), "BLE link closed");
    EXPECT_EQ(pendingChanges, 2);
    EXPECT_EQ(writes.size(), 1u);
    wendl::test::expectError<wendl::StateError>([&] { queue.send("late"); }, "BLE link closed");
}

// An error handed to `close` reaches the pending frames in place of the default "BLE link closed".
TEST_F(QueueFixture, CloseWithAnErrorFailsFramesWithIt)
{
    const wendl::Future<void> sent = queue.send(QByteArray(174 * 4, 'c'));
    wendl::test::settle();
    queue.close(std::make_exception_ptr(wendl::StateError(QStringLiteral("Link removed"))));
    time.advance(1s);
    EXPECT_EQ(errorOf(sent), "Link removed");
}

// The size is refused by throwing from `send`, before the frame is queued, so the pending state
// does not change and no change is reported.
TEST_F(QueueFixture, FrameSizeIsChecked)
{
    for (qsizetype length : {qsizetype(0), qsizetype(23553)}) {
        wendl::test::expectError<wendl::ArgumentError>([&] { queue.send(QByteArray(length, 'x')); },
                                                       "Invalid BLE frame size");
    }
    EXPECT_FALSE(queue.hasPending());
    EXPECT_EQ(pendingChanges, 0);
}

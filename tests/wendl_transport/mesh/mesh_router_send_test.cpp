// Sending, the transit queue, retries, flooding and the housekeeping tick, over memory stores and
// the link hub.

#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/mesh_link_hub.h"
#include "support/mesh_memory_node.h"
#include "support/mesh_router_access.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

using namespace wendl;
using Access = MeshRouterTestAccess;
using Node = test::MeshMemoryNode;

namespace {

// The body travels as JSON text inside the frame's own JSON, so it has to be parsed a second time;
// a frame without a body throws here.
Json bodyOf(const Json &frame)
{
    return json::parse(json::toQString(frame.at("body")));
}

// Keeps a flood to one link, so that a test can fill that link and leave the others' counts alone.
MeshFloodOptions onlyOn(const QString &link)
{
    MeshFloodOptions options;
    options.only = link;
    return options;
}

// A body without an id gives an empty string, so a comparison against an expected id fails instead
// of throwing.
QString idOf(const Json &frame)
{
    return json::textField(bodyOf(frame), "id").value_or(QString());
}

// Router `a` is the one mostly under test; `b` is its peer and also signs the frames that `a` is
// made to carry. The nodes and the hub share one manual clock, so deadlines and timeouts come due
// when a test moves the clock.
class MeshRouterSendTest : public ::testing::Test {
protected:
    // Declared first because the nodes and the hub are built from it, and members are destroyed in
    // the reverse order.
    ManualTimeSource time;
    Node a{time};
    Node b{time};
    MeshLinkHub hub{time};

    // Frames `from` wrote on `link` whose body is of `kind`.
    std::vector<Json> framesOn(const QString &link, const Node &from, const char *kind = "data")
    {
        std::vector<Json> out;
        for (const auto &entry : hub.writtenOn(link, from.router.get())) {
            // Entries with a null frame are passed over before the body is parsed. A body without
            // a kind matches nothing, since an empty optional never equals a value.
            if (!entry.frame.is_null() && json::textField(bodyOf(entry.frame), "kind") == QLatin1String(kind)) {
                out.push_back(entry.frame);
            }
        }
        return out;
    }

    // Carries b's profile with the options, so a send does not depend on `a` having heard b's
    // presence first.
    MeshSendOptions toB() const
    {
        MeshSendOptions options;
        options.recipientProfile = b.profile();
        return options;
    }

    // A frame `b` signed, of `kind`, that `a` may flood for a minute.
    Json signedFrame(const char *kind, const QString &id, const QString &extra = {})
    {
        // `extra` is raw JSON that brings its own leading comma, such as `,"large":true`, and goes
        // in just before the closing brace.
        Json frame = test::run(MeshWire::sign(
            QStringLiteral(R"({"version":4,"kind":"%1","id":"%2","lifetimeMs":60000%3})").arg(kind, id, extra),
            *b.identity));
        // The frame never passes through the receive path, so its deadline is entered by hand:
        // 60'000'000 microseconds, matching the 60000 ms in the body.
        Access::state(*a)._deadlines.insert_or_assign(id, time.now().plusMicros(60'000'000));
        return frame;
    }

    // A packet is recorded in the queue in memory, in the table of senders waiting for a receipt,
    // and in the stored records. All three are checked, as a send that fails or ends must leave
    // none of them behind.
    void expectNothingQueued(Node &node)
    {
        EXPECT_TRUE(Access::state(*node)._queue.empty());
        EXPECT_TRUE(Access::state(*node)._receiptWaiters.empty());
        EXPECT_TRUE(node.queue.records().empty());
    }
};

} // namespace

TEST_F(MeshRouterSendTest, RefusedSendsLeaveNothingQueued)
{
    // The single link is Bluetooth with low bandwidth, so the large send fails for want of a fast
    // route and not for want of a link.
    test::run(hub.connect(*a, *b, QStringLiteral("ble:1"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    const QString tooLongReference(129, u'r');
    // `change` edits options that already name b's profile; an empty `recipient` stands for b's
    // own id.
    struct Case {
        const char *name;
        std::function<void(MeshSendOptions &)> change;
        QString recipient;
        const char *message;
    };
    // The lifetimes tried are 0 and 86'401 s, one second more than a day. In the "someone else"
    // case the options still carry b's profile while the recipient is "0123", so the profile does
    // not belong to the id.
    const std::vector<Case> cases{
        {"cancel without wait", [](MeshSendOptions &o) { o.cancelled = Completer<void>().future(); }, {},
         "Cancellation requires a receipt wait"},
        {"reference too long", [&](MeshSendOptions &o) { o.localReference = tooLongReference; }, {},
         "Invalid local custody reference"},
        {"reference with bulk", [](MeshSendOptions &o) { o.localReference = "r"; o.bulk = true; }, {},
         "Invalid local custody reference"},
        {"zero lifetime", [](MeshSendOptions &o) { o.lifetime = Micros(0); }, {}, "Invalid packet lifetime"},
        {"lifetime over a day", [](MeshSendOptions &o) { o.lifetime = std::chrono::seconds(86'401); }, {},
         "Invalid packet lifetime"},
        // A peer the router has not heard of.
        {"no profile", [](MeshSendOptions &o) { o.recipientProfile.reset(); }, QString(64, u'c'),
         "Unknown recipient"},
        {"profile of someone else", [](MeshSendOptions &) {}, QStringLiteral("0123"), "Unknown recipient"},
        {"large over a low link", [](MeshSendOptions &o) { o.large = true; }, {}, "No high bandwidth route"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each case, so one case's change cannot reach the next.
        MeshSendOptions options = toB();
        c.change(options);
        auto call = [&] {
            test::run((*a).send(c.recipient.isEmpty() ? b.identity->id() : c.recipient, "hi", nullptr, options));
        };
        // The message picks the expected type: what depends on the router's knowledge or links
        // ("Unknown ...", "No ...") is a StateError, while bad options are an ArgumentError. A new
        // case must follow that wording or it is checked against the wrong type.
        if (QString::fromLatin1(c.message).startsWith(u"Unknown") || QString::fromLatin1(c.message).startsWith(u"No ")) {
            test::expectError<StateError>(call, c.message);
        } else {
            test::expectError<ArgumentError>(call, c.message);
        }
        expectNothingQueued(a);
    }

    // Filtered to data frames, because the presence written when the link was added is on the link
    // too.
    EXPECT_TRUE(framesOn("ble:1", a).empty());
}

// Follows one accepted send through each place it must appear: the link, the queue, the seen table
// and the store, with the same id, deadline and queue order throughout.
TEST_F(MeshRouterSendTest, SentFrameIsQueuedPersistedAndFlooded)
{
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    hub.knobs("lan:1", *b).drop = true; // B's receipt is lost, so A keeps the packet
    MeshSendOptions options = toB();
    options.localReference = "chat-7";
    test::run((*a).send(b.identity->id(), "hello", nullptr, options));
    const std::vector<Json> sent = framesOn("lan:1", a);
    // Must stop the test on failure, as the next lines index the first frame.
    ASSERT_EQ(sent.size(), 1u);
    const QString id = idOf(sent[0]);
    const Json body = bodyOf(sent[0]);
    // No lifetime was set, so the default of one day applies: 24 × 3600 × 1000 ms.
    EXPECT_EQ(body["lifetimeMs"], 86'400'000);
    EXPECT_EQ(body["wantCustody"], true);
    EXPECT_FALSE(sent[0].contains("_localReference")) << "local fields never travel";

    RouterState &s = Access::state(*a);
    ASSERT_TRUE(s._queue.contains(id));
    // The queued copy has the underscored fields that the written frame lacked; priority and
    // reference are kept for this node's own use.
    EXPECT_EQ(s._queue.at(id)["_localPriority"], "message");
    EXPECT_EQ(s._queue.at(id)["_localReference"], "chat-7");
    EXPECT_TRUE(s._seen.contains(id));
    // The stored record holds its deadline as ISO text. Parsed back, it must equal the deadline in
    // memory exactly, so the text form may not lose precision.
    const Json stored = json::parse(a.queue.records().at(id));
    EXPECT_EQ(Timestamp::parseIsoOrThrow(json::textField(stored, "_localDeadline").value(), "bad"),
              s._deadlines.at(id));
    // The place in the queue is stored as well and must agree with the copy in memory.
    EXPECT_EQ(stored["_localQueueOrder"], s._queue.at(id)["_localQueueOrder"]);
}

// A send that waits for a receipt can end by timeout, by the caller's cancellation or by disposal
// of the router. Each way has its own error, and the packet has to leave the queue and the store.
TEST_F(MeshRouterSendTest, ReceiptWaitsCapTheLifetimeAndEndEveryWay)
{
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    // b never hears the packets, so no receipt can end a wait early.
    hub.knobs("lan:1", *a).drop = true;
    MeshSendOptions options = toB();
    options.waitForReceipt = true;

    // Times out after 90 s, and the packet leaves the queue.
    Future<void> waiting = share((*a).send(b.identity->id(), "m", nullptr, options));
    // Lets the send run as far as its write without moving the clock, so the 90 s are still whole.
    test::settle();
    ASSERT_EQ(framesOn("lan:1", a).size(), 1u);
    // Waiting for a receipt cuts the default day down to 90 s, so the packet does not outlive the
    // sender's wait for it.
    EXPECT_EQ(bodyOf(framesOn("lan:1", a).back())["lifetimeMs"], 90'000);
    time.advance(std::chrono::seconds(90));
    test::expectError<TimeoutError>([&] { test::run(waiting); }, "Mesh receipt timed out");
    expectNothingQueued(a);

    // A bulk wait gets 60 s instead of 90. This one is left pending on purpose: the clock no
    // longer moves, so it is still open when the router is disposed of below.
    options.bulk = true;
    waiting = share((*a).send(b.identity->id(), "m", nullptr, options));
    test::settle();
    EXPECT_EQ(bodyOf(framesOn("lan:1", a).back())["lifetimeMs"], 60'000);
    Completer<void> closed;
    options.bulk = false;
    // Accepted here because `waitForReceipt` is still set from above; without it a cancellation
    // future is refused.
    options.cancelled = closed.future();
    Future<void> cancelled = share((*a).send(b.identity->id(), "m", nullptr, options));
    test::settle();
    closed.complete();
    test::expectError<StateError>([&] { test::run(cancelled); }, "Delivery session closed before receipt");

    // Disposal has to fail the bulk wait that is still open, and clear the queue along with it.
    test::run((*a).dispose());
    test::expectError<StateError>([&] { test::run(waiting); }, "Router disposed");
    expectNothingQueued(a);
}

// Bulk sends have a lower limit than the others, so some places stay free for messages when bulk
// traffic piles up. The test stands first at the lower limit and then at the full one.
TEST_F(MeshRouterSendTest, BulkCannotTakeTheLastSixtyFourPlaces)
{
    RouterState &s = Access::state(*a);
    for (int i = 0; s._queue.size() < MeshRouter::bulkQueueCapacity; ++i) {
        // Empty objects are enough to take up places, since the test runs no retry pass that would
        // have to read them as frames.
        s._queue.insert_or_assign(QStringLiteral("filler-%1").arg(i), Json::object());
    }
    MeshSendOptions bulk = toB();
    bulk.bulk = true;
    test::expectError<StateError>([&] { test::run((*a).send(b.identity->id(), "m", nullptr, bulk)); },
                                  "Transit queue full");
    // The refused send neither added an entry nor pushed another one out.
    EXPECT_EQ(s._queue.size(), MeshRouter::bulkQueueCapacity);
    // At the very size that stopped the bulk send, an ordinary message still gets in.
    test::run((*a).send(b.identity->id(), "m", nullptr, toB()));
    EXPECT_EQ(s._queue.size(), MeshRouter::bulkQueueCapacity + 1);

    for (int i = 0; s._queue.size() < MeshRouter::queueCapacity; ++i) {
        s._queue.insert_or_assign(QStringLiteral("more-%1").arg(i), Json::object());
    }
    test::expectError<StateError>([&] { test::run((*a).send(b.identity->id(), "m", nullptr, toB())); },
                                  "Transit queue full");
    // The fillers went into memory alone, so the one record is the accepted message; neither
    // refusal reached the store.
    EXPECT_EQ(a.queue.records().size(), 1u);
}

// Checks the pause before each retry to the microsecond, by recording the jitter that was drawn
// and stepping the clock to just before and then onto the due time.
TEST_F(MeshRouterSendTest, RetryPausesDoubleUpToAMinuteWithJitter)
{
    // A fixed seed repeats the same draws on each run; the jitter lies between 0 and 249 ms.
    std::mt19937 random(11);
    std::vector<Micros> drawn;
    a.jitter = [&] {
        drawn.push_back(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 249)(random)));
        return drawn.back();
    };
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    // With no receipt coming back the packet stays queued and keeps being retried.
    hub.knobs("lan:1", *a).drop = true;
    test::run((*a).send(b.identity->id(), "m", nullptr, toB()));
    const QString id = idOf(framesOn("lan:1", a).at(0));
    RouterState &s = Access::state(*a);

    // The pause doubles from 1 s to 32 s; the next step would be 64 s and is held at 60 s, where
    // it stays.
    const std::vector<int> pauses{1, 2, 4, 8, 16, 32, 60, 60};
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        SCOPED_TRACE(i);
        // The clock still stands where the last write was made, so the pause is measured from that
        // write.
        const Timestamp written = time.now();
        const Timestamp due = s._nextRetry.at(id);
        // Entry i of `drawn` belongs to write i, so a write must draw jitter exactly once. With a
        // draw of 100 ms the first pause is 1'000'000 + 100'000 microseconds.
        EXPECT_EQ(due.micros() - written.micros(),
                  std::chrono::microseconds(std::chrono::seconds(pauses[i])).count() + drawn.at(i).count());
        // Stops one microsecond short of the due time; the pass must then write nothing, and the
        // last microsecond makes the packet due.
        time.advance(Micros(due.micros() - written.micros() - 1));
        test::run((*a).retryPending());
        // Before retry i there have been the first write and i retries.
        EXPECT_EQ(framesOn("lan:1", a).size(), i + 1) << "not due yet";
        time.advance(Micros(1));
        test::run((*a).retryPending());
        EXPECT_EQ(framesOn("lan:1", a).size(), i + 2);
    }
}

// A frame that could not be written must not be treated as if it had been. It has to stay due, or
// the older frames, which come first in each pass, could keep it from ever going out.
TEST_F(MeshRouterSendTest, AFrameThatFoundEveryLinkFullInAPassStaysDueForTheNext)
{
    // Writes wait on lan:1 until released, as on a busy paced link: 14 message writes fill it.
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    hub.knobs("lan:1", *b).drop = true; // no receipts: every frame stays queued
    // Held by reference, because the blocking is switched off again further down.
    MeshLinkHub::Knobs &knobs = hub.knobs("lan:1", *a);
    knobs.blocking = MeshLinkHub::Blocking::untilReleased;
    MeshSendOptions options = toB();
    options.waitForAllLinks = false;
    for (int i = 0; i < 15; ++i) {
        // Run detached, since a send whose write is blocked may not finish until the link is
        // released.
        runDetached((*a).send(b.identity->id(), QByteArray::number(i), nullptr, options), QStringLiteral("send"));
    }
    test::settle();
    RouterState &s = Access::state(*a);
    // All fifteen are queued although fourteen were written: a full link does not stop a packet
    // from being admitted.
    ASSERT_EQ(s._queue.size(), 15u);
    ASSERT_EQ(framesOn("lan:1", a).size(), 14u) << "the youngest found the link full";
    QString youngest;
    for (const auto &[id, frame] : s._queue) {
        youngest = id; // the queue keeps its order of admission
    }
    hub.release("lan:1");
    test::settle();

    // All are due; the older fourteen fill the link again before the youngest's turn.
    time.advance(std::chrono::seconds(2));
    runDetached((*a).retryPending(), QStringLiteral("pass"));
    test::settle();
    // Fourteen first writes and fourteen retries; the youngest has still not been written.
    ASSERT_EQ(framesOn("lan:1", a).size(), 28u);
    hub.release("lan:1");
    test::settle();
    // The first pass must be over, so that the write checked below can come from the next pass
    // alone.
    ASSERT_FALSE(s._retrying);

    // The next pass finds the others not due and the link free: the youngest goes out now.
    knobs.blocking = MeshLinkHub::Blocking::none;
    test::run((*a).retryPending());
    const std::vector<Json> written = framesOn("lan:1", a);
    // One more than the 28 before: the others were retried a moment ago and wait out their pause.
    ASSERT_EQ(written.size(), 29u);
    EXPECT_EQ(idOf(written.back()), youngest);
    // A count of one shows that neither the first send nor the first pass had written it.
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [&](const Json &f) { return idOf(f) == youngest; }), 1);
}

// One pass writes 32 frames at most, chosen by priority and then by age, and removes expired ones
// on the way. Forty live frames and one dead one show both the choice and what is left for the
// next pass.
TEST_F(MeshRouterSendTest, OnePassWritesTheThirtyTwoMostUrgentFramesAndExpiresTheDead)
{
    RouterState &s = Access::state(*a);
    // The four kinds alternate, giving ten frames of each. The thirty that are not media fill
    // thirty of the 32 writes, which leaves two for the oldest media frames, q0 and q4.
    const std::vector<std::pair<const char *, bool>> priorities{
        {"media", true}, {"message", false}, {"control", false}, {"emergency", false}};
    std::vector<QString> expected;
    for (int i = 0; i < 40; ++i) {
        const auto [priority, bulk] = priorities[i % 4];
        const QString id = QStringLiteral("q%1").arg(i);
        Json frame = test::run(MeshWire::sign(
            QStringLiteral(R"({"version":4,"kind":"future","id":"%1","lifetimeMs":60000})").arg(id), *b.identity));
        // Set beside the signed body and not inside it, so the body text stays as it was signed.
        frame["_localPriority"] = priority;
        s._deadlines.insert_or_assign(id, time.now().plusMicros(60'000'000));
        // No link exists yet, so the frames gather in the queue and go out together later.
        test::run(Access::retain(*a, id, frame, bulk));
        if (!bulk || i / 4 < 2) {
            expected.push_back(id); // all but media, and the two oldest media frames
        }
    }
    // One more, already expired, with a sender waiting.
    Json dead = test::run(MeshWire::sign(R"({"version":4,"kind":"future","id":"dead","lifetimeMs":60000})",
                                         *b.identity));
    // Due one microsecond from now; the advance below lands exactly on the deadline, which already
    // counts as expired.
    s._deadlines.insert_or_assign("dead", time.now().plusMicros(1));
    test::run(Access::retain(*a, "dead", dead, false));
    Completer<void> waiter;
    // The table gets a copy of the completer that shares its outcome, so the expiry can be seen
    // through the local one.
    s._receiptWaiters.insert_or_assign("dead", waiter);
    time.advance(Micros(1));

    hub.knobs("lan:1", *a).drop = true;
    // Adding the link is what sets off the pass; no retry is asked for before the frames are
    // counted.
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    std::vector<QString> written;
    for (const Json &frame : framesOn("lan:1", a, "future")) {
        written.push_back(idOf(frame));
    }
    // Both lists are sorted because the test is about which frames were chosen, not the order they
    // were written in.
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
    // Expiry has to clear the queue and the store and also fail the waiting sender, who would
    // otherwise never hear of it.
    EXPECT_FALSE(s._queue.contains("dead"));
    EXPECT_FALSE(a.queue.records().contains("dead"));
    test::expectError<TimeoutError>([&] { test::run(waiter.future()); }, "Mesh packet expired");

    // The other eight go out with the next pass; the 32 just written are not due yet.
    test::run((*a).retryPending());
    std::vector<QString> next;
    for (const Json &frame : framesOn("lan:1", a, "future")) {
        next.push_back(idOf(frame));
    }
    // 32 from the first pass and 8 from this one.
    ASSERT_EQ(next.size(), 40u);
    std::vector<QString> rest(next.begin() + 32, next.end());
    for (const QString &id : rest) {
        // The late eight are exactly the media frames that did not fit, so none of them may be
        // among those expected first.
        EXPECT_EQ(std::count(expected.begin(), expected.end(), id), 0) << id.toStdString();
    }
}

// A flood can pass over a link for its hop count, its size or its load. Under load the kind
// decides: data is dropped for that link, since it can be retried from the queue, while other
// kinds wait.
TEST_F(MeshRouterSendTest, FloodsSkipHopLimitedLargeAndSaturatedWrites)
{
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    test::run(hub.connect(*a, *b, QStringLiteral("ble:1"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    // The first letter of the id picks the kind: "d" for data, anything else for a kind of lower
    // priority.
    auto frame = [&](const QString &id, const QString &extra) {
        return signedFrame(id.startsWith(u'd') ? "data" : "future", id, extra);
    };
    // Two hops made out of two allowed, so the frame may not be passed on over either link.
    Json limited = frame("f-limited", {});
    limited["hops"] = 2;
    limited["hopLimit"] = 2;
    test::run(Access::flood(*a, limited));
    test::run(Access::flood(*a, frame("f-large", R"(,"large":true)")));
    // The single write is the large frame on the LAN link; the low bandwidth link got neither
    // frame.
    EXPECT_TRUE(framesOn("lan:1", a, "future").size() == 1 && framesOn("ble:1", a, "future").empty());

    // A saturated link: data gives up, other kinds wait for a free write.
    hub.knobs("ble:1", *a).blocking = MeshLinkHub::Blocking::untilReleased;
    // Data may hold 14 writes in flight, other kinds 13.
    for (int i = 0; i < MeshRouter::maxLinkWrites - int(TransmissionPriority::message); ++i) {
        runDetached(Access::flood(*a, frame(QStringLiteral("d%1").arg(i), {}), onlyOn("ble:1")),
                    "fill");
    }
    test::settle();
    // Counts frames of all kinds written so far, so the check below would notice either of the two
    // new ones.
    const std::size_t filled = hub.writtenOn("ble:1", a.router.get()).size();
    // Returns although the link is full, which shows that data does not wait for a place.
    test::run(Access::flood(*a, frame("d-extra", {}), onlyOn("ble:1")));
    Future<void> waiting = share(Access::flood(*a, frame("f-wait", {}), onlyOn("ble:1")));
    test::settle();
    EXPECT_EQ(hub.writtenOn("ble:1", a.router.get()).size(), filled);
    EXPECT_FALSE(waiting.isReady());
    // The first release ends the writes that filled the link and lets the waiting flood make its
    // own, which blocks in turn; the second release ends that one.
    hub.release("ble:1");
    test::settle();
    hub.release("ble:1");
    test::run(waiting);
    const std::vector<Json> after = framesOn("ble:1", a, "future");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(idOf(after.back()), "f-wait");
    // The refused data frame was not put aside for later: it does not appear even after places
    // came free.
    for (const Json &data : framesOn("ble:1", a, "data")) {
        EXPECT_NE(idOf(data), "d-extra");
    }
}

// The number of writes in flight is kept per link. If the count were shared, one stalled link
// would stop data on the others.
TEST_F(MeshRouterSendTest, EachLinkCountsOnlyItsOwnWritesInFlight)
{
    // Two blocked links: one filled with data leaves the other all its places, and the filled
    // one takes data again once its writes end.
    test::run(hub.connect(*a, *b, QStringLiteral("ble:1"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    test::run(hub.connect(*a, *b, QStringLiteral("ble:2"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    for (const char *link : {"ble:1", "ble:2"}) {
        hub.knobs(QString::fromLatin1(link), *a).blocking = MeshLinkHub::Blocking::untilReleased;
    }
    // Sixteen writes at most, less the message priority of 2, makes 14 places for data.
    constexpr int places = MeshRouter::maxLinkWrites - int(TransmissionPriority::message);
    // Returns the number of data frames written on the link since the test began, not just by this
    // call. Each call needs its own prefix, so that no id repeats an earlier one.
    auto fill = [&](const QString &link, const QString &prefix, int count) {
        for (int i = 0; i < count; ++i) {
            runDetached(Access::flood(*a, signedFrame("data", prefix + QString::number(i)), onlyOn(link)), "fill");
        }
        test::settle();
        return framesOn(link, a).size();
    };
    // Fifteen are offered and fourteen written; the last finds no place and is skipped.
    ASSERT_EQ(fill("ble:1", "d1-", places + 1), std::size_t(places));
    // The second link still takes its full fourteen while the first one is full.
    EXPECT_EQ(fill("ble:2", "d2-", places), std::size_t(places));
    EXPECT_EQ(fill("ble:2", "d2-extra-", 1), std::size_t(places));

    hub.release("ble:1");
    test::settle();
    // The count is looked up by link and by writer, and must be back to zero once the writes have
    // ended.
    EXPECT_EQ(Access::state(*a)._linkWrites.count("ble:1", Access::state(*a)._writers.at("ble:1").get()), 0);
    // Fourteen earlier frames and the new one.
    EXPECT_EQ(fill("ble:1", "d1-again-", 1), std::size_t(places + 1));
    // Still fourteen: releasing the first link gave no place on the second.
    EXPECT_EQ(fill("ble:2", "d2-again-", 1), std::size_t(places));
    // Ends the writes still blocked, so none is pending when the fixture is taken down.
    hub.release("ble:1");
    hub.release("ble:2");
    test::settle();
}

// Floods that find a link full form a line for each priority. A write that ends must wake exactly
// one of them: waking more would make them race for one place, and waking none would leave the
// place empty.
TEST_F(MeshRouterSendTest, FloodsWaitingOnAFullLinkGoOutInTurnEachWokenOnce)
{
    test::run(hub.connect(*a, *b, QStringLiteral("ble:1"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    // One write on the air at a time, each 100 ms.
    hub.knobs("ble:1", *a).airtime = [](qsizetype) { return Micros(100'000); };
    // Taken after connecting, since adding the link has already written to it.
    const std::size_t before = hub.writtenOn("ble:1", a.router.get()).size();
    // 16 less the public post priority of 3 gives 13 places, so 43 floods leave 30 waiting.
    constexpr int places = MeshRouter::maxLinkWrites - int(TransmissionPriority::publicPost);
    constexpr int floods = places + 30;
    std::vector<Future<void>> sent;
    for (int i = 0; i < floods; ++i) {
        sent.push_back(share(Access::flood(*a, signedFrame("future", QStringLiteral("w%1").arg(i)))));
    }
    test::settle();
    // Holds on to the shared record itself, so it can still be read when the last write is done.
    const std::shared_ptr<MeshLinkWaiting> waiting = Access::state(*a)._linkWaiting.at("ble:1");
    const auto &turns = waiting->waiters.at(std::size_t(TransmissionPriority::publicPost));
    ASSERT_EQ(turns.size(), std::size_t(floods - places));
    // Each write that ends lets exactly one waiter in; the others stay where they are.
    for (int step = 1; step <= floods - places; ++step) {
        time.advance(Micros(100'000));
        SCOPED_TRACE(step);
        // A write is counted when it is handed to the link. After step 1 that is 13 + 1 writes,
        // with 29 floods still waiting.
        ASSERT_EQ(hub.writtenOn("ble:1", a.router.get()).size(), before + places + step);
        ASSERT_EQ(turns.size(), std::size_t(floods - places - step));
        // No waiter may be woken and still without its place, and the freed place is taken again
        // at once, so 13 stay in flight.
        ASSERT_EQ(waiting->woken, 0);
        ASSERT_EQ(waiting->inFlight, places);
    }
    // The last 13 writes go on the air one after another, 100 ms each.
    time.advance(Micros(100'000) * places);
    std::vector<QString> order;
    for (const Json &written : framesOn("ble:1", a, "future")) {
        order.push_back(idOf(written));
    }
    // Every flood was written once, and the order below is the one they were started in.
    ASSERT_EQ(order.size(), std::size_t(floods));
    for (int i = 0; i < floods; ++i) {
        EXPECT_EQ(order[std::size_t(i)], QStringLiteral("w%1").arg(i));
    }
    for (const Future<void> &flood : sent) {
        EXPECT_TRUE(flood.isReady() && !flood.hasError());
    }
    EXPECT_EQ(waiting->inFlight, 0);
}

// The share of places differs by priority, so the first waiter in time is not always the first
// that may go. A waiter of higher priority must not be held up behind one that still has no place.
TEST_F(MeshRouterSendTest, AWaiterWakesForTheFirstPlaceItsPriorityMayTake)
{
    test::run(hub.connect(*a, *b, QStringLiteral("ble:1"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    hub.knobs("ble:1", *a).airtime = [](qsizetype) { return Micros(100'000); };
    // 13 public-priority writes, one message and one control fill the link to 15.
    std::vector<Future<void>> floods;
    for (int i = 0; i < MeshRouter::maxLinkWrites - int(TransmissionPriority::publicPost); ++i) {
        floods.push_back(share(Access::flood(*a, signedFrame("future", QStringLiteral("f%1").arg(i)))));
    }
    // Data may go up to 14 in flight and presence up to 15, so each of these just fits on top of
    // the 13.
    floods.push_back(share(Access::flood(*a, signedFrame("data", "d0"))));
    floods.push_back(share(Access::flood(*a, signedFrame("presence", "p0"))));
    // Then a public-priority waiter, and a control one behind it.
    floods.push_back(share(Access::flood(*a, signedFrame("future", "late-post"))));
    floods.push_back(share(Access::flood(*a, signedFrame("presence", "late-control"))));
    test::settle();
    const std::shared_ptr<MeshLinkWaiting> waiting = Access::state(*a)._linkWaiting.at("ble:1");
    // With 15 in flight, both late floods have to wait.
    ASSERT_EQ(waiting->inFlight, MeshRouter::maxLinkWrites - 1);
    const auto &posts = waiting->waiters.at(std::size_t(TransmissionPriority::publicPost));
    ASSERT_EQ(posts.size(), 1u);

    // The first write ends: 14 in flight leave a place for control only.
    time.advance(Micros(100'000));
    const std::vector<Json> presences = framesOn("ble:1", a, "presence");
    ASSERT_FALSE(presences.empty());
    // Control took the place though it came second; the link is back at 15.
    EXPECT_EQ(idOf(presences.back()), "late-control");
    // The post needs fewer than 13 in flight, so it has to wait for three more writes to end.
    EXPECT_EQ(posts.size(), 1u);

    // Of the 17 floods one is done; the other 16 take 100 ms each.
    time.advance(Micros(100'000) * MeshRouter::maxLinkWrites);
    EXPECT_TRUE(posts.empty());
    EXPECT_EQ(idOf(framesOn("ble:1", a, "future").back()), "late-post");
    for (const Future<void> &flood : floods) {
        EXPECT_TRUE(flood.isReady());
    }
}

// A flood that waits for a place must finish without an error when its link is removed or the
// router is destroyed. Otherwise its caller would hang on a place that never comes free.
TEST_F(MeshRouterSendTest, WaitersEndCleanlyWhenTheLinkDropsOrTheRouterGoes)
{
    test::run(hub.connect(*a, *b, QStringLiteral("ble:1"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    test::run(hub.connect(*a, *b, QStringLiteral("ble:2"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    constexpr int places = MeshRouter::maxLinkWrites - int(TransmissionPriority::publicPost);
    // Per link, the floods beyond its places, which wait.
    std::map<QString, std::vector<Future<void>>> waiters;
    std::map<QString, std::shared_ptr<MeshLinkWaiting>> waiting;
    for (const QString &link : {QStringLiteral("ble:1"), QStringLiteral("ble:2")}) {
        hub.knobs(link, *a).blocking = MeshLinkHub::Blocking::untilReleased;
        for (int i = 0; i < places + 7; ++i) {
            Future<void> flood =
                share(Access::flood(*a, signedFrame("future", QStringLiteral("%1-%2").arg(link).arg(i)), onlyOn(link)));
            // The first 13 floods take the places and stay blocked in their writes; the 7 after
            // them are the waiters.
            if (i >= places) {
                waiters[link].push_back(flood);
            }
        }
        test::settle();
        // A shared copy, so `closed` can still be read once the router has dropped the entry or is
        // gone itself.
        waiting[link] = Access::state(*a)._linkWaiting.at(link);
        ASSERT_EQ(waiting[link]->waiters.at(std::size_t(TransmissionPriority::publicPost)).size(), 7u);
    }
    auto ended = [&](const QString &link) {
        return std::all_of(waiters[link].begin(), waiters[link].end(),
                           [](const Future<void> &flood) { return flood.isReady() && !flood.hasError(); });
    };

    (*a).removeLink("ble:1");
    // The waiters resume as queued work and not inside the removal, so they need a turn to finish.
    test::settle();
    EXPECT_TRUE(waiting["ble:1"]->closed);
    EXPECT_TRUE(ended("ble:1"));
    EXPECT_FALSE(Access::state(*a)._linkWaiting.contains("ble:1"));
    // Closing one link must not let the waiters of another go.
    EXPECT_FALSE(ended("ble:2"));

    // Its writes still blocked, the router goes; the hub ends those writes later.
    a.router.reset();
    // The waiters resume after the router is destroyed and have to end on what they hold
    // themselves.
    test::settle();
    EXPECT_TRUE(waiting["ble:2"]->closed);
    EXPECT_TRUE(ended("ble:2"));
}

// The change signal must follow real changes. The router ticks once a second, so a signal on each
// tick would keep its listeners busy for nothing.
TEST_F(MeshRouterSendTest, IdleTicksRaiseNoChangeAndATickThatExpiresSomethingRaisesOne)
{
    // A queued frame due to expire at 60 s and a neighbour last heard now (gone after 90 s).
    test::run(Access::retain(*a, "queued", signedFrame("future", "queued"), false));
    // Entered directly, without a link, so no further presence renews the time it was last heard.
    Access::seedPeer(*a, b.profile(), "lan:1", 0, time.now());
    int changes = 0;
    // Connected after the setup, so that the count starts with the first tick.
    QObject::connect(a.router.get(), &MeshRouter::changes, [&] { ++changes; });
    // The changes raised by the ticks of the next `seconds`, one a second.
    const auto ticks = [&](int seconds) {
        const int before = changes;
        for (int i = 0; i < seconds; ++i) {
            time.advance(std::chrono::seconds(1));
            test::run((*a).tick());
        }
        return changes - before;
    };
    // Announcements and retries go on, nothing leaves.
    EXPECT_EQ(ticks(59), 0);
    EXPECT_TRUE(Access::state(*a)._queue.contains("queued"));
    // The frame goes at exactly 60 s, with a single signal.
    EXPECT_EQ(ticks(1), 1);
    EXPECT_FALSE(Access::state(*a)._queue.contains("queued"));
    // The 30 ticks reach second 90, at which the neighbour is still kept; it goes with the next
    // tick, at 91 s. Unlike the frame's deadline, this limit has to be passed and not just
    // reached.
    EXPECT_EQ(ticks(30), 0);
    EXPECT_TRUE(Access::state(*a)._peers.contains(b.identity->id()));
    EXPECT_EQ(ticks(1), 1);
    EXPECT_FALSE(Access::state(*a)._peers.contains(b.identity->id()));
    EXPECT_EQ(ticks(120), 0);
}

// Even when earlier ticks had nothing to remove, a later tick must notice that an id's day has run
// out.
TEST_F(MeshRouterSendTest, TicksThatFindNothingAgedStillDropAnIdOnceItsDayIsOver)
{
    RouterState &s = Access::state(*a);
    const Timestamp start = time.now();
    s._seen.insert_or_assign("day", start);
    s._relayHops.insert_or_assign("day", 2);
    s._highPathSeen.insert("day");
    // Marks an announcement as just made, so the tick adds no presence id of its own to the table.
    s._lastAnnouncement = start;
    test::run((*a).tick());
    test::run((*a).tick());
    EXPECT_TRUE(s._seen.contains("day"));
    EXPECT_TRUE(s._relayHops.contains("day"));

    // Moves the wall clock straight to one microsecond past the window, without living through a
    // day of ticks.
    time.setWallClock(start.plusMicros(MeshRouter::seenWindow.count() + 1));
    s._lastAnnouncement = time.now();
    s._seen.insert_or_assign("fresh", time.now());
    test::run((*a).tick());
    EXPECT_FALSE(s._seen.contains("day"));
    // What is remembered about an id elsewhere goes with it, or those tables would grow without
    // end.
    EXPECT_FALSE(s._relayHops.contains("day"));
    EXPECT_FALSE(s._highPathSeen.contains("day"));
    EXPECT_TRUE(s._seen.contains("fresh"));
}

// When the seen table is over its bound, ids go in this order: those past their day, those whose
// packet is no longer live, then the oldest live ones.
TEST_F(MeshRouterSendTest, TickCutsTheSeenTableDeadIdsFirst)
{
    RouterState &s = Access::state(*a);
    const Timestamp start = time.now();
    for (int i = 0; i < 9000; ++i) {
        const QString id = QStringLiteral("s%1").arg(i);
        s._seen.insert_or_assign(id, start.plusMicros(i));
        // The newest 500 ids are no longer live, so they go before live ones.
        if (i < 8500) {
            s._deadlines.insert_or_assign(id, start.plusMicros(3'600'000'000));
        }
    }
    // One microsecond older than a day, so it goes by age before the size is looked at.
    s._seen.insert_or_assign("ancient", start.plusMicros(-86'400'000'001));
    s._lastAnnouncement = start; // no presence id joins the table during this tick
    test::run((*a).tick());
    // Of 9001 ids the old one and the 500 without a deadline go first, leaving 8500. Another 308,
    // s0 to s307, must go to reach 8192, so s308 to s8499 stay.
    ASSERT_EQ(s._seen.size(), MeshRouter::maxSeen);
    EXPECT_FALSE(s._seen.contains("ancient"));
    EXPECT_FALSE(s._seen.contains("s8500"));
    EXPECT_FALSE(s._seen.contains("s307"));
    EXPECT_TRUE(s._seen.contains("s308")) << "then the oldest live ids";
    EXPECT_TRUE(s._seen.contains("s8499"));
    // A live id cut from the table loses its deadline with it.
    EXPECT_FALSE(s._deadlines.contains("s307"));
    EXPECT_TRUE(s._deadlines.contains("s308"));

    // A tick that announces adds its presence id after the cut and still ends within the bound,
    // keeping the live presence and losing the oldest id instead.
    for (int i = 0; i < 100; ++i) {
        s._seen.insert_or_assign(QStringLiteral("t%1").arg(i), time.now());
        s._deadlines.insert_or_assign(QStringLiteral("t%1").arg(i), start.plusMicros(3'600'000'000));
    }
    // With no announcement on record the next tick makes one. The 100 new ids and that presence
    // put the table 101 over its bound, which moves the oldest kept id from s308 to s409.
    s._lastAnnouncement.reset();
    test::run((*a).tick());
    ASSERT_EQ(s._seen.size(), MeshRouter::maxSeen);
    // A random presence id may itself begin with "s" or "t": only the seeded ids are a letter and digits.
    static const QRegularExpression seeded(QStringLiteral("^[st][0-9]+$"));
    const auto presences = std::count_if(s._seen.begin(), s._seen.end(), [](const auto &entry) {
        return !seeded.match(entry.first).hasMatch();
    });
    EXPECT_EQ(presences, 1) << "the live presence stays";
    EXPECT_FALSE(s._seen.contains("s408"));
    EXPECT_TRUE(s._seen.contains("s409"));
}

// A deadline may be dropped once nothing refers to its id. Each id below is held in a different
// way, and the ticks release them one by one.
TEST_F(MeshRouterSendTest, TickKeepsADeadlineExactlyWhileSomethingHoldsIt)
{
    RouterState &s = Access::state(*a);
    const Timestamp start = time.now();
    s._lastAnnouncement = start; // no presence id of its own
    auto at = [&](std::int64_t seconds) { return start.plusMicros(seconds * 1'000'000); };
    // Seen until its deadline; seen and set again to a later one; held by nothing; in flight.
    for (const char *id : {"seen", "again"}) {
        s._seen.insert_or_assign(id, start);
        s._deadlines.insert_or_assign(id, at(5));
    }
    s._deadlines.insert_or_assign("loose", at(60));
    // Held by nothing but the set of frames still being taken in.
    s._ingressInFlight.insert("flight");
    s._deadlines.insert_or_assign("flight", at(60));
    // Queued: kept past its deadline until the retry pass lets it go.
    test::run(Access::retain(*a, "queued", signedFrame("future", "queued"), false));
    // Replaces the deadline of 60 s that signing had entered.
    s._deadlines.insert_or_assign("queued", at(3));
    // Seen elsewhere erased, and seen for longer than the seen window.
    for (const char *id : {"erased", "aged"}) {
        s._seen.insert_or_assign(id, start);
        s._deadlines.insert_or_assign(id, at(3 * 86'400));
    }

    auto tickAt = [&](std::int64_t seconds) {
        time.setWallClock(at(seconds));
        // Set again before each tick, because the clock jumps far enough for a new presence to be
        // due.
        s._lastAnnouncement = time.now();
        test::run((*a).tick());
    };
    auto held = [&] {
        std::vector<QString> ids;
        for (const char *id : {"seen", "again", "loose", "flight", "queued", "erased", "aged"}) {
            if (s._deadlines.contains(id)) {
                ids.push_back(id);
            }
        }
        return ids;
    };
    using Ids = std::vector<QString>;
    tickAt(1);
    // "loose" is gone after the first tick, though its deadline was 59 s away: time left does not
    // keep an entry that nothing holds.
    EXPECT_EQ(held(), (Ids{"seen", "again", "flight", "queued", "erased", "aged"}));
    // Moved while the old deadline of 5 s is still ahead, so the tick at 5 s must go by the new
    // value.
    s._deadlines.insert_or_assign("again", at(10));
    s._ingressInFlight.erase("flight");
    tickAt(4);
    // At 4 s the queued frame is past its 3 s and leaves the queue, but its deadline is still
    // there after this tick and goes with the next.
    EXPECT_EQ(held(), (Ids{"seen", "again", "queued", "erased", "aged"})) << "the queued one left the queue now";
    EXPECT_FALSE(s._queue.contains("queued"));
    s._seen.erase("erased");
    // Goes together with an erase made outside the tick: it tells the tick that a deadline may
    // have lost its holder.
    s._seenErased = true;
    tickAt(5);
    // "seen" reached its deadline of 5 s exactly; "erased" lost its with almost three days left.
    EXPECT_EQ(held(), (Ids{"again", "aged"}));
    tickAt(10);
    EXPECT_EQ(held(), Ids{"aged"});
    // One second past the seen window. The id leaves the seen table by age, and its three-day
    // deadline goes at the same time.
    tickAt(MeshRouter::seenWindow.count() / 1'000'000 + 1);
    EXPECT_EQ(held(), Ids{});
    EXPECT_FALSE(s._seen.contains("aged"));
}

// Adding a link announces at once, and that counts as the latest announcement, so the first tick
// does not repeat it. After that one presence goes out per interval.
TEST_F(MeshRouterSendTest, PresenceGoesOutAtTheFirstTickOnEveryLinkAndPerInterval)
{
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    EXPECT_EQ(framesOn("lan:1", a, "presence").size(), 1u) << "on addLink";
    test::run((*a).start());
    time.advance(std::chrono::seconds(1));
    ASSERT_EQ(framesOn("lan:1", a, "presence").size(), 1u) << "an announcement was already made";

    Node c{time};
    test::run((*c).start());
    test::run(hub.connect(*c, *b, QStringLiteral("lan:2")));
    EXPECT_EQ(framesOn("lan:2", c, "presence").size(), 1u);
    time.advance(std::chrono::seconds(30));
    const std::vector<Json> presences = framesOn("lan:2", c, "presence");
    // One from adding the link and one when the 30 s interval came round.
    ASSERT_EQ(presences.size(), 2u);
    const Json body = bodyOf(presences.back());
    // A presence lives for 90 s, three intervals of 30 s, so a single lost one does not make the
    // sender vanish.
    EXPECT_EQ(body["lifetimeMs"], 90'000);
    EXPECT_EQ(body["profile"]["id"], json::fromString(c.identity->id()));
    EXPECT_EQ(presences.back()["highPath"], true);
    EXPECT_TRUE(Access::state(*c)._seen.contains(json::toQString(body["id"])));

    // A router started without links announces at its first tick.
    Node d{time};
    test::run((*d).start());
    time.advance(std::chrono::seconds(1));
    // The time is recorded even though there was no link to write to.
    EXPECT_TRUE(Access::state(*d)._lastAnnouncement.has_value());
}

/*
 * Tests how a finding bridge hands out native resources (rings, feedback, point capture, the lost
 * indication, UWB ranging and its permission request) and takes them back, with a scripted engine
 * at the far end of in-process channels. A test builds a fake work, reserves a resource for it
 * through the bridge, drives the resource's calls or sends engine callbacks, then reads the
 * engine's call log, the recorded events and the flags on the work. Reservations depend on state
 * the bridge has already read, so an engine state change takes effect after a refresh. A retired
 * resource keeps its place in the bridge until its close is confirmed. Time comes from a manual
 * stopwatch that moves when a test advances it.
 */
#include "platform/finding_native_resource.h"

#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/native_finding_search.h"
#include "platform/platform_channels.h"
#include "testing/fake_finding_engine.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include "features/finding/finding_fira_parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace wendloper::platform {
namespace {

using host::ChannelMap;
using host::ChannelReply;
using host::ChannelValue;
using wendl::test::errorText;
using wendl::test::run;

// The account the bridge is built for. Tests of foreign works use 64 times 'c' instead, which has
// the same length, so a refusal there comes from the value and not from its form.
const QString ownAccount = QString(64, QLatin1Char('a'));

// A ring, feedback, point or lost work whose currency a test sets.
class TestWork final : public FindingNativeWork {
public:
    TestWork(QString token, QString peer, bool ring = true) : ring_(ring), token_(std::move(token)), peer_(std::move(peer))
    {
    }

    QString token() const override { return token_; }
    bool ringControl() const override { return ring_; }
    QString account() const override { return owner; }
    QVariantMap bindingKeys() const override
    {
        // These keys must stay equal to what bindingOf() writes, value for value: the id is "op-"
        // plus the token, the grant is 24 times 'G' and the revision is 4. If one side changes
        // alone, callbacks meant to match a resource no longer reach it.
        return {{QStringLiteral("id"), QStringLiteral("op-") + token_},
                {QStringLiteral("key"), peer_},
                {QStringLiteral("grant"), QString(24, QLatin1Char('G'))},
                {QStringLiteral("revision"), qlonglong{4}}};
    }
    std::int64_t sequence() const override { return 1; }
    // Two flags make a work stale. A test clears `live` to make it lapse from outside, while
    // `retired` is set through retire(), so a test can still tell whether the tested code retired
    // the work.
    bool current() override { return live && !retired; }
    // A fixed span that does not shrink when the stopwatch advances, so moving time in a test does
    // not make the work expire.
    std::chrono::microseconds remaining() override { return std::chrono::seconds(20); }
    void retire() override { retired = true; }
    bool bind(NativeResource resource) override
    {
        // One resource at a time may hold a work, and a work that is no longer current takes none.
        // The reservation sees false in both cases and has to give up its claim.
        if (bound || !current()) {
            return false;
        }
        bound = resource.get();
        return true;
    }
    void release(const NativeResource &resource) override
    {
        // Compares addresses so that a release by a resource that is not the holder leaves the
        // present holder in place.
        if (resource.get() == bound) {
            bound = nullptr;
        }
    }

    QString owner = ownAccount;
    bool live = true;
    bool retired = false;
    // The address of the holder, kept for comparison and never dereferenced here. It shares no
    // ownership, so a work does not keep its resource alive. A test may point it at any object to
    // make the work look taken.
    const void *bound = nullptr;

private:
    bool ring_;
    QString token_;
    QString peer_;
};

// A UWB ranging work: a seeker, or a target under the search work `parent`.
class TestUwbWork final : public FindingNativeUwbWork {
public:
    TestUwbWork(QString token, std::optional<QString> parent) : token_(std::move(token)), parent_(std::move(parent)) {}

    QString token() const override { return token_; }
    QString account() const override { return ownAccount; }
    // Empty unless a test fills `keys`. A target needs the keys of its parent search, and a test
    // that sends callbacks needs keys it can repeat in them.
    QVariantMap bindingKeys() const override { return keys; }
    std::int64_t sequence() const override { return 0; }
    bool current() override { return live && !retired; }
    std::chrono::microseconds remaining() override { return left; }
    void retire() override { retired = true; }
    bool bind(NativeResource resource) override
    {
        if (bound || !current()) {
            return false;
        }
        bound = resource.get();
        return true;
    }
    void release(const NativeResource &resource) override
    {
        if (resource.get() == bound) {
            bound = nullptr;
        }
    }
    bool canRange() override { return current() && ranges; }
    std::int64_t optionRevision() const override { return revision; }
    // The role follows from the parent: a work built with a parent token is a target, one built
    // with std::nullopt is a seeker. The two can therefore not contradict each other in a test.
    bool target() const override { return parent_.has_value(); }
    std::optional<QString> parentToken() const override { return parent_; }

    QVariantMap keys;
    // Tests shorten this to probe the lease limit. Like the span in TestWork, it does not run down
    // with the stopwatch.
    std::chrono::microseconds left = std::chrono::seconds(20);
    bool ranges = true;
    // Must equal the "uwbRevision" the bridge last read from the engine. NativeFindingUwbTest sets
    // that to 7 as well, so a default work can be reserved and one with 6 is refused.
    std::int64_t revision = 7;
    bool live = true;
    bool retired = false;
    const void *bound = nullptr;

private:
    QString token_;
    std::optional<QString> parent_;
};

QString token(int index)
{
    // Pads the number on the left to 24 characters, so token(1) is 23 times 't' and then "1", and
    // token(1000) is 20 times 't' and then "1000". Different non-negative indexes give different
    // tokens of the same length.
    return QStringLiteral("%1").arg(index, 24, 10, QLatin1Char('t'));
}

// A peer key of 64 characters built the same way: peer(1) is 63 times 'f' followed by "1".
QString peer(int index)
{
    return QStringLiteral("%1").arg(index, 64, 10, QLatin1Char('f'));
}

// What an engine callback must carry to reach the resource of `work`.
ChannelMap bindingOf(const TestWork &work, ChannelMap extra = {})
{
    ChannelMap out{{"token", work.token().toStdString()},
                   {"id", ("op-" + work.token()).toStdString()},
                   {"key", work.bindingKeys().value(QStringLiteral("key")).toString().toStdString()},
                   {"grant", std::string(24, 'G')},
                   {"revision", std::int64_t{4}}};
    // Entries in `extra` replace a default of the same name or are added beside the defaults.
    // Passing {"grant", 24 times 'H'} thus gives a binding that differs in one field, while
    // {"purpose", "lost"} extends a matching one.
    for (auto &[key, value] : extra) {
        out[key] = std::move(value);
    }
    return out;
}

// Common fixture: the engine and the channels live for the whole test, while the bridge can be
// destroyed and built again over them with makeBridge().
class NativeFindingResourceTest : public ::testing::Test {
protected:
    NativeFindingResourceTest()
    {
        // The engine's clock starts at 10 000 ms while the stopwatch starts its own count. The UWB
        // helpers rely on this offset when they compute sample times. State set here must come
        // before makeBridge(), whose initialize() is the first time the bridge asks the engine.
        engine.setClockMs(10'000);
        engine.setState("canRequestUwbPermission", true);
        engine.setState("uwbHardware", true);
        attachHostMessenger(channels, engine);
        makeBridge();
    }
    void makeBridge()
    {
        // Errors the bridge reports outside a caller's future end up in `reports` as text. Tests
        // that expect a failure to stay with its caller, or to vanish with the bridge, check that
        // this list is empty.
        bridge = std::make_unique<FindingNativeHost>(
            ownAccount, [this](std::exception_ptr error) { reports.push_back(errorText(error)); }, [] { return true; },
            *channels, true, stopwatch);
        EXPECT_TRUE(run(bridge->initialize()));
        // Drops what initialize() sent, so that call lists compared in the tests hold just the
        // calls of the resources under test.
        engine.clearCalls();
    }
    ~NativeFindingResourceTest() override
    {
        // Done in the destructor body, while `events` and `reports` still exist. Both are declared
        // after `bridge`, so member destruction would remove them first, and callbacks run while
        // the bridge ends would write to dead lists. The channel is detached after that, when
        // nothing uses it any more.
        bridge.reset();
        detachHostMessenger(*channels, engine);
    }

    NativeFindingResource::Callback note(std::string event)
    {
        // The returned callback owns a copy of the event name and appends it to `events` when run.
        // There is no wait before the append, so the order of names in the list is the order in
        // which the callbacks ran.
        return [this, event]() -> QCoro::Task<> {
            events.push_back(event);
            co_return;
        };
    }

    std::shared_ptr<NativeFindingRing> reserveRing(const std::shared_ptr<TestWork> &work)
    {
        return bridge->reserveRing(presentation, note("end"), note("revoke"), work);
    }

    // Returns one entry per matching call, so the tests use its size as a call count.
    std::vector<std::string> callsOf(const std::string &method) const
    {
        std::vector<std::string> out;
        for (const auto &call : engine.calls()) {
            if (call.method == method) {
                out.push_back(call.method);
            }
        }
        return out;
    }

    // Searches from the newest call backwards and returns the arguments inside the engine's log,
    // not a copy. Read the reference before anything else is sent or the log is cleared. If no
    // call matches, the test is marked as failed and an empty value is returned, so the caller can
    // go on.
    const ChannelValue &lastCall(const std::string &method) const
    {
        for (auto it = engine.calls().rbegin(); it != engine.calls().rend(); ++it) {
            if (it->method == method) {
                return it->arguments;
            }
        }
        static const ChannelValue none;
        ADD_FAILURE() << "no " << method;
        return none;
    }

    void waitForEvents(std::size_t count)
    {
        // Waits until at least `count` events have come. A failed ASSERT leaves this helper but
        // not the calling test, whose own checks still run.
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return events.size() >= count; }, 10000));
        // Gives surplus events the chance to arrive too. Without it, a callback run twice could
        // slip past an exact comparison made just after the first one.
        wendl::test::settle();
    }

    wendl::ManualTimeSource stopwatch;
    std::shared_ptr<InProcessPlatformChannels> channels = std::make_shared<InProcessPlatformChannels>();
    FakeFindingEngine engine;
    std::unique_ptr<FindingNativeHost> bridge;
    std::vector<QString> reports;
    std::vector<std::string> events;
    // The engine call whose arrival destroys the bridge, in the test that does.
    std::string dropOnMethod;
    FindingPresentation presentation{QStringLiteral("Ringing"), QStringLiteral("A contact rings you"),
                                     QStringLiteral("Stop"), QStringLiteral("Revoke"), false};
};

TEST_F(NativeFindingResourceTest, RingReservationsNeedARingWorkOfThisAccount)
{
    auto foreign = std::make_shared<TestWork>(token(1), peer(1));
    foreign->owner = QString(64, QLatin1Char('c'));
    auto stale = std::make_shared<TestWork>(token(2), peer(1));
    stale->live = false;
    auto search = std::make_shared<TestWork>(token(3), peer(1), false);
    // Four reasons for refusal, one per work: another account, a work no longer current, a work
    // that is not for ring control, and no work at all. All give the same error text, so a caller
    // can't tell them apart by it.
    for (const auto &work : {foreign, stale, search, std::shared_ptr<TestWork>()}) {
        wendl::test::expectError<wendl::StateError>([&] { reserveRing(work); },
                                                    "Finding native reservation unavailable");
    }
    auto ring = std::make_shared<TestWork>(token(4), peer(1));
    const auto reserved = reserveRing(ring);
    EXPECT_EQ(bridge->ring(token(4)), reserved);
    // The second work has another peer but the same token. The refusal shows that the token alone
    // identifies a reservation.
    wendl::test::expectError<wendl::StateError>([&] { reserveRing(std::make_shared<TestWork>(token(4), peer(2))); },
                                                "Finding native reservation unavailable");
    // Reserving sends nothing: the ring's own calls do.
    EXPECT_TRUE(engine.calls().empty());
}

TEST_F(NativeFindingResourceTest, RingsAreBoundedPerPeerAndInAll)
{
    std::vector<std::shared_ptr<TestWork>> works;
    // Fills peer(0) with 100 rings. The reserved rings are not kept here, so the bridge itself has
    // to hold them for the next reservation to be refused. At that point 100 rings exist in all,
    // far from the total limit, so the refusal comes from the limit per peer.
    for (int i = 0; i < 100; ++i) {
        works.push_back(std::make_shared<TestWork>(token(i), peer(0)));
        reserveRing(works.back());
    }
    wendl::test::expectError<wendl::StateError>([&] { reserveRing(std::make_shared<TestWork>(token(100), peer(0))); },
                                                "Finding native reservation unavailable");
    // i / 100 runs from 1 to 9, which gives each of nine more peers exactly 100 rings and brings
    // the total to 1000 without passing the limit per peer.
    for (int i = 100; i < 1000; ++i) {
        works.push_back(std::make_shared<TestWork>(token(i), peer(i / 100)));
        reserveRing(works.back());
    }
    // peer(99) holds no ring yet, so its refusal can only come from the limit of 1000 in all.
    wendl::test::expectError<wendl::StateError>(
        [&] { reserveRing(std::make_shared<TestWork>(token(1000), peer(99))); },
        "Finding native reservation unavailable");
}

TEST_F(NativeFindingResourceTest, ARingIsPreparedWithItsTextsThenSounded)
{
    auto work = std::make_shared<TestWork>(token(1), peer(1));
    auto ring = reserveRing(work);
    // A sound before the prepare is refused on the bridge's side: the call list checked below
    // starts with "prepareRing".
    wendl::test::expectError<wendl::StateError>([&] { run(ring->sound({}, std::chrono::minutes(2), std::chrono::seconds(1))); },
                                                "Finding native sound unavailable");
    // The second prepare finds the ring prepared and sends nothing, which is why the engine sees
    // one "prepareRing" for two requests.
    run(ring->prepare({}));
    run(ring->prepare({}));
    run(ring->sound({}, std::chrono::minutes(2), std::chrono::seconds(1)));
    EXPECT_EQ(engine.methods(), (std::vector<std::string>{"prepareRing", "soundRing"}));
    const ChannelValue &prepared = engine.calls()[0].arguments;
    EXPECT_EQ(*prepared.find("title"), ChannelValue(std::string("Ringing")));
    EXPECT_EQ(*prepared.find("revoke"), ChannelValue(std::string("Revoke")));
    EXPECT_EQ(*prepared.find("rtl"), ChannelValue(false));
    EXPECT_EQ(*prepared.find("token"), ChannelValue(token(1).toStdString()));
    EXPECT_EQ(*prepared.find("host"), ChannelValue(bridge->hostToken().toStdString()));
    // Durations travel as whole milliseconds in 64-bit integers: two minutes become 120 000 and
    // one second becomes 1 000.
    const ChannelValue &sounded = engine.calls()[1].arguments;
    EXPECT_EQ(*sounded.find("maximumMs"), ChannelValue(std::int64_t{120'000}));
    EXPECT_EQ(*sounded.find("rampMs"), ChannelValue(std::int64_t{1'000}));
}

TEST_F(NativeFindingResourceTest, ARingReplyForAnotherRingConfirmsNothing)
{
    // Each round spoils one field of an otherwise correct reply. The bridge must compare the
    // echoed fields with its own and not accept a reply for being a success.
    for (const char *key : {"token", "revision"}) {
        SCOPED_TRACE(key);
        // The first letter of the key is used as a number to get a different token per round: 't'
        // gives token(116) and 'r' gives token(114). The first ring is not closed, so reusing its
        // token would be refused.
        auto work = std::make_shared<TestWork>(token(key[0]), peer(1));
        auto ring = reserveRing(work);
        engine.script("prepareRing", [this, key](const ChannelValue &arguments) {
            ChannelValue reply = engine.confirmation("prepareRing", arguments);
            std::get<ChannelMap>(reply.storage)[key] = std::string("other");
            return ChannelReply::success(reply);
        });
        wendl::test::expectError<wendl::StateError>([&] { run(ring->prepare({})); },
                                                    "Finding native prepareRing unconfirmed");
        EXPECT_FALSE(ring->prepared());
    }
    // A ring whose check fails is retired for good and calls nothing.
    engine.clearCalls();
    // The check passed to prepare() runs before anything is sent. Its false answer does more than
    // fail this one call: the ring is retired, so a later attempt can't revive it.
    auto ring = reserveRing(std::make_shared<TestWork>(token(9), peer(1)));
    wendl::test::expectError<wendl::StateError>([&] { run(ring->prepare([] { return false; })); },
                                                "Finding native work retired");
    EXPECT_TRUE(ring->retired());
    EXPECT_TRUE(engine.calls().empty());
}

TEST_F(NativeFindingResourceTest, ARingStaysReservedUntilItsCloseIsConfirmed)
{
    auto work = std::make_shared<TestWork>(token(1), peer(1));
    auto ring = reserveRing(work);
    run(ring->prepare({}));
    // This reply succeeds but carries only a version, so it does not confirm the release. The
    // bridge must keep the ring, since the engine may still be sounding it, and the token stays
    // taken.
    engine.script("closeRing", [](const ChannelValue &) { return ChannelReply::success(ChannelMap{{"version", 1}}); });
    wendl::test::expectError<wendl::StateError>([&] { run(ring->close()); }, "Finding native ring release unconfirmed");
    EXPECT_EQ(callsOf("fenceRing").size(), 1u);
    EXPECT_EQ(*lastCall("closeRing").find("attempt"), ChannelValue(0));
    EXPECT_EQ(bridge->ring(token(1)), ring);
    wendl::test::expectError<wendl::StateError>([&] { reserveRing(std::make_shared<TestWork>(token(1), peer(1))); },
                                                "Finding native reservation unavailable");

    engine.unscript("closeRing");
    // The retry goes out with attempt 1 after the first close carried attempt 0, which lets the
    // two be told apart. The fence was confirmed the first time and is not sent again. Only now is
    // the token free for another work.
    run(ring->close());
    EXPECT_EQ(*lastCall("closeRing").find("attempt"), ChannelValue(1));
    EXPECT_EQ(callsOf("fenceRing").size(), 1u);
    EXPECT_EQ(bridge->ring(token(1)), nullptr);
    EXPECT_NE(reserveRing(std::make_shared<TestWork>(token(1), peer(1))), nullptr);

    // A ring that never reached the engine closes without a call.
    engine.clearCalls();
    // Nothing was sent for this ring, so the engine has nothing to release and the close can
    // finish on the bridge's side alone.
    auto quiet = reserveRing(std::make_shared<TestWork>(token(2), peer(1)));
    run(quiet->close());
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_EQ(bridge->ring(token(2)), nullptr);
}

TEST_F(NativeFindingResourceTest, ASoundAskedForJustBeforeTheCloseNeverGoesOut)
{
    auto ring = reserveRing(std::make_shared<TestWork>(token(1), peer(1)));
    run(ring->prepare({}));
    // The sound is asked for but has not gone out when close() is called. The close retires the
    // ring, and the pending sound has to check this again just before sending. Without that check,
    // "soundRing" could reach the engine after the close and leave a sound nobody controls.
    const wendl::Future<void> sounding = ring->sound({}, std::chrono::minutes(2), std::chrono::seconds(1));
    run(ring->close());
    ASSERT_TRUE(sounding.isReady());
    EXPECT_EQ(errorText(sounding.error()), QStringLiteral("StateError: Finding native work retired"));
    EXPECT_EQ(engine.methods(), (std::vector<std::string>{"prepareRing", "fenceRing", "closeRing"}));
}

TEST_F(NativeFindingResourceTest, RingCallbacksNeedTheRingsWholeBinding)
{
    auto work = std::make_shared<TestWork>(token(1), peer(1));
    auto ring = reserveRing(work);
    run(ring->prepare({}));
    // Three callbacks that must do nothing: one with a wrong grant, one naming another host, and
    // one with the right binding but a method the ring does not act on. The settle below gives
    // them time to arrive before the checks.
    engine.callback("revoke", bindingOf(*work, {{"grant", std::string(24, 'H')}}));
    engine.callback("revoke", bindingOf(*work, {{"host", std::string(24, 'x')}}));
    engine.callback("ringing", bindingOf(*work));
    wendl::test::settle();
    EXPECT_FALSE(ring->retired());
    EXPECT_TRUE(events.empty());

    // A revoke with the full binding ends the ring first and then reports the revocation, so "end"
    // precedes "revoke". It also sends the fence by itself, without waiting for the owner to call
    // close().
    engine.callback("revoke", bindingOf(*work));
    waitForEvents(2);
    EXPECT_TRUE(ring->retired());
    EXPECT_EQ(events, (std::vector<std::string>{"end", "revoke"}));
    EXPECT_EQ(callsOf("fenceRing").size(), 1u);

    // "ended" only ends the ring.
    events.clear();
    auto other = std::make_shared<TestWork>(token(2), peer(2));
    auto second = reserveRing(other);
    engine.callback("ended", bindingOf(*other));
    waitForEvents(1);
    EXPECT_EQ(events, std::vector<std::string>{"end"});
    EXPECT_FALSE(other->retired) << "the ring's work ends with its operation, not with the callback";
}

// Runs the same rules against three kinds of resource. Each has one place in the bridge, is
// refused for a foreign or stale work, is free again after a close, and depends on its own engine
// capability. For the lost indication the two error texts are the same, so there the text does not
// show which rule refused it.
TEST_F(NativeFindingResourceTest, SingleResourcesAreHeldOneAtATime)
{
    struct Case {
        const char *name;
        std::function<std::shared_ptr<NativeFindingResource>(std::shared_ptr<TestWork>)> reserve;
        const char *unavailable;
        const char *owned;
        const char *capability;
    };
    const std::vector<Case> cases{
        {"feedback", [this](auto work) { return bridge->reserveFeedback(note("end"), work); },
         "Finding feedback unavailable", "Finding feedback already owned", "canFeedback"},
        {"point", [this](auto work) { return bridge->reservePointCapture(note("end"), work); },
         "Local point capture unavailable", "Local point capture already owned", "canCapturePoint"},
        {"lost", [this](auto work) { return bridge->reserveLost({}, work); }, "Lost indication unavailable",
         "Lost indication unavailable", "canLost"},
    };
    int next = 0;
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        auto foreign = std::make_shared<TestWork>(token(++next), peer(1), false);
        foreign->owner = QString(64, QLatin1Char('c'));
        auto stale = std::make_shared<TestWork>(token(++next), peer(1), false);
        stale->live = false;
        for (const auto &work : {foreign, stale}) {
            wendl::test::expectError<wendl::StateError>([&] { item.reserve(work); }, item.unavailable);
        }
        // The first resource occupies the place, so the next reservation fails with the "owned"
        // text although its work is valid. Closing the first is enough for a third work to
        // succeed.
        auto first = item.reserve(std::make_shared<TestWork>(token(++next), peer(1), false));
        ASSERT_NE(first, nullptr);
        wendl::test::expectError<wendl::StateError>(
            [&] { item.reserve(std::make_shared<TestWork>(token(++next), peer(1), false)); }, item.owned);
        run(first->close());
        auto second = item.reserve(std::make_shared<TestWork>(token(++next), peer(1), false));
        ASSERT_NE(second, nullptr);
        run(second->close());

        // The place is empty here because the second resource was closed, so the refusal comes
        // from the capability. It is restored at the end of the round, with a refresh, so that the
        // next kind starts from a fully capable engine.
        engine.setState(item.capability, false);
        run(bridge->refresh());
        wendl::test::expectError<wendl::StateError>(
            [&] { item.reserve(std::make_shared<TestWork>(token(++next), peer(1), false)); }, item.unavailable);
        engine.setState(item.capability, true);
        ASSERT_TRUE(run(bridge->refresh()));
    }
    // A work that already holds another resource refuses this one.
    auto busy = std::make_shared<TestWork>(token(++next), peer(1), false);
    const int other = 0;
    // Any non-null address makes bind() return false. The reservation must then undo itself: the
    // check below finds no feedback in the bridge, so the failed try does not block the place.
    busy->bound = &other;
    wendl::test::expectError<wendl::StateError>([&] { bridge->reserveFeedback({}, busy); },
                                                "Finding feedback already owned");
    EXPECT_EQ(bridge->feedback(), nullptr);
}

TEST_F(NativeFindingResourceTest, EngineCallbacksEndTheSingleResourcesTheyName)
{
    auto feedbackWork = std::make_shared<TestWork>(token(1), peer(1), false);
    auto pointWork = std::make_shared<TestWork>(token(2), peer(1), false);
    auto session = std::make_shared<TestWork>(token(3), peer(1), false);
    auto feedback = bridge->reserveFeedback(note("feedback"), feedbackWork);
    auto point = bridge->reservePointCapture(note("point"), pointWork);
    auto lost = bridge->reserveLost({}, session);

    // Another token, or the lost indication without its purpose, reaches nothing.
    engine.callback("feedbackStop", bindingOf(*feedbackWork, {{"token", token(9).toStdString()}}));
    // The same binding without a "purpose" is ignored for the point and for the lost indication,
    // while feedback needs no such field. This callback fits the point capture in all other
    // fields, so the missing purpose is what stops it.
    engine.callback("pointEnded", bindingOf(*pointWork));
    engine.callback("lostStop", bindingOf(*session));
    wendl::test::settle();
    EXPECT_FALSE(feedback->retired());
    EXPECT_FALSE(point->retired());
    EXPECT_FALSE(lost->retired());

    engine.callback("feedbackEnded", bindingOf(*feedbackWork));
    engine.callback("pointEnded", bindingOf(*pointWork, {{"purpose", std::string("localPoint")}}));
    engine.callback("lostStop", bindingOf(*session, {{"purpose", std::string("lost")}}));
    // Three resources end but only two events come, because the lost indication takes no end
    // callback. The settle inside the wait lets its callback arrive too. The events are sorted
    // below since the order between separate resources is not part of the rule.
    waitForEvents(2);
    EXPECT_TRUE(feedback->retired());
    EXPECT_TRUE(point->retired());
    EXPECT_TRUE(lost->retired());
    EXPECT_TRUE(session->retired) << "the lost indication ends its session";
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"feedback", "point"}));
    // Retired, each stays held until its close.
    EXPECT_EQ(bridge->feedback(), feedback);
    // Retiring stops a resource from being used, but the place stays taken until the close. An
    // owner that forgets to close after an end callback keeps the next feedback from being
    // reserved.
    run(feedback->close());
    EXPECT_EQ(bridge->feedback(), nullptr);
}

TEST_F(NativeFindingResourceTest, ARefreshWithdrawsWhatTheEngineNoLongerSupports)
{
    auto ringWork = std::make_shared<TestWork>(token(1), peer(1));
    auto ring = reserveRing(ringWork);
    auto feedback = bridge->reserveFeedback(note("feedback"), std::make_shared<TestWork>(token(2), peer(1), false));
    auto point = bridge->reservePointCapture(note("point"), std::make_shared<TestWork>(token(3), peer(1), false));
    auto lost = bridge->reserveLost({}, std::make_shared<TestWork>(token(4), peer(1), false));
    auto permission = bridge->reserveUwbPermission([] { return true; });
    ASSERT_NE(permission, nullptr);

    // One capability is withdrawn at a time so that the checks show which resource depends on it.
    // Losing feedback must leave the ring and the point untouched.
    engine.setState("canFeedback", false);
    run(bridge->refresh());
    waitForEvents(1);
    EXPECT_EQ(events, std::vector<std::string>{"feedback"});
    EXPECT_TRUE(feedback->retired());
    EXPECT_FALSE(point->retired());
    EXPECT_FALSE(ring->retired());

    engine.setState("canRequestUwbPermission", false);
    engine.setState("canLost", false);
    run(bridge->refresh());
    EXPECT_TRUE(permission->retired());
    EXPECT_TRUE(lost->retired());
    EXPECT_FALSE(point->retired());

    // The ring has no capability of its own in this test: it goes when the engine is no longer
    // ready. Three events are expected in all, "feedback" from the first refresh and "end" and
    // "point" from this one. The permission request and the lost indication have no end callback
    // here.
    engine.setState("ready", false);
    engine.setState("canCapturePoint", false);
    run(bridge->refresh());
    waitForEvents(3);
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"end", "feedback", "point"}));
    EXPECT_TRUE(ring->retired());
    EXPECT_TRUE(point->retired());
    // A later refresh does not end them again.
    run(bridge->refresh());
    wendl::test::settle();
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(NativeFindingResourceTest, TheUwbPermissionRequestNeedsALiveGesture)
{
    // No gate, a gate that says no and a gate that throws all give a null result. The exception is
    // swallowed by the reservation and does not reach the caller, who therefore has to test the
    // pointer.
    EXPECT_EQ(bridge->reserveUwbPermission({}), nullptr);
    EXPECT_EQ(bridge->reserveUwbPermission([] { return false; }), nullptr);
    EXPECT_EQ(bridge->reserveUwbPermission([]() -> bool { throw std::runtime_error("gone"); }), nullptr);
    auto request = bridge->reserveUwbPermission([] { return true; });
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->binding().value(QStringLiteral("permissionToken")).toString().size(), 24);
    // A second request is refused while the first is open, even with a passing gate. After the
    // close a new one gets a fresh permission token, so a late answer to the old request can't be
    // taken for the new one.
    EXPECT_EQ(bridge->reserveUwbPermission([] { return true; }), nullptr);
    run(request->close());
    auto next = bridge->reserveUwbPermission([] { return true; });
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next->binding().value(QStringLiteral("permissionToken")),
              request->binding().value(QStringLiteral("permissionToken")));

    engine.setState("uwbHardware", false);
    run(bridge->refresh());
    // The open request has to be closed first. Otherwise the null result below could come from the
    // occupied place and would prove nothing about the missing hardware.
    run(next->close());
    EXPECT_EQ(bridge->reserveUwbPermission([] { return true; }), nullptr);
}

TEST_F(NativeFindingResourceTest, ClosingTheBridgeRetiresEveryResource)
{
    auto ring = reserveRing(std::make_shared<TestWork>(token(1), peer(1)));
    auto lost = bridge->reserveLost({}, std::make_shared<TestWork>(token(2), peer(1), false));
    bridge->close();
    waitForEvents(1);
    EXPECT_TRUE(ring->retired());
    EXPECT_TRUE(lost->retired());
    EXPECT_EQ(events, std::vector<std::string>{"end"});
}

class NativeFindingUwbTest : public NativeFindingResourceTest {
protected:
    NativeFindingUwbTest()
    {
        engine.setState("canUwb", true);
        engine.setState("uwbEnabled", true);
        engine.setState("uwbRevision", std::int64_t{7});
        // The base fixture has already built the bridge with UWB not yet switched on, so these
        // states need a refresh before canUwb() can turn true.
        EXPECT_TRUE(run(bridge->refresh()));
        EXPECT_TRUE(bridge->canUwb());
    }

    // A search indication under token(50) and a target work under it carrying its keys.
    std::shared_ptr<TestUwbWork> targetWork()
    {
        searchWork = std::make_shared<TestWork>(token(50), peer(5), false);
        // The indication is kept in a member because the target depends on it: the bridge looks up
        // the parent token and compares the keys. Tests retire or close `shown` to end the parent.
        shown = bridge->reserveSearch(presentation, {}, {}, searchWork);
        auto work = std::make_shared<TestUwbWork>(token(51), token(50));
        work->keys = searchWork->bindingKeys();
        return work;
    }

    static QByteArray offer()
    {
        // Channel 9, address 01 01, preamble 10 and a session key of 16 bytes of 02. The target
        // test looks for exactly these values in the "prepareUwb" arguments.
        return wendl::FindingFiraOffer(9, QByteArray(2, '\x01'), 10, QByteArray(16, '\x02')).encode();
    }

    std::shared_ptr<TestWork> searchWork;
    std::shared_ptr<NativeFindingSearch> shown;
    const QString body = QStringLiteral("Nearby, to the left");
};

TEST_F(NativeFindingUwbTest, ASeekerIsReservedOnlyUnderTheEnginesRevision)
{
    auto stale = std::make_shared<TestUwbWork>(token(1), std::nullopt);
    stale->live = false;
    auto older = std::make_shared<TestUwbWork>(token(2), std::nullopt);
    // One below the engine's revision 7: a work made under older options gets no operation. Stale
    // works give null here, unlike the wrong arguments further down, which throw.
    older->revision = 6;
    for (const auto &work : {stale, older}) {
        EXPECT_EQ(bridge->reserveUwb(stopwatch, std::nullopt, std::nullopt, work), nullptr);
    }
    auto seeker = std::make_shared<TestUwbWork>(token(3), std::nullopt);
    auto uwb = bridge->reserveUwb(stopwatch, std::nullopt, std::nullopt, seeker);
    ASSERT_NE(uwb, nullptr);
    EXPECT_EQ(uwb->binding().value(QStringLiteral("role")), QStringLiteral("seeker"));
    EXPECT_EQ(uwb->binding().value(QStringLiteral("optionRevision")).toLongLong(), 7);
    EXPECT_FALSE(uwb->binding().contains(QStringLiteral("parentToken")));
    // This work is valid, but there is one place for UWB and `uwb` holds it.
    EXPECT_EQ(bridge->reserveUwb(stopwatch, std::nullopt, std::nullopt,
                                 std::make_shared<TestUwbWork>(token(4), std::nullopt)),
              nullptr);
    // A seeker with offer bytes is a wrong preparation.
    run(uwb->close());
    wendl::test::expectError<wendl::ArgumentError>(
        [&] { bridge->reserveUwb(stopwatch, offer(), body, std::make_shared<TestUwbWork>(token(5), std::nullopt)); },
        "Invalid finding UWB preparation");
}

// Resources keep a reference to the bridge: asked for `current()` once the bridge was destroyed,
// one read the freed bridge. Each now answers as a closed resource does.
TEST_F(NativeFindingUwbTest, AResourceAskedAfterTheBridgeIsGoneIsNotCurrent)
{
    auto ring = reserveRing(std::make_shared<TestWork>(token(1), peer(1)));
    auto feedback = bridge->reserveFeedback({}, std::make_shared<TestWork>(token(2), peer(1), false));
    auto point = bridge->reservePointCapture({}, std::make_shared<TestWork>(token(3), peer(1), false));
    auto lost = bridge->reserveLost({}, std::make_shared<TestWork>(token(4), peer(1), false));
    auto uwb = bridge->reserveUwb(stopwatch, std::nullopt, std::nullopt,
                                  std::make_shared<TestUwbWork>(token(5), std::nullopt));
    auto permission = bridge->reserveUwbPermission([] { return true; });
    // The lambdas refer to the shared pointers above, so the resources outlive the bridge. The
    // first loop requires each to be current while the bridge lives. Without it, a resource that
    // was never current would pass the second loop for the wrong reason.
    const std::vector<std::pair<const char *, std::function<bool()>>> resources{
        {"ring", [&] { return ring->current({}); }},
        {"feedback", [&] { return feedback->current(); }},
        {"point", [&] { return point->current(); }},
        {"lost", [&] { return lost->current(); }},
        {"uwb", [&] { return uwb->current(); }},
        {"uwb permission", [&] { return permission->current(); }},
    };
    for (const auto &[name, current] : resources) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(current());
    }
    bridge.reset();
    for (const auto &[name, current] : resources) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(current());
    }
    EXPECT_FALSE(uwb->reading());
}

TEST_F(NativeFindingUwbTest, ATargetNeedsItsOfferABodyAndItsShownSearch)
{
    auto work = targetWork();
    // The body is the text shown for the target: it must exist, hold more than blanks and have at
    // most 256 characters. 257 fails here and exactly 256 is accepted below.
    const std::vector<std::pair<const char *, std::optional<QString>>> bodies{
        {"none", std::nullopt}, {"blank", QStringLiteral("  ")}, {"too long", QString(257, QLatin1Char('b'))}};
    for (const auto &[name, preciseBody] : bodies) {
        SCOPED_TRACE(name);
        // An ordinary copy the lambda can capture by reference, which the language did not allow
        // for a structured binding before C++20.
        const std::optional<QString> given = preciseBody;
        wendl::test::expectError<wendl::ArgumentError>(
            [&] { bridge->reserveUwb(stopwatch, offer(), given, work); }, "Invalid finding UWB preparation");
    }
    wendl::test::expectError<wendl::ArgumentError>(
        [&] { bridge->reserveUwb(stopwatch, std::nullopt, body, work); }, "Invalid finding UWB preparation");

    // An offer of a later version gets nothing; a malformed one is a format error.
    QByteArray later = offer();
    // Changing the second byte makes a well-formed offer of another version. The caller gets null
    // and can carry on without ranging, whereas bytes that are no offer at all raise FormatError.
    later[1] = 0x02;
    EXPECT_EQ(bridge->reserveUwb(stopwatch, later, body, work), nullptr);
    EXPECT_THROW(bridge->reserveUwb(stopwatch, QByteArray("x"), body, work), wendl::FormatError);

    // The search under the parent token must carry the work's grant.
    work->keys.insert(QStringLiteral("grant"), QString(24, QLatin1Char('H')));
    EXPECT_EQ(bridge->reserveUwb(stopwatch, offer(), body, work), nullptr);
    work->keys = searchWork->bindingKeys();

    auto uwb = bridge->reserveUwb(stopwatch, offer(), QString(256, QLatin1Char('b')), work);
    ASSERT_NE(uwb, nullptr);
    EXPECT_EQ(uwb->binding().value(QStringLiteral("role")), QStringLiteral("target"));
    EXPECT_EQ(uwb->binding().value(QStringLiteral("parentToken")), token(50));
    ASSERT_TRUE(uwb->offer().has_value());
    EXPECT_EQ(uwb->offer()->channel(), 9);
    run(uwb->close());

    // Once the search ended, its target gets nothing.
    shown->retire();
    auto next = std::make_shared<TestUwbWork>(token(52), token(50));
    next->keys = searchWork->bindingKeys();
    EXPECT_EQ(bridge->reserveUwb(stopwatch, offer(), body, next), nullptr);
}

TEST_F(NativeFindingUwbTest, ReadingsReachTheOpenOperationUntilItEnds)
{
    auto work = std::make_shared<TestUwbWork>(token(1), std::nullopt);
    work->keys = {{QStringLiteral("id"), QStringLiteral("search-id")},
                  {QStringLiteral("key"), peer(1)},
                  {QStringLiteral("grant"), QString(24, QLatin1Char('G'))},
                  {QStringLiteral("revision"), qlonglong{4}}};
    auto uwb = bridge->reserveUwb(stopwatch, std::nullopt, std::nullopt, work);
    ASSERT_NE(uwb, nullptr);
    std::vector<QVariantMap> readings;
    // Readings go straight to this handler without a prepare or a start. It shows the matching of
    // bindings by itself, apart from the later checks on leases and sample times.
    uwb->setReadingHandler([&](const QVariantMap &arguments) { readings.push_back(arguments); });
    ChannelMap binding{{"token", token(1).toStdString()}, {"id", std::string("search-id")},
                       {"key", peer(1).toStdString()},    {"grant", std::string(24, 'G')},
                       {"revision", std::int64_t{4}},     {"optionRevision", std::int64_t{7}},
                       {"role", std::string("seeker")}};
    ChannelMap reading = binding;
    reading["distanceMeters"] = 1.5;
    ChannelMap otherRole = reading;
    otherRole["role"] = std::string("target");
    // The reading for the other role is sent first and differs in that one field. If it were
    // accepted, two readings would be counted below.
    engine.callback("uwbReading", otherRole);
    engine.callback("uwbReading", reading);
    wendl::test::settle();
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_DOUBLE_EQ(readings.front().value(QStringLiteral("distanceMeters")).toDouble(), 1.5);

    engine.callback("uwbEnded", binding);
    wendl::test::settle();
    EXPECT_TRUE(uwb->retired());
    EXPECT_TRUE(work->retired);
    // The same reading that was accepted before. It is dropped now because "uwbEnded" retired the
    // operation, so a late sample can't reach an owner that has finished.
    engine.callback("uwbReading", reading);
    wendl::test::settle();
    EXPECT_EQ(readings.size(), 1u);
}

TEST_F(NativeFindingUwbTest, ANewEngineRevisionOrASwitchRetiresTheOperation)
{
    auto first = bridge->reserveUwb(stopwatch, std::nullopt, std::nullopt,
                                    std::make_shared<TestUwbWork>(token(1), std::nullopt));
    ASSERT_NE(first, nullptr);
    engine.setState("uwbRevision", std::int64_t{8});
    run(bridge->refresh());
    EXPECT_TRUE(first->retired());
    // The operation was made under revision 7 and the engine now reports 8, so it can't go on. It
    // still occupies the UWB place, and the next work, already at revision 8, can be reserved only
    // after the close.
    EXPECT_EQ(bridge->uwb(), first) << "held until its close";
    run(first->close());

    auto current = std::make_shared<TestUwbWork>(token(2), std::nullopt);
    current->revision = 8;
    auto second = bridge->reserveUwb(stopwatch, std::nullopt, std::nullopt, current);
    ASSERT_NE(second, nullptr);
    engine.fail("configureUwb", "UNAVAILABLE");
    // The check below runs before the event loop turns, so the retirement has to happen inside
    // configureUwb() itself. The engine then refuses the switch, and the operation stays retired
    // all the same.
    const wendl::Future<bool> switching = wendl::share(bridge->configureUwb(true));
    EXPECT_TRUE(second->retired()) << "retired before the engine is asked";
    EXPECT_THROW(run(switching), std::exception);
}

// The error a future failed with, empty when it completed.
template <typename T> QString failureOf(const wendl::Future<T> &future)
{
    try {
        // Waits for the future and drops its value. The result is the bare message, without the
        // type name that errorText() puts in front, so the expected texts differ between the two
        // helpers.
        run(future);
    } catch (...) {
        return wendl::exceptionMessage(std::current_exception());
    }
    return {};
}

class NativeUwbRangingTest : public NativeFindingUwbTest {
protected:
    std::shared_ptr<TestUwbWork> seekerWork()
    {
        // Uses token(1) each time. A test that calls this twice has to close the earlier operation
        // first, which the single UWB place demands anyway.
        auto work = std::make_shared<TestUwbWork>(token(1), std::nullopt);
        work->keys = {{QStringLiteral("id"), QStringLiteral("search-id")},
                      {QStringLiteral("key"), peer(1)},
                      {QStringLiteral("grant"), QString(24, QLatin1Char('G'))},
                      {QStringLiteral("revision"), qlonglong{4}}};
        return work;
    }
    std::shared_ptr<NativeFindingUwb> seeker(const std::shared_ptr<TestUwbWork> &work)
    {
        // The engine's clock runs with the stopwatch from 10 000 ms.
        engine.setClockMs(10'000 + stopwatch.elapsed().count() / 1000);
        auto uwb = bridge->reserveUwb(stopwatch, std::nullopt, std::nullopt, work);
        EXPECT_NE(uwb, nullptr);
        return uwb;
    }
    static QByteArray answer(char byte = '\x05')
    {
        return wendl::FindingFiraAnswer(QByteArray(2, byte)).encode();
    }
    // A sample taken `lag` before the engine's present time.
    std::int64_t sampleNanos(std::chrono::microseconds lag = std::chrono::milliseconds(1)) const
    {
        // Engine time in nanoseconds: the 10 s offset plus the elapsed microseconds minus the lag,
        // times 1000. After 2 s with the default lag of 1 ms this is (10 000 000 + 2 000 000 - 1
        // 000) * 1000 = 11 999 000 000. It must use the same offset as seeker(), or samples would
        // lie before or after the time the resource computes with.
        return (10'000'000 + stopwatch.elapsed().count() - lag.count()) * 1000;
    }
};

TEST_F(NativeUwbRangingTest, ASeekerPreparesItsOfferStartsOnTheAnswerAndDatesItsSamples)
{
    auto work = seekerWork();
    auto uwb = seeker(work);
    int changes = 0;
    uwb->subscribe([&] { ++changes; });
    // A seeker takes part with its own parameters: the engine's reply supplies the address and the
    // session key, and prepare() returns them encoded as the offer for the peer.
    const QByteArray parameters = run(uwb->prepare());
    const std::optional<wendl::FindingFiraOffer> offer = wendl::FindingFiraOffer::decode(parameters);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->channel(), 9);
    EXPECT_EQ(offer->preamble(), 10);
    EXPECT_EQ(offer->peerAddress(), QByteArray("\x0a\x0b"));
    EXPECT_EQ(offer->sessionKey().size(), 16);
    const ChannelValue &lease = lastCall("prepareUwb");
    // The first lease has sequence 0 and the 20 s of the work, sent as 20 000 ms. "preciseBody"
    // must be absent, because only a target carries one.
    EXPECT_EQ(*lease.find("sequence"), ChannelValue(0));
    EXPECT_EQ(*lease.find("remainingMs"), ChannelValue(20000));
    EXPECT_EQ(*lease.find("role"), ChannelValue("seeker"));
    EXPECT_EQ(lease.find("preciseBody"), nullptr);

    stopwatch.advance(std::chrono::seconds(2));
    engine.uwbReading(3.5, sampleNanos());
    wendl::test::settle();
    EXPECT_EQ(uwb->reading(), std::nullopt) << "nothing before the start";

    // The start passes on the peer's address from the answer, here 05 05. The stopwatch has not
    // moved since the ignored sample, so the next one has the same time. As a repeated time is
    // skipped, its acceptance shows that the early sample left no trace.
    run(uwb->start(answer()));
    EXPECT_EQ(*lastCall("startUwb").find("peerAddress"), ChannelValue(host::ChannelBytes{{0x05, 0x05}}));
    EXPECT_TRUE(uwb->started());
    engine.uwbReading(3.5, sampleNanos());
    wendl::test::settle();
    ASSERT_TRUE(uwb->reading());
    EXPECT_DOUBLE_EQ(uwb->reading()->meters, 3.5);
    EXPECT_GT(changes, 0);

    run(uwb->renew());
    EXPECT_EQ(*lastCall("renewUwb").find("sequence"), ChannelValue(1));
    // A sample under the older lease is ignored, one with a negative distance retires.
    stopwatch.advance(std::chrono::seconds(1));
    engine.callback("uwbReading", [&] {
        ChannelMap reading = engine.uwbBinding();
        reading.insert({{"version", 1}, {"sequence", std::int64_t{0}}, {"sampleNanos", sampleNanos()},
                        {"distanceMeters", 1.0}});
        return reading;
    }());
    wendl::test::settle();
    EXPECT_DOUBLE_EQ(uwb->reading()->meters, 3.5);
    // A negative distance is treated as a broken source rather than a sample to skip: it retires
    // the operation and the work and clears the last reading.
    engine.uwbReading(-1, sampleNanos());
    wendl::test::settle();
    EXPECT_TRUE(uwb->retired());
    EXPECT_TRUE(work->retired);
    EXPECT_EQ(uwb->reading(), std::nullopt);
    run(uwb->close());
    EXPECT_EQ(callsOf("fenceUwb").size(), 1u);
    EXPECT_EQ(callsOf("closeUwb").size(), 1u);
    EXPECT_EQ(bridge->uwb(), nullptr);
    EXPECT_EQ(work->bound, nullptr);
}

TEST_F(NativeUwbRangingTest, RepeatedOrEarlierSamplesAndStaleOnesAreTold)
{
    struct Case {
        const char *name;
        std::int64_t second; // the second sample's offset from the first, in nanoseconds
        bool retires;
    };
    // A repeated time is ignored and the first distance of 2.0 stays. A time 1 000 ns earlier
    // means that the samples run backwards, and this retires the operation.
    for (const Case &c : {Case{"repeated", 0, false}, Case{"earlier", -1000, true}}) {
        SCOPED_TRACE(c.name);
        auto uwb = seeker(seekerWork());
        run(uwb->start(answer()));
        stopwatch.advance(std::chrono::seconds(2));
        const std::int64_t first = sampleNanos();
        engine.uwbReading(2.0, first);
        wendl::test::settle();
        ASSERT_TRUE(uwb->reading());
        engine.uwbReading(1.0, first + c.second);
        wendl::test::settle();
        EXPECT_EQ(uwb->retired(), c.retires);
        if (!c.retires) {
            EXPECT_DOUBLE_EQ(uwb->reading()->meters, 2.0);
        }
        run(uwb->close());
    }
    // A sample whose age bound reaches 20 s retires the operation.
    auto uwb = seeker(seekerWork());
    run(uwb->start(answer()));
    // The two rounds above used 4 s, so this operation starts at 14 000 ms on the engine's clock.
    // 25 s later it is 39 000 ms, and a sample 20 s old dates from 19 000 ms. Advancing more than
    // 20 s keeps the sample later than the start, so its age is what retires the operation.
    stopwatch.advance(std::chrono::seconds(25));
    engine.uwbReading(2.0, sampleNanos(std::chrono::seconds(20)));
    wendl::test::settle();
    EXPECT_TRUE(uwb->retired());
    run(uwb->close());
}

TEST_F(NativeUwbRangingTest, LeasesNeedTwoMillisecondsLeft)
{
    auto work = seekerWork();
    // One millisecond is below the least lease of two. The prepare fails and retires before any
    // call, so the close has nothing to release and sends nothing either.
    work->left = std::chrono::milliseconds(1);
    auto uwb = seeker(work);
    EXPECT_EQ(failureOf(uwb->prepare()), QStringLiteral("Finding UWB lease unavailable"));
    EXPECT_TRUE(uwb->retired());
    EXPECT_TRUE(callsOf("prepareUwb").empty());
    run(uwb->close());
    EXPECT_TRUE(callsOf("closeUwb").empty()) << "nothing reached the engine";

    auto enough = seekerWork();
    // Exactly at the limit: the lease goes out with 2 ms.
    enough->left = std::chrono::milliseconds(2);
    auto next = seeker(enough);
    EXPECT_EQ(failureOf(next->prepare()), QString());
    EXPECT_EQ(*lastCall("prepareUwb").find("remainingMs"), ChannelValue(2));
    run(next->close());
}

TEST_F(NativeUwbRangingTest, RepliesThatDoNotConfirmRetireTheOperation)
{
    const auto without = [](const char *key) {
        // Builds a complete "prepareUwb" reply and then removes one field, so each case fails for
        // that field alone. The confirmation comes from a separate engine object, so the script
        // needs nothing from the fixture. A name that is no field, such as "nothing", leaves the
        // reply whole.
        return [key](const ChannelValue &arguments) {
            FakeFindingEngine plain;
            ChannelValue reply = plain.confirmation("prepareUwb", arguments);
            auto &map = std::get<ChannelMap>(reply.storage);
            map["clockAtRequestMs"] = std::int64_t{10'000};
            map["channel"] = std::int64_t{9};
            map["preamble"] = std::int64_t{10};
            map["localAddress"] = host::ChannelBytes{{1, 2}};
            map["sessionKey"] = host::ChannelBytes{std::vector<std::uint8_t>(16, 3)};
            map.erase(key);
            return ChannelReply::success(reply);
        };
    };
    struct Case {
        const char *name;
        FakeFindingEngine::Script script;
        bool target;
        QString error;
    };
    const std::vector<Case> cases{
        {"no local address", without("localAddress"), false, QStringLiteral("Finding UWB address unavailable")},
        {"no session key", without("sessionKey"), false, QStringLiteral("Finding UWB parameters unavailable")},
        {"another sequence", without("sequence"), false, QStringLiteral("Finding UWB response unconfirmed")},
        {"no engine clock", without("clockAtRequestMs"), false, QStringLiteral("Finding UWB clock unavailable")},
        {"another channel", without("nothing"), true, QStringLiteral("Finding UWB parameters changed")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine.script("prepareUwb", c.script);
        std::shared_ptr<NativeFindingUwb> uwb;
        if (c.target) {
            auto work = targetWork();
            // The offer asks for channel 9... and the engine echoes channel 9: make the offer ask 8.
            uwb = bridge->reserveUwb(
                stopwatch, wendl::FindingFiraOffer(8, QByteArray(2, '\x01'), 10, QByteArray(16, '\x02')).encode(),
                body, work);
        } else {
            uwb = seeker(seekerWork());
        }
        ASSERT_NE(uwb, nullptr);
        EXPECT_EQ(failureOf(uwb->prepare()), c.error);
        EXPECT_TRUE(uwb->retired());
        run(uwb->close());
        // Only the target case sets `shown`. It is closed after the operation that depends on it
        // and then cleared, so a later round would not close it twice.
        if (shown) {
            run(shown->close());
            shown.reset();
        }
    }
    engine.unscript("prepareUwb");

    // A start reply must name a sequence issued since the call.
    for (const std::int64_t echoed : {std::int64_t{-1}, std::int64_t{1}}) {
        engine.script("startUwb", [this, echoed](const ChannelValue &arguments) {
            ChannelValue reply = engine.confirmation("startUwb", arguments);
            std::get<ChannelMap>(reply.storage)["sequence"] = echoed;
            return ChannelReply::success(reply);
        });
        auto uwb = seeker(seekerWork());
        EXPECT_EQ(failureOf(uwb->start(answer())), QStringLiteral("Finding UWB response unconfirmed"));
        EXPECT_TRUE(uwb->retired());
        run(uwb->close());
    }
    engine.unscript("startUwb");
}

TEST_F(NativeUwbRangingTest, ATargetPreparesWithTheOfferAndAnswersWithItsAddress)
{
    auto work = targetWork();
    auto uwb = bridge->reserveUwb(stopwatch, offer(), body, work);
    ASSERT_NE(uwb, nullptr);
    // Only a seeker starts with an answer. Passing one to a target is a caller's mistake, reported
    // before the operation changes, so the same object can still prepare and start correctly
    // below.
    wendl::test::expectError<wendl::ArgumentError>([&] { run(uwb->start(answer())); }, "Invalid finding UWB answer");
    EXPECT_FALSE(uwb->retired()) << "a wrong call fails without retiring";
    // The target's prepare returns an answer and not an offer: just the address that its engine
    // assigned. The channel, preamble, key and peer address in the call come from the received
    // offer.
    const std::optional<wendl::FindingFiraAnswer> local = wendl::FindingFiraAnswer::decode(run(uwb->prepare()));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->address(), QByteArray("\x0a\x0b"));
    const ChannelValue &prepared = lastCall("prepareUwb");
    EXPECT_EQ(*prepared.find("channel"), ChannelValue(9));
    EXPECT_EQ(*prepared.find("preamble"), ChannelValue(10));
    EXPECT_EQ(*prepared.find("sessionKey"), ChannelValue(host::ChannelBytes{std::vector<std::uint8_t>(16, 2)}));
    EXPECT_EQ(*prepared.find("peerAddress"), ChannelValue(host::ChannelBytes{{1, 1}}));
    EXPECT_EQ(*prepared.find("preciseBody"), ChannelValue(body.toStdString()));
    EXPECT_EQ(*prepared.find("parentToken"), ChannelValue(token(50).toStdString()));
    run(uwb->start());
    // The target already gave the peer's address in its prepare, so the start does not repeat it.
    EXPECT_EQ(lastCall("startUwb").find("peerAddress"), nullptr);
    EXPECT_TRUE(uwb->started());
    run(uwb->close());
}

TEST_F(NativeUwbRangingTest, AStartIsSharedForItsAnswerAndAFailedReleaseIsTriedAgain)
{
    auto uwb = seeker(seekerWork());
    const wendl::Future<void> first = uwb->start(answer());
    // A second start with the same answer joins the one under way, and the engine sees a single
    // "startUwb". A start with another answer fails alone: the first still completes, so the
    // refused request did not retire the operation.
    const wendl::Future<void> again = uwb->start(answer());
    EXPECT_EQ(failureOf(uwb->start(answer('\x06'))), QStringLiteral("Finding UWB answer changed"));
    run(first);
    EXPECT_TRUE(again.isReady());
    EXPECT_EQ(callsOf("startUwb").size(), 1u);

    engine.fail("closeUwb", "UNAVAILABLE");
    // The failed release raises the attempt to 1 and leaves the operation in its place. The next
    // close sends that number, and only its confirmation empties the place.
    EXPECT_NE(failureOf(uwb->close()), QString());
    EXPECT_EQ(uwb->attempt(), 1);
    EXPECT_EQ(bridge->uwb(), uwb) << "held until the engine confirms";
    engine.unscript("closeUwb");
    run(uwb->close());
    EXPECT_EQ(*lastCall("closeUwb").find("attempt"), ChannelValue(1));
    EXPECT_EQ(bridge->uwb(), nullptr);
}

TEST_F(NativeFindingResourceTest, TheUwbPermissionRequestAsksOnceAndIsReleased)
{
    // Granted and refused answers as the engine gives them.
    for (const bool granted : {true, false}) {
        // A refusal is an ordinary result: the future completes with false and does not fail. Both
        // rounds end with a fence and a close, hence two of each below.
        engine.setUwbPermission(granted);
        auto request = bridge->reserveUwbPermission([] { return true; });
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(run(request->request()), granted);
        EXPECT_EQ(*lastCall("requestUwbPermission").find("version"), ChannelValue(1));
        run(request->close());
        EXPECT_TRUE(request->closed());
    }
    EXPECT_EQ(callsOf("requestUwbPermission").size(), 2u);
    EXPECT_EQ(callsOf("fenceUwbPermission").size(), 2u);
    EXPECT_EQ(callsOf("closeUwbPermission").size(), 2u);

    // Replies that cannot be trusted.
    const auto granting = [this](ChannelValue granted, bool echoToken) {
        return [this, granted, echoToken](const ChannelValue &arguments) {
            ChannelValue reply = engine.confirmation("requestUwbPermission", arguments);
            auto &map = std::get<ChannelMap>(reply.storage);
            map["granted"] = granted;
            if (!echoToken) {
                map.erase("permissionToken");
            }
            return ChannelReply::success(reply);
        };
    };
    for (const auto &[name, script] : std::vector<std::pair<const char *, FakeFindingEngine::Script>>{
             {"granted as text", granting(ChannelValue("true"), true)},
             {"token not echoed", granting(ChannelValue(true), false)}}) {
        SCOPED_TRACE(name);
        engine.script("requestUwbPermission", script);
        auto request = bridge->reserveUwbPermission([] { return true; });
        EXPECT_EQ(failureOf(request->request()), QStringLiteral("Finding UWB permission observation unconfirmed"));
        run(request->close());
    }

    // A gate that fails while the engine answers: false although granted.
    bool gate = true;
    engine.script("requestUwbPermission", [&](const ChannelValue &arguments) {
        // The gate closes while the request is at the engine, so it was open at the reservation
        // and is shut when the reply comes. It has to be asked again after the wait, otherwise the
        // granted reply would be returned as true.
        gate = false;
        return ChannelReply::success(granting(ChannelValue(true), true)(arguments).value);
    });
    auto lapsed = bridge->reserveUwbPermission([&] { return gate; });
    EXPECT_FALSE(run(lapsed->request()));
    engine.unscript("requestUwbPermission");
    run(lapsed->close());

    // A request never asked closes without a call; a failed release is sent again with its attempt.
    engine.clearCalls();
    auto idle = bridge->reserveUwbPermission([] { return true; });
    run(idle->close());
    EXPECT_TRUE(engine.calls().empty());
    auto failing = bridge->reserveUwbPermission([] { return true; });
    run(failing->request());
    // An empty success reply does not confirm the release, so the request stays open for a retry.
    // The second close carries attempt 1.
    engine.script("closeUwbPermission", [](const ChannelValue &) { return ChannelReply::success(ChannelMap{}); });
    EXPECT_EQ(failureOf(failing->close()), QStringLiteral("Finding UWB permission release unconfirmed"));
    engine.unscript("closeUwbPermission");
    run(failing->close());
    EXPECT_EQ(*lastCall("closeUwbPermission").find("attempt"), ChannelValue(1));
    // The failures in this test went to the callers' futures, so the bridge reported none. The
    // streamed text is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(reports.empty()) << reports.front().toStdString();
}

// A warm frame with 15 s left, as a feedback snapshot.
NativeFindingFeedback::Snapshot warmFor15s()
{
    return [] { return std::optional(NativeFeedbackFrame{wendl::FindingSignalBand::warm, std::chrono::seconds(15)}); };
}

TEST_F(NativeFindingResourceTest, FeedbackIsPreparedOnceThenUpdatedInSequence)
{
    auto work = std::make_shared<TestWork>(token(1), peer(1), false);
    auto feedback = bridge->reserveFeedback(note("end"), work);
    // The first update goes out as "prepareFeedback" and later ones as "updateFeedback". They
    // share one sequence that starts at 0.
    EXPECT_EQ(run(feedback->update(warmFor15s())), wendl::FindingSignalBand::warm);
    const ChannelValue &prepared = lastCall("prepareFeedback");
    EXPECT_EQ(*prepared.find("sequence"), ChannelValue(0));
    EXPECT_EQ(*prepared.find("band"), ChannelValue(1));
    EXPECT_EQ(*prepared.find("remainingMs"), ChannelValue(15000));
    // Computing the deadline again here gives the value that was sent, because the stopwatch has
    // not moved since the update.
    EXPECT_EQ(*prepared.find("deadlineMs"), ChannelValue(std::int64_t{bridge->deadline(std::chrono::seconds(15))}));
    EXPECT_EQ(*prepared.find("token"), ChannelValue(token(1).toStdString()));

    // Without a usable frame (under 2 ms left counts as none) only "remainingMs" 0 goes out.
    EXPECT_EQ(run(feedback->update([] {
                  return std::optional(NativeFeedbackFrame{wendl::FindingSignalBand::hot, std::chrono::microseconds(1999)});
              })),
              std::nullopt);
    const ChannelValue &updated = lastCall("updateFeedback");
    EXPECT_EQ(*updated.find("sequence"), ChannelValue(1));
    EXPECT_EQ(*updated.find("remainingMs"), ChannelValue(0));
    EXPECT_EQ(updated.find("band"), nullptr);
    EXPECT_EQ(updated.find("deadlineMs"), nullptr);
    EXPECT_EQ(callsOf("prepareFeedback").size(), 1u);
    EXPECT_EQ(engine.feedbackBands(), (std::vector<std::optional<std::int64_t>>{1, std::nullopt}));
    EXPECT_EQ(feedback->lastBand(), std::nullopt);

    // Closing also retires the work, so an update after it is refused with no further call.
    run(feedback->close());
    EXPECT_EQ(engine.methods(),
              (std::vector<std::string>{"prepareFeedback", "updateFeedback", "fenceFeedback", "closeFeedback"}));
    EXPECT_TRUE(work->retired);
    wendl::test::expectError<wendl::StateError>([&] { run(feedback->update(warmFor15s())); },
                                                "Finding feedback retired");
}

TEST_F(NativeFindingResourceTest, UpdatesAskedForWhileACallIsUnansweredMergeIntoOne)
{
    auto feedback = bridge->reserveFeedback(note("end"), std::make_shared<TestWork>(token(1), peer(1), false));
    int frames = 0;
    const auto snapshot = [&frames] {
        ++frames;
        return std::optional(NativeFeedbackFrame{frames == 1 ? wendl::FindingSignalBand::warm : wendl::FindingSignalBand::hot,
                                                 std::chrono::seconds(10)});
    };
    std::vector<wendl::Future<std::optional<wendl::FindingSignalBand>>> asked;
    // Runs while the prepare is at the engine and unanswered, so the three updates asked for here
    // find a call under way and have to wait.
    engine.script("prepareFeedback", [&](const ChannelValue &arguments) {
        for (int i = 0; i < 3; ++i) {
            asked.push_back(feedback->update(snapshot));
        }
        return ChannelReply::success(engine.confirmation("prepareFeedback", arguments));
    });
    // Frame 1 is warm and goes out with the prepare; frame 2 is hot and serves all three waiting
    // requests in one update. The first caller also gets hot, since its future completes when
    // nothing more is waiting. Two frames for four requests show that the snapshot is taken when a
    // call is sent and not when it is asked for.
    EXPECT_EQ(run(feedback->update(snapshot)), wendl::FindingSignalBand::hot);
    for (const auto &future : asked) {
        EXPECT_EQ(run(future), wendl::FindingSignalBand::hot);
    }
    EXPECT_EQ(engine.methods(), (std::vector<std::string>{"prepareFeedback", "updateFeedback"}));
    EXPECT_EQ(frames, 2);
}

TEST_F(NativeFindingResourceTest, AnUnconfirmedFeedbackUpdateRetiresAndFencesTheOutput)
{
    const std::vector<std::pair<const char *, std::function<void(ChannelMap &)>>> replies{
        {"the other acknowledgement", [](ChannelMap &reply) { reply.erase("prepared");
             reply["updated"] = true; }},
        {"another sequence", [](ChannelMap &reply) { reply["sequence"] = 1; }},
        {"no sequence", [](ChannelMap &reply) { reply.erase("sequence"); }},
        {"another key", [](ChannelMap &reply) { reply["key"] = std::string(64, 'e'); }},
    };
    int index = 0;
    for (const auto &[name, change] : replies) {
        SCOPED_TRACE(name);
        engine.clearCalls();
        // The outer loop's names are structured bindings and the script outlives neither them nor
        // the fixture by design of the loop: it holds its own copy of `change` and a reference to
        // the engine, and the next round replaces it.
        engine.script("prepareFeedback", [&engine = engine, change = change](const ChannelValue &arguments) {
            ChannelMap reply = *engine.confirmation("prepareFeedback", arguments).as<ChannelMap>();
            change(reply);
            return ChannelReply::success(reply);
        });
        auto work = std::make_shared<TestWork>(token(++index), peer(1), false);
        auto feedback = bridge->reserveFeedback(note("end"), work);
        wendl::test::expectError<wendl::StateError>([&] { run(feedback->update(warmFor15s())); },
                                                    "Finding feedback update unconfirmed");
        EXPECT_TRUE(feedback->retired());
        EXPECT_TRUE(work->retired);
        EXPECT_FALSE(feedback->prepared());
        run(feedback->close());
        // The update was not confirmed, yet the call did reach the engine, which may be giving
        // output. The fence and the close must therefore go out although prepared() is false.
        EXPECT_EQ(engine.methods(), (std::vector<std::string>{"prepareFeedback", "fenceFeedback", "closeFeedback"}));
    }
}

TEST_F(NativeFindingResourceTest, FeedbackRetiredBeforeAnyUpdateNeverReachesTheEngine)
{
    auto work = std::make_shared<TestWork>(token(1), peer(1), false);
    auto feedback = bridge->reserveFeedback(note("end"), work);
    // Nothing was sent before the retirement, so both the refused update and the close stay on
    // this side, and the feedback still counts as released.
    feedback->retire();
    wendl::test::expectError<wendl::StateError>([&] { run(feedback->update(warmFor15s())); },
                                                "Finding feedback retired");
    run(feedback->close());
    EXPECT_TRUE(feedback->released());
    EXPECT_TRUE(engine.calls().empty());

    // A work that stops being current ends the loop before it sends.
    auto stale = std::make_shared<TestWork>(token(2), peer(1), false);
    auto second = bridge->reserveFeedback(note("end"), stale);
    // Nobody retires the feedback here. The update has to ask the work itself before sending and
    // then ends as if it had been retired.
    stale->live = false;
    wendl::test::expectError<wendl::StateError>([&] { run(second->update(warmFor15s())); },
                                                "Finding feedback retired");
    EXPECT_TRUE(engine.calls().empty());
}

TEST_F(NativeFindingResourceTest, AFeedbackCallbackWithAnotherKeyIsIgnored)
{
    auto work = std::make_shared<TestWork>(token(1), peer(1), false);
    auto feedback = bridge->reserveFeedback(note("end"), work);
    run(feedback->update(warmFor15s()));
    engine.callback("feedbackEnded", bindingOf(*work, {{"key", std::string(64, 'e')}}));
    wendl::test::settle();
    EXPECT_FALSE(feedback->retired());
    engine.callback("feedbackEnded", bindingOf(*work));
    waitForEvents(1);
    EXPECT_TRUE(feedback->retired());
    // The accepted callback sends the fence by itself, with the resource's token of 24 characters,
    // before any close().
    EXPECT_EQ(lastCall("fenceFeedback").find("token")->as<std::string>()->size(), 24u);
}

// A resource keeps a reference to its bridge across its engine calls: once the bridge was destroyed
// during a wait, the call going out, the reply, a fence's failure report and a close's release each
// read the freed bridge. Each now ends as a closed resource does.
TEST_F(NativeFindingResourceTest, ABridgeDestroyedWhileAResourceWaitsIsNotReachedAfterIt)
{
    using Act = std::function<QString(const std::shared_ptr<TestWork> &)>;
    struct Case {
        const char *name;
        // The engine call whose arrival destroys the bridge; none: destroyed before the call goes out.
        std::string dropOn;
        Act act;
        // The resource's failure, and the calls that reached the engine.
        QString failure;
        std::vector<std::string> calls;
    };
    const Act update = [this](const std::shared_ptr<TestWork> &work) {
        auto feedback = bridge->reserveFeedback({}, work);
        // The update is asked for but not yet sent. With no method to drop on, the bridge is
        // destroyed right here, before the event loop can send the call, and the future must fail
        // without touching the bridge.
        const auto updating = feedback->update(warmFor15s());
        if (dropOnMethod.empty()) {
            bridge.reset();
        }
        return failureOf(updating);
    };
    const auto prepared = [this](const std::shared_ptr<TestWork> &work) {
        auto feedback = bridge->reserveFeedback({}, work);
        EXPECT_EQ(failureOf(feedback->update(warmFor15s())), QString());
        return feedback;
    };
    const std::vector<Case> cases{
        {"before the call goes out", {}, update, QStringLiteral("Finding native work retired"), {}},
        {"during the call", "prepareFeedback", update, QStringLiteral("Finding feedback update unconfirmed"),
         {"prepareFeedback"}},
        {"during a fence that fails", "fenceFeedback",
         [this, prepared](const std::shared_ptr<TestWork> &work) {
             // Two things meet here: the fence fails, and the bridge that would report the failure
             // is gone. The failure is dropped, close() completes without an error, and no
             // "closeFeedback" follows.
             engine.fail("fenceFeedback", "UNAVAILABLE");
             auto feedback = prepared(work);
             feedback->retire();
             return failureOf(feedback->close());
         },
         {}, {"prepareFeedback", "fenceFeedback"}},
        {"during the close", "closeFeedback",
         [prepared](const std::shared_ptr<TestWork> &work) {
             auto feedback = prepared(work);
             const QString failure = failureOf(feedback->close());
             EXPECT_TRUE(feedback->released());
             return failure;
         },
         {}, {"prepareFeedback", "fenceFeedback", "closeFeedback"}},
        {"during a location fix", "capturePoint",
         [this](const std::shared_ptr<TestWork> &work) {
             // The temporary pointer from the reservation lives until the end of this full
             // expression, so the resource survives the wait inside failureOf() although the
             // bridge that held it is destroyed meanwhile.
             return failureOf(bridge->reservePointCapture({}, work)->capture());
         },
         QStringLiteral("Local point transfer unconfirmed"), {"capturePoint"}},
    };
    // Destroys the bridge from within the engine call, while the resource is waiting for the
    // reply. The name is compared at each call, so one sink serves all cases.
    engine.setCallSink([this](const FakeFindingEngine::Call &call) {
        if (!dropOnMethod.empty() && call.method == dropOnMethod) {
            bridge.reset();
        }
    });
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!bridge) {
            // The name must be cleared before the new bridge initializes, so that no call it makes
            // can match and destroy it. The first round uses the bridge the fixture made.
            dropOnMethod.clear();
            makeBridge();
        }
        // Takes back the failing fence of an earlier case, which would otherwise also hit the
        // close in the cases after it.
        engine.unscript("fenceFeedback");
        engine.clearCalls();
        reports.clear();
        dropOnMethod = c.dropOn;
        auto work = std::make_shared<TestWork>(token(++index), peer(1), false);
        EXPECT_EQ(c.act(work), c.failure);
        wendl::test::settle();
        // Shows that the chosen moment was reached. If the awaited call had not arrived, the
        // bridge would still exist and the other checks would say nothing about its loss.
        EXPECT_EQ(bridge, nullptr);
        EXPECT_EQ(engine.methods(), c.calls);
        EXPECT_TRUE(reports.empty()) << reports.front().toStdString();
        EXPECT_TRUE(work->retired);
    }
}

} // namespace
} // namespace wendloper::platform

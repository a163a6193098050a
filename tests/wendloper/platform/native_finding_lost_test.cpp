/*
 * Runs the lost indication, the participation that pairs it with a presence, and the one-shot
 * location request through a FindingNativeHost, and checks the messages that reach a fake engine.
 * The fixture attaches the engine to in-process channels, puts HeldPointChannels between them and
 * the bridge, and clears the calls recorded during initialization. TestWork stands for the
 * session: its time and currency decide whether a request may go out, and it is retired when the
 * engine ends the resource. Tests script or fail single replies, then look up the recorded calls
 * by method name.
 */
#include "platform/finding_lost_participation.h"
#include "platform/finding_native_resource.h"

#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/platform_channels.h"
#include "testing/fake_finding_engine.h"
#include "testing/held_point_channels.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace wendloper::platform {
namespace {

using host::ChannelMap;
using host::ChannelReply;
using host::ChannelValue;
using wendl::test::errorText;
using wendl::test::expectError;
using wendl::test::run;

const QString ownAccount = QString(64, QLatin1Char('a'));

// A lost session or a location fix work, as the bridge sees it.
class TestWork final : public FindingNativeWork {
public:
    explicit TestWork(QString token) : token_(std::move(token)) {}

    QString token() const override { return token_; }
    QString account() const override { return ownAccount; }
    QVariantMap bindingKeys() const override { return {{QStringLiteral("id"), QStringLiteral("id-") + token_}}; }
    // Stays 0 although renewals go out as 1 and 2, so the indication counts its messages itself
    // rather than asking the work.
    std::int64_t sequence() const override { return 0; }
    bool current() override { return live && !retired; }
    // Reports the set time even after retirement, so here a lack of currency shows through
    // current() alone.
    std::chrono::microseconds remaining() override { return left; }
    void retire() override { retired = true; }
    // Takes one resource at a time and refuses when a resource is already bound or the work is no
    // longer current.
    bool bind(NativeResource resource) override
    {
        if (bound || !current()) {
            return false;
        }
        bound = resource.get();
        return true;
    }
    // Matches by address, so a release naming some other resource leaves the present binding in
    // place.
    void release(const NativeResource &resource) override
    {
        if (resource.get() == bound) {
            bound = nullptr;
        }
    }

    bool live = true;
    bool retired = false;
    std::chrono::microseconds left = std::chrono::seconds(20);
    // Used for comparison only and never dereferenced; it keeps no resource alive.
    const void *bound = nullptr;

private:
    QString token_;
};

// Different characters give different tokens of equal length, enough to tell apart the works
// within one test.
QString token(char c)
{
    return QString(24, QLatin1Char(c));
}

class NativeFindingLostTest : public ::testing::Test {
protected:
    NativeFindingLostTest()
    {
        engine.setClockMs(10'000);
        attachHostMessenger(inner, engine);
        bridge = std::make_unique<FindingNativeHost>(
            ownAccount, [this](std::exception_ptr error) { reports.push_back(errorText(error)); }, [] { return true; },
            channels, true, stopwatch);
        EXPECT_TRUE(run(bridge->initialize()));
        // Drops the calls made by initialize, so comparisons with the whole of methods() start
        // from an empty record.
        engine.clearCalls();
    }
    ~NativeFindingLostTest() override
    {
        // Reset here rather than left to member destruction: the engine is still attached, and the
        // reports vector, declared after the bridge and so destroyed before it, is still alive for
        // the error callback.
        bridge.reset();
        detachHostMessenger(*inner, engine);
    }

    std::size_t count(const std::string &method) const
    {
        const auto methods = engine.methods();
        return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
    }
    // Searches from the newest call back. The result refers to the engine's own record, so read it
    // before that record is cleared or grows. If nothing matches, the test is marked failed and a
    // static empty value keeps the returned reference valid.
    const ChannelValue &last(const std::string &method) const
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
    // A reply to `method` with one entry changed.
    void scriptEntry(const std::string &method, const std::string &key, ChannelValue value)
    {
        // Starts from the engine's full confirmation of the actual arguments, so the changed entry
        // is the one thing that can make the reply unacceptable. The captures are copies because
        // the script outlives this call and stays until it is replaced or unscripted.
        engine.script(method, [this, method, key, value](const ChannelValue &arguments) {
            ChannelValue reply = engine.confirmation(method, arguments);
            std::get<ChannelMap>(reply.storage)[key] = value;
            return ChannelReply::success(reply);
        });
    }

    std::shared_ptr<NativeFindingLost> reserveLost(const std::shared_ptr<TestWork> &session)
    {
        return bridge->reserveLost(presentation, session);
    }
    std::shared_ptr<NativeFindingPointCapture> reservePoint(const std::shared_ptr<TestWork> &work)
    {
        return bridge->reservePointCapture(
            [this]() -> QCoro::Task<> {
                // A QCoro task starts running when it is called, so the count rises at the call
                // itself.
                ++stops;
                co_return;
            },
            work);
    }

    wendl::ManualTimeSource stopwatch;
    std::shared_ptr<InProcessPlatformChannels> inner = std::make_shared<InProcessPlatformChannels>();
    // Must follow inner, since members are initialized in declaration order and this one is built
    // from it.
    HeldPointChannels channels{inner};
    FakeFindingEngine engine;
    std::unique_ptr<FindingNativeHost> bridge;
    std::vector<QString> reports;
    int stops = 0;
    FindingLostPresentation presentation{QStringLiteral("I am lost"), QStringLiteral("Your contacts can find you"),
                                         QStringLiteral("Stop"), true};
};

// The message number starts at 0 with the prepare and rises by one with each renewal, and the
// engine must echo it. Two prepares share one message.
TEST_F(NativeFindingLostTest, TheIndicationIsPreparedOnceThenRenewedInSequence)
{
    auto session = std::make_shared<TestWork>(token('s'));
    auto lost = reserveLost(session);
    const wendl::Future<void> first = lost->prepare();
    // Requested before the first is awaited, so it has to join a preparation already begun.
    const wendl::Future<void> second = lost->prepare();
    run(first);
    run(second);
    // The bridge refreshes before the prepare.
    EXPECT_EQ(engine.methods(), (std::vector<std::string>{"state", "prepareLost"}));
    const ChannelValue &prepared = last("prepareLost");
    EXPECT_EQ(*prepared.find("sequence"), ChannelValue(0));
    // The work's 20 seconds are sent as whole milliseconds.
    EXPECT_EQ(*prepared.find("remainingMs"), ChannelValue(20'000));
    EXPECT_EQ(*prepared.find("purpose"), ChannelValue("lost"));
    // This entry comes from TestWork::bindingKeys, whose pairs travel in the message beside the
    // token.
    EXPECT_EQ(*prepared.find("id"), ChannelValue(("id-" + token('s')).toStdString()));
    EXPECT_EQ(*prepared.find("token"), ChannelValue(token('s').toStdString()));
    EXPECT_EQ(*prepared.find("title"), ChannelValue("I am lost"));
    EXPECT_EQ(*prepared.find("body"), ChannelValue("Your contacts can find you"));
    EXPECT_EQ(*prepared.find("stop"), ChannelValue("Stop"));
    EXPECT_EQ(*prepared.find("rtl"), ChannelValue(true));
    EXPECT_TRUE(engine.lostShown());

    run(lost->renew());
    EXPECT_EQ(*last("renewLost").find("sequence"), ChannelValue(1));
    // find gives nullptr for an absent key: a renewal does not repeat the title.
    EXPECT_EQ(last("renewLost").find("title"), nullptr);
    // A reply echoing another sequence confirms nothing.
    scriptEntry("renewLost", "sequence", 1);
    // This renewal is sent as 2 and gets 1 back, which is enough to reject it.
    expectError<wendl::StateError>([&] { run(lost->renew()); }, "Lost indication renewLost unconfirmed");
    EXPECT_EQ(*last("renewLost").find("sequence"), ChannelValue(2));
}

TEST_F(NativeFindingLostTest, LeaseCallsNeedACurrentSessionWithTimeLeft)
{
    auto session = std::make_shared<TestWork>(token('s'));
    // This is 1 whole millisecond when cut down, still too little for the indication, so the
    // prepare fails before anything is sent.
    session->left = std::chrono::microseconds(1'999);
    auto lost = reserveLost(session);
    expectError<wendl::StateError>([&] { run(lost->prepare()); }, "Lost indication retired");
    EXPECT_EQ(count("prepareLost"), 0u);
    // Its failure is kept.
    session->left = std::chrono::seconds(20);
    expectError<wendl::StateError>([&] { run(lost->prepare()); }, "Lost indication retired");
    // Makes current() false, so the renewal is refused although 20 seconds remain.
    session->retired = true;
    expectError<wendl::StateError>([&] { run(lost->renew()); }, "Lost indication retired");

    // A prepare whose reply lacks the sequence is unconfirmed.
    run(lost->close());
    auto next = reserveLost(std::make_shared<TestWork>(token('t')));
    // The key stays in the reply with a null value, which does not equal the 0 that was sent.
    scriptEntry("prepareLost", "sequence", nullptr);
    expectError<wendl::StateError>([&] { run(next->prepare()); }, "Lost indication prepareLost unconfirmed");
}

TEST_F(NativeFindingLostTest, TheEngineStopsTheIndicationOnlyWithItsWholeBinding)
{
    auto session = std::make_shared<TestWork>(token('s'));
    auto lost = reserveLost(session);
    run(lost->prepare());
    // Copies the true binding and changes one entry, so the callback fails on the token while the
    // rest still matches.
    ChannelMap wrong = engine.lostBinding();
    wrong["token"] = token('x').toStdString();
    engine.callbackRaw("lostStop", wrong);
    // Gives the callback time to be handled; without it the next check could pass merely because
    // nothing had run yet.
    wendl::test::settle();
    EXPECT_FALSE(lost->retired());

    engine.stopLost();
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return lost->retired(); }, 10'000));
    EXPECT_TRUE(session->retired) << "the stop ends the session";
    // The fence follows the retirement, so let it arrive before counting.
    wendl::test::settle();
    EXPECT_EQ(count("fenceLost"), 1u);
    // The engine's stop has already retired and fenced the indication, so this call must add no
    // second fence, and neither must the close.
    lost->retire();
    run(lost->close());
    EXPECT_EQ(count("fenceLost"), 1u);
    EXPECT_EQ(count("closeLost"), 1u);
    EXPECT_EQ(bridge->lost(), nullptr);
    EXPECT_FALSE(engine.lostShown());

    // One that never reached the engine is released without a message.
    engine.clearCalls();
    auto quiet = reserveLost(std::make_shared<TestWork>(token('q')));
    quiet->retire();
    quiet->retire();
    run(quiet->close());
    EXPECT_TRUE(engine.calls().empty());
}

// Each close carries the number of its try: 0 meets a channel error, 1 gets a reply that does not
// confirm, and 2 succeeds. Until then the bridge goes on holding the indication, which is what
// makes the retry possible.
TEST_F(NativeFindingLostTest, AFailedReleaseIsRetriedWithItsAttempt)
{
    auto lost = reserveLost(std::make_shared<TestWork>(token('s')));
    run(lost->prepare());
    engine.fail("closeLost", "UNAVAILABLE");
    // A call that fails in the channel reaches the caller as it is; a reply that arrives without
    // confirming becomes a StateError, as below.
    EXPECT_THROW(run(lost->close()), PlatformChannelError);
    EXPECT_EQ(*last("closeLost").find("attempt"), ChannelValue(0));
    EXPECT_EQ(bridge->lost(), lost);
    // Takes the place of the failure scripted above, so the second try is answered, but with
    // closed set to false.
    scriptEntry("closeLost", "closed", false);
    expectError<wendl::StateError>([&] { run(lost->close()); }, "Lost indication release unconfirmed");
    engine.unscript("closeLost");
    run(lost->close());
    EXPECT_EQ(*last("closeLost").find("attempt"), ChannelValue(2));
    EXPECT_TRUE(lost->released());
}

TEST_F(NativeFindingLostTest, TheParticipationHoldsThePresenceWhileTheIndicationShows)
{
    struct Case {
        const char *name;
        // Yields a presence made of two callbacks: one tells whether it still holds, the other
        // closes it.
        std::function<FindingLostPresence()> opener;
        // Null where the prepare is expected to succeed.
        const char *failure;
    };
    int opened = 0;
    int closed = 0;
    // Captured by reference, so the test can take the presence away while the participation is
    // running.
    bool holds = true;
    const std::vector<Case> cases{
        {"open", [&] { return FindingLostPresence{[&] { return holds; }, [&] { ++closed; }}; }, nullptr},
        {"refused",
         [&]() -> FindingLostPresence {
             // Throwing here means no presence ever exists, so there is none to close later.
             throw wendl::StateError(QStringLiteral("Finding presence unavailable"));
         },
         "Finding presence unavailable"},
        {"stale", [&] { return FindingLostPresence{[] { return false; }, [&] { ++closed; }}; },
         "Lost presence unavailable"},
    };
    char next = 'a';
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        closed = 0;
        // The wrapping lambda counts the openings and then hands over to the opener of the case.
        auto participation = std::make_shared<FindingLostParticipation>(
            reserveLost(std::make_shared<TestWork>(token(next++))), [&, opener = item.opener] {
                ++opened;
                return opener();
            });
        if (item.failure) {
            expectError<wendl::StateError>([&] { run(participation->prepare()); }, item.failure);
            EXPECT_FALSE(participation->current());
        } else {
            run(participation->prepare());
            EXPECT_TRUE(participation->current());
            run(participation->renew());
            EXPECT_EQ(*last("renewLost").find("sequence"), ChannelValue(1));
            // Losing the presence alone ends the participation, though neither the indication nor
            // its work was touched.
            holds = false;
            EXPECT_FALSE(participation->current());
            expectError<wendl::StateError>([&] { run(participation->renew()); }, "Lost participation retired");
        }
        run(participation->close());
        EXPECT_TRUE(participation->closed());
        // The refused case expects 0 closes. The open and the stale case expect 1: a presence that
        // was opened must be closed even if it no longer held when checked.
        EXPECT_EQ(closed, item.failure && std::string(item.failure) != "Lost presence unavailable" ? 0 : 1);
        expectError<wendl::StateError>([&] { run(participation->renew()); }, "Lost participation retired");
    }
    EXPECT_EQ(opened, 3);

    // A participation retired before its prepare opens nothing.
    auto late = std::make_shared<FindingLostParticipation>(reserveLost(std::make_shared<TestWork>(token('z'))),
                                                           [&] { return cases[0].opener(); });
    late->retire();
    expectError<wendl::StateError>([&] { run(late->prepare()); }, "Lost participation retired");
    EXPECT_EQ(opened, 3);
    run(late->close());
    // A close the engine does not confirm leaves the indication owned.
    scriptEntry("closeLost", "closed", false);
    auto owned = std::make_shared<FindingLostParticipation>(reserveLost(std::make_shared<TestWork>(token('y'))),
                                                            cases[0].opener);
    // The first case left this false; the presence must hold again for the prepare to pass.
    holds = true;
    run(owned->prepare());
    expectError<wendl::StateError>([&] { run(owned->close()); }, "Lost indication release unconfirmed");
    EXPECT_FALSE(owned->closed());
}

TEST_F(NativeFindingLostTest, AFixClosesTheRequestOnTheEnginesSide)
{
    // Degrees are scaled by ten million, so 485'000'000 is 48.5 degrees of latitude. No age is
    // given, which is why fixAgeSeconds is empty below.
    engine.setFix(ChannelMap{{"latitudeE7", std::int64_t{485'000'000}}, {"longitudeE7", std::int64_t{23'000'000}},
                             {"accuracyMeters", 12}});
    auto work = std::make_shared<TestWork>(token('p'));
    auto point = reservePoint(work);
    const wendl::SharedLocation fix = run(point->capture());
    EXPECT_EQ(fix.latitudeE7(), 485'000'000);
    EXPECT_EQ(fix.accuracyMeters(), 12);
    EXPECT_FALSE(fix.fixAgeSeconds());
    const ChannelValue &sent = last("capturePoint");
    EXPECT_EQ(*sent.find("sequence"), ChannelValue(0));
    EXPECT_EQ(*sent.find("purpose"), ChannelValue("localPoint"));
    EXPECT_EQ(*sent.find("remainingMs"), ChannelValue(20'000));
    // The delivered fix alone releases the request and empties the bridge's slot, before close is
    // called.
    EXPECT_TRUE(point->released());
    EXPECT_EQ(bridge->pointCapture(), nullptr);
    // Nothing follows a fix: no renewal, no fence, no close.
    run(point->renew());
    run(point->close());
    // No state refresh comes first, unlike the preparation of a lost indication.
    EXPECT_EQ(engine.methods(), std::vector<std::string>{"capturePoint"});
}

// A reply that leaves open whether the engine ended this request must be followed by a fence and a
// close. A reply that confirms the end but brings no usable fix needs neither, as nothing remains
// on the engine's side.
TEST_F(NativeFindingLostTest, RepliesThatDoNotDeliverAFix)
{
    struct Case {
        const char *name;
        const char *key;
        ChannelValue value;
        const char *error;
        bool fenced;
    };
    // The latitude case lies one unit past 90 degrees, which is 900'000'000 in this scale.
    const std::vector<Case> cases{
        {"still open", "closed", false, "Local point transfer unconfirmed", true},
        {"other request", "requestSequence", 1, "Local point transfer unconfirmed", true},
        {"latitude out of range",
         "fix",
         ChannelMap{{"latitudeE7", std::int64_t{900'000'001}}, {"longitudeE7", std::int64_t{0}}},
         "Local point transfer retired", false},
        {"no fix", "fix", nullptr, "Local point transfer retired", false},
    };
    char next = 'a';
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        engine.clearCalls();
        // Replaces the script of the previous case, since both answer the same method.
        scriptEntry("capturePoint", item.key, item.value);
        auto point = reservePoint(std::make_shared<TestWork>(token(next++)));
        expectError<wendl::StateError>([&] { run(point->capture()); }, item.error);
        // The failed capture retires the request by itself; the test has not called retire or
        // close yet.
        EXPECT_TRUE(point->retired());
        run(point->close());
        EXPECT_EQ(count("fencePoint"), item.fenced ? 1u : 0u);
        EXPECT_EQ(count("closePoint"), item.fenced ? 1u : 0u);
        EXPECT_EQ(bridge->pointCapture(), nullptr);
    }
}

TEST_F(NativeFindingLostTest, AnOutstandingRequestIsRenewedFencedAndReleased)
{
    channels.holding = true;
    engine.setFix(ChannelMap{{"latitudeE7", std::int64_t{1}}, {"longitudeE7", std::int64_t{2}}});
    auto work = std::make_shared<TestWork>(token('p'));
    auto point = reservePoint(work);
    // With no capture sent there is nothing to extend. The refusal uses up no number: the capture
    // is 0 and the two renewals below are 1 and 2.
    expectError<wendl::StateError>([&] { run(point->renew()); }, "Local point renewal unavailable");
    const wendl::Future<wendl::SharedLocation> capture = point->capture();
    // The request has to be outstanding at the channel before a renewal makes sense.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return channels.held() == 1; }, 10'000));
    run(point->renew());
    // The remaining time is read anew for every renewal, so the next message carries 15'000.
    work->left = std::chrono::seconds(15);
    run(point->renew());
    EXPECT_EQ(*last("renewPoint").find("sequence"), ChannelValue(2));
    EXPECT_EQ(*last("renewPoint").find("remainingMs"), ChannelValue(15'000));
    // The third renewal gets 7 back, which is not the number it sent.
    scriptEntry("renewPoint", "sequence", 7);
    expectError<wendl::StateError>([&] { run(point->renew()); }, "Local point renewal unconfirmed");
    engine.unscript("renewPoint");

    // The engine ends the request: fenced once, the owner told, released after the close.
    engine.endPoint();
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return stops == 1; }, 10'000));
    EXPECT_TRUE(point->retired());
    EXPECT_TRUE(work->retired);
    // The held capture must end with an error once the engine ends the request, instead of waiting
    // for ever.
    expectError<wendl::StateError>([&] { run(capture); }, "Local point transfer unconfirmed");
    engine.fail("closePoint", "UNAVAILABLE");
    EXPECT_THROW(run(point->close()), PlatformChannelError);
    engine.unscript("closePoint");
    run(point->close());
    // The failed close was try 0, so the successful one carries 1.
    EXPECT_EQ(*last("closePoint").find("attempt"), ChannelValue(1));
    EXPECT_EQ(count("fencePoint"), 1u);
    EXPECT_EQ(bridge->pointCapture(), nullptr);
    // Nothing was sent after the close.
    EXPECT_EQ(engine.methods().back(), "closePoint");
}

} // namespace
} // namespace wendloper::platform

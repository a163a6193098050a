/*
 * Runs point acquisitions against a fake engine, a held message channel and a clock moved by hand,
 * so waiting, renewal and closing happen without real time. The fixture connects an acquisition to
 * the native host through callbacks: gates, refresh, reservation, reporter and close notice. A
 * request travels from the acquisition through the host's reservation to the engine, and the tests
 * read the method names the engine received to see how far it got. The last tests drive the
 * capture work and the message navigation directly, without an engine.
 */
#include "service/finding/finding_point_acquisition.h"
#include "service/finding/finding_point_navigation.h"

#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"
#include "platform/platform_channels.h"
#include "service/safety/location_source.h"
#include "testing/fake_finding_engine.h"
#include "testing/fake_location_source.h"
#include "testing/held_point_channels.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace wendloper {
namespace {

using host::ChannelMap;
using host::ChannelValue;
using wendl::test::errorText;
using wendl::test::expectError;
using wendl::test::run;

const QString ownAccount = QString(64, QLatin1Char('a'));

class FindingPointAcquisitionTest : public ::testing::Test {
protected:
    // The messenger has to be attached before the host is built and initialized, because
    // initialization already talks to the engine. Those calls are then cleared, so a test's call
    // list starts empty and can be compared exactly.
    FindingPointAcquisitionTest()
    {
        engine.setClockMs(50'000);
        engine.setFix(ChannelMap{{"latitudeE7", std::int64_t{485'000'000}}, {"longitudeE7", std::int64_t{23'000'000}},
                                 {"fixAgeSeconds", 1}});
        platform::attachHostMessenger(inner, engine);
        bridge = std::make_unique<platform::FindingNativeHost>(
            ownAccount, [this](std::exception_ptr error) { reports.push_back(errorText(error)); }, [] { return true; },
            channels, true, time);
        EXPECT_TRUE(run(bridge->initialize()));
        engine.clearCalls();
        positions.allowed = true;
    }
    // The host goes first, while the messenger it speaks through is still attached. A test may
    // have reset it already, and the second reset then does nothing.
    ~FindingPointAcquisitionTest() override
    {
        bridge.reset();
        platform::detachHostMessenger(*inner, engine);
    }

    // Without an argument the acquisition uses the fixture's own source, which the constructor
    // authorised. The callbacks capture the fixture by pointer, so an acquisition must not call
    // them after its test has ended.
    std::shared_ptr<FindingPointAcquisition> open(AuthorizedLocationSource *source = nullptr)
    {
        FindingPointAcquisitionInputs inputs;
        inputs.account = ownAccount;
        inputs.time = &time;
        // The gate reads the flag at each call, so a test can take the owner away while a request
        // is under way.
        inputs.ownerGate = [this] { return owner; };
        inputs.captureGate = [this] { return bridge->canCapturePoint(); };
        inputs.nativeRefresh = [this] { return bridge->refresh(); };
        // The two sides take their arguments in opposite order: the acquisition passes work and
        // then stop, the host expects stop and then work.
        inputs.reserve = [this](std::shared_ptr<FindingPointCaptureWork> work, std::function<QCoro::Task<>()> stop) {
            return bridge->reservePointCapture(std::move(stop), std::move(work));
        };
        inputs.positions = source ? source : &positions;
        inputs.reporter = [this](std::exception_ptr error) { reports.push_back(errorText(error)); };
        inputs.onClosed = [this] { ++closedCount; };
        return FindingPointAcquisition::open(std::move(inputs));
    }

    // The state queries are left out, so the expected lists hold just the point commands and do
    // not depend on how often the state is read.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> out;
        for (const std::string &method : engine.methods()) {
            if (method != "state") {
                out.push_back(method);
            }
        }
        return out;
    }

    // Moves the clock second by second, with the real work of each step done first.
    void advance(int seconds)
    {
        // Settling before each step lets pending work arm its next timer against the current
        // second. One jump of the whole span could pass a timer that had not been set yet. The
        // settle after the loop runs what the last second made due.
        for (int i = 0; i < seconds; ++i) {
            wendl::test::settle();
            time.advance(std::chrono::seconds(1));
        }
        wendl::test::settle();
    }

    wendl::ManualTimeSource time;
    std::shared_ptr<platform::InProcessPlatformChannels> inner =
        std::make_shared<platform::InProcessPlatformChannels>();
    // Wraps the in-process channels, so that with holding set a request stays unanswered until
    // release is called.
    HeldPointChannels channels{inner};
    FakeFindingEngine engine;
    std::unique_ptr<platform::FindingNativeHost> bridge;
    FakeLocationSource positions;
    std::vector<QString> reports;
    bool owner = true;
    int closedCount = 0;
};

TEST_F(FindingPointAcquisitionTest, AFixFromTheEngineReachesTheOwner)
{
    auto acquisition = open();
    const std::optional<wendl::SharedLocation> fix = run(acquisition->running());
    ASSERT_TRUE(fix);
    EXPECT_EQ(fix->latitudeE7(), 485'000'000);
    EXPECT_EQ(fix->fixAgeSeconds(), 1);
    EXPECT_EQ(sent(), std::vector<std::string>{"capturePoint"});
    EXPECT_TRUE(acquisition->closed());
    EXPECT_EQ(closedCount, 1);
    // A delivered fix also frees the host's single capture slot, without the owner having to close
    // anything.
    EXPECT_EQ(bridge->pointCapture(), nullptr);
    // Closing after the acquisition has closed itself is allowed and does not send the close
    // notice a second time.
    run(acquisition->close());
    EXPECT_EQ(closedCount, 1);
}

TEST_F(FindingPointAcquisitionTest, WithoutAuthorisationNothingIsReservedOrSent)
{
    DeviceLocationSource desktop;
    // Unlike the fixture's own source, this one is left as constructed, with no authorisation set.
    FakeLocationSource refusing;
    for (AuthorizedLocationSource *source : {static_cast<AuthorizedLocationSource *>(&desktop),
                                             static_cast<AuthorizedLocationSource *>(&refusing)}) {
        auto acquisition = open(source);
        EXPECT_EQ(run(acquisition->running()), std::nullopt);
        // No native request exists, so the refusal comes before the reservation. The run ends with
        // an empty result, not an error.
        EXPECT_EQ(acquisition->native(), nullptr);
        run(acquisition->close());
        EXPECT_TRUE(acquisition->closed());
    }
    EXPECT_TRUE(engine.calls().empty());
    // One close notice for each of the two sources, although neither acquisition reached the
    // engine.
    EXPECT_EQ(closedCount, 2);
}

TEST_F(FindingPointAcquisitionTest, ALongWaitIsRenewedWithinTheWindowUntilTheFix)
{
    channels.holding = true;
    auto acquisition = open();
    // Waits until the capture request really sits in the channel. Moving the clock earlier would
    // time a request that had not been sent.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return channels.held() == 1; }, 10'000));
    // 35 seconds is longer than the 20-second window checked below, so a request that was not
    // renewed could not last until the fix. Three renewals are expected in that span.
    advance(35);
    EXPECT_EQ(sent(), (std::vector<std::string>{"capturePoint", "renewPoint", "renewPoint", "renewPoint"}));
    // The capture and its renewals share one counter: capturePoint carries 0 and the three
    // renewals 1, 2 and 3.
    std::int64_t sequence = 0;
    for (const auto &call : engine.calls()) {
        if (call.method == "capturePoint" || call.method == "renewPoint") {
            const std::int64_t *left = call.arguments.find("remainingMs")->as<std::int64_t>();
            // A missing or differently typed value gives a null pointer, so the test has to stop
            // here before reading through it.
            ASSERT_NE(left, nullptr);
            EXPECT_LE(*left, 20'000);
            EXPECT_GE(*left, 2);
            // The increment inside the macro is sound because googletest evaluates each argument
            // exactly once.
            EXPECT_EQ(*call.arguments.find("sequence"), ChannelValue(sequence++));
        }
    }
    EXPECT_FALSE(acquisition->running().isReady());
    channels.release();
    const std::optional<wendl::SharedLocation> fix = run(acquisition->running());
    ASSERT_TRUE(fix);
    EXPECT_EQ(fix->longitudeE7(), 23'000'000);
    // The streamed message is evaluated only when the check fails, so front is not called on an
    // empty list.
    EXPECT_TRUE(reports.empty()) << reports.front().toStdString();
}

TEST_F(FindingPointAcquisitionTest, AnOwnerGoneWhileTheFixIsAwaitedGetsNone)
{
    channels.holding = true;
    auto acquisition = open();
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return channels.held() == 1; }, 10'000));
    owner = false;
    // The next renewal sees the owner gone: the request is fenced, no renewal goes out.
    advance(10);
    // The run ends although the engine's answer is still held, so losing the owner does not have
    // to wait for the fix.
    EXPECT_EQ(run(acquisition->running()), std::nullopt);
    EXPECT_EQ(sent(), (std::vector<std::string>{"capturePoint", "fencePoint", "closePoint"}));

    // An owner gone between the fix and its delivery gets none either.
    owner = true;
    engine.clearCalls();
    auto next = open();
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return channels.held() == 1; }, 10'000));
    // The flag drops before the answer is released, so the fix arrives at an acquisition whose
    // owner gate already refuses.
    owner = false;
    channels.release();
    EXPECT_EQ(run(next->running()), std::nullopt);
    EXPECT_TRUE(next->retired());
}

TEST_F(FindingPointAcquisitionTest, CloseIsSharedAndAFailedCleanUpIsRetried)
{
    channels.holding = true;
    auto acquisition = open();
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return channels.held() == 1; }, 10'000));
    // The scripted failure stays in force until unscript, so each closePoint up to then fails.
    engine.fail("closePoint", "UNAVAILABLE");
    // Both closes are asked for before the event loop runs again, so the second caller meets a
    // close still in progress and must share it.
    const wendl::Future<void> first = acquisition->close();
    const wendl::Future<void> second = acquisition->close();
    EXPECT_THROW(run(first), platform::PlatformChannelError);
    // Running the first future alone has settled the second too, and with the same failure.
    EXPECT_TRUE(second.isReady() && second.hasError()) << "one close for both callers";
    EXPECT_FALSE(acquisition->closed());
    // A failed close leaves the request in the host's slot. Dropping it there would let a second
    // request start while the engine may still hold the first.
    EXPECT_EQ(bridge->pointCapture(), acquisition->native());
    // Another acquisition cannot take the fix while this one holds it.
    auto blocked = open();
    // The refused reservation reaches its caller as an empty result, and the reason goes to the
    // reporter.
    EXPECT_EQ(run(blocked->running()), std::nullopt);
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                            [](const QString &text) { return text.contains("Local point capture already owned"); }));
    run(blocked->close());

    engine.unscript("closePoint");
    run(acquisition->close());
    EXPECT_TRUE(acquisition->closed());
    EXPECT_EQ(bridge->pointCapture(), nullptr);
    // One notice from the blocked acquisition and one from the retried close; the failed attempt
    // gave none.
    EXPECT_EQ(closedCount, 2);
}

// The native request holds the work it plays: a work that held the request back kept both alive
// once the acquisition and the bridge dropped a request whose release the engine never confirmed.
TEST_F(FindingPointAcquisitionTest, ARequestWhoseReleaseIsNeverConfirmedGoesWithItsAcquisitionAndBridge)
{
    channels.holding = true;
    auto acquisition = open();
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return channels.held() == 1; }, 10'000));
    // Weak pointers watch both objects without keeping them alive, so they can show whether the
    // two hold each other in a cycle.
    const std::weak_ptr<platform::NativeFindingPointCapture> native = acquisition->native();
    const std::weak_ptr<FindingPointCaptureWork> work = acquisition->work();
    ASSERT_FALSE(native.expired());
    ASSERT_FALSE(work.expired());
    engine.fail("closePoint", "UNAVAILABLE");
    EXPECT_THROW(run(acquisition->close()), platform::PlatformChannelError);
    EXPECT_EQ(run(acquisition->running()), std::nullopt);
    // The lock makes a temporary that is gone after this statement. A named copy would keep the
    // request alive and spoil the check below.
    EXPECT_EQ(bridge->pointCapture(), native.lock());
    // The acquisition and the host are the two owners that have to let go. Settling afterwards
    // lets coroutines that are still suspended finish and drop their references.
    acquisition.reset();
    bridge.reset();
    wendl::test::settle();
    EXPECT_TRUE(native.expired());
    EXPECT_TRUE(work.expired());
}

TEST_F(FindingPointAcquisitionTest, TheWorkHoldsOnlyWithinItsWindow)
{
    expectError<wendl::ArgumentError>([] { FindingPointCaptureWork([] { return true; }, QStringLiteral("A"), {}); },
                                      "Invalid local point owner");
    // Both variables are captured by reference, so changing them also changes what works already
    // made will see.
    wendl::Micros left{0};
    bool live = true;
    const auto make = [&] {
        return std::make_shared<FindingPointCaptureWork>([&] { return live; }, ownAccount, [&] { return left; });
    };
    // The two values just outside the window: nothing left, and one microsecond more than 20
    // seconds (20'000'000).
    for (const wendl::Micros value : {wendl::Micros(0), wendl::Micros(20'000'001)}) {
        left = value;
        auto work = make();
        EXPECT_FALSE(work->current());
        EXPECT_TRUE(work->retired());
        // A retired work reports zero, not the 20'000'001 its callback still returns.
        EXPECT_EQ(work->remaining(), wendl::Micros(0));
    }
    // Exactly 20 seconds is still inside, so the upper bound is inclusive.
    left = std::chrono::seconds(20);
    auto work = make();
    EXPECT_TRUE(work->current());
    EXPECT_EQ(work->token().size(), 24);
    EXPECT_EQ(work->id().size(), 24);
    EXPECT_NE(work->token(), work->id());
    const auto native = std::make_shared<int>(1);
    const auto other = std::make_shared<int>(2);
    int retiredNative = 0;
    // The first native owner is bound and keeps the work; a second one is turned down and replaces
    // nothing.
    EXPECT_TRUE(work->bindNative(native, [&] { ++retiredNative; }));
    EXPECT_FALSE(work->bindNative(other, {}));
    // Release checks who is asking. A foreign owner gets an error and the work stays current, so
    // one request cannot end another's work.
    expectError<wendl::StateError>([&] { work->release(other); }, "Foreign local point owner");
    EXPECT_TRUE(work->current());
    work->release(native);
    EXPECT_TRUE(work->retired());
    // Release by the bound owner retires the work and runs the callback given at binding, once.
    EXPECT_EQ(retiredNative, 1);
}

TEST(FindingPointNavigationTest, ANavigationFollowsItsMessageUntilClosed)
{
    // Peer and message must both match: the same message id under another peer is not followed,
    // nor is another message of the same peer.
    FindingPointNavigation navigation(QStringLiteral("peer-b"), QStringLiteral("m1"));
    EXPECT_TRUE(navigation.follows(QStringLiteral("peer-b"), QStringLiteral("m1")));
    EXPECT_FALSE(navigation.follows(QStringLiteral("peer-c"), QStringLiteral("m1")));
    EXPECT_FALSE(navigation.follows(QStringLiteral("peer-b"), QStringLiteral("m2")));
    run(navigation.close());
    // A second close completes like the first, and from then on even the original pair is no
    // longer followed.
    run(navigation.close());
    EXPECT_TRUE(navigation.retired());
    EXPECT_TRUE(navigation.closed());
    EXPECT_FALSE(navigation.follows(QStringLiteral("peer-b"), QStringLiteral("m1")));
}

} // namespace
} // namespace wendloper

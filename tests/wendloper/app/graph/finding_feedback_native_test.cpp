// The feedback controller's output over the real bridge and an in-memory engine: the work's keys
// and chosen outputs bind every call, the engine's end reaches the controller's stop, and the
// close releases the work.
#include "app/graph/finding_feedback_native.h"

#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"
#include "platform/platform_channels.h"
#include "testing/fake_finding_engine.h"

#include "core/time_source.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using host::ChannelValue;
using wendl::test::run;

// The two 64-character keys repeat different digits, so a call that sent the account where the
// fingerprint belongs would fail the comparison of arguments below.
const QString account = QString(64, QLatin1Char('a'));
const QString fingerprint = QString(64, QLatin1Char('1'));
const QString ticket = QStringLiteral("TTTTTTTTTTTTTTTTTTTTTTTT");
const QString grantId = QStringLiteral("GGGGGGGGGGGGGGGGGGGGGGGG");

// The bridge is built on the stopwatch and the channels, so both are declared before it and
// outlive it. The works made here read `live` and `reading` through `this`, so they must not be
// asked for either after the lab is gone.
struct FeedbackBridge {
    wendl::ManualTimeSource stopwatch;
    std::shared_ptr<platform::InProcessPlatformChannels> channels = std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    std::unique_ptr<platform::FindingNativeHost> bridge;
    bool live = true;
    std::optional<wendl::FindingSignalReading> reading =
        wendl::FindingSignalReading{wendl::FindingSignalBand::hot, wendl::FindingSignalTrend::steady, wendl::Micros(0)};

    FeedbackBridge()
    {
        engine.setClockMs(10'000);
        // The engine has to be attached before the bridge initialises, since initialisation talks
        // to it over these channels.
        attachHostMessenger(channels, engine);
        bridge = std::make_unique<platform::FindingNativeHost>(account, [](std::exception_ptr) {}, [] { return true; },
                                                               *channels, true, stopwatch);
        EXPECT_TRUE(run(bridge->initialize()));
        // Drops whatever initialisation called, so the exact method lists in the tests begin with
        // the feedback's own calls.
        engine.clearCalls();
    }
    ~FeedbackBridge()
    {
        wendl::test::settle();
        // The bridge goes while the engine is still attached, so a call made during its
        // destruction still has a receiver.
        bridge.reset();
        detachHostMessenger(*channels, engine);
    }
    // Each call makes a separate work with the same keys. Its 12 s left and its revision 3 come
    // out in the first test as remainingMs 12000 and revision 3. Because `live` is read when asked
    // for, a test can change it later.
    std::shared_ptr<FindingFeedbackWork> work()
    {
        return std::make_shared<FindingFeedbackWork>(
            [this] { return live; }, fingerprint, grantId, true, ticket, account, QStringLiteral("bob"),
            [this] { return reading; }, [] { return wendl::Micros(std::chrono::seconds(12)); }, 3, false);
    }
};

TEST(FindingFeedbackNative, TheOutputSendsTheWorksSnapshotUnderItsKeysAndReleasesItOnClose)
{
    FeedbackBridge lab;
    const auto work = lab.work();
    int stops = 0;
    const auto output = nativeFindingFeedback(*lab.bridge)(work, [&stops] { ++stops; });
    // Building the output already claims the work, before any update has been sent.
    EXPECT_TRUE(work->owned());
    // The update returns the band it played and makes one engine call, in which hot travels as 2.
    EXPECT_EQ(run(output->update()), wendl::FindingSignalBand::hot);
    ASSERT_EQ(lab.engine.methods(), std::vector<std::string>{"prepareFeedback"});
    const ChannelValue &sent = lab.engine.calls().front().arguments;
    for (const auto &[key, value] : std::vector<std::pair<std::string, ChannelValue>>{
             {"token", work->token().toStdString()},
             {"id", ticket.toStdString()},
             {"key", fingerprint.toStdString()},
             {"grant", grantId.toStdString()},
             {"revision", 3},
             {"sound", false},
             {"haptic", true},
             {"band", 2},
             {"remainingMs", 12000}}) {
        // The key is asserted before the dereference, as a missing one yields a null pointer.
        ASSERT_NE(sent.find(key), nullptr) << key;
        EXPECT_EQ(*sent.find(key), value) << key;
    }
    EXPECT_EQ(lab.engine.feedbackBands(), std::vector<std::optional<std::int64_t>>{2});

    // The engine's end names the whole binding; it retires the work and reaches the stop.
    host::ChannelMap binding = *sent.as<host::ChannelMap>();
    // These four values belong to one update. What is left of the sent arguments identifies the
    // feedback that ended.
    for (const char *key : {"sequence", "remainingMs", "band", "deadlineMs"}) {
        binding.erase(key);
    }
    lab.engine.callbackRaw("feedbackEnded", binding);
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return stops == 1; }, 10000));
    EXPECT_TRUE(work->retired());
    // Closing after the engine's end still fences first and then closes, and it is the close that
    // frees the work and the bridge.
    run(output->close());
    EXPECT_TRUE(output->released());
    EXPECT_FALSE(work->owned());
    EXPECT_EQ(lab.bridge->feedback(), nullptr);
    EXPECT_EQ(lab.engine.methods(), (std::vector<std::string>{"prepareFeedback", "fenceFeedback", "closeFeedback"}));
}

TEST(FindingFeedbackNative, RetiringTheWorkRetiresTheOutputAndTheBridgeHoldsOneAtATime)
{
    FeedbackBridge lab;
    const auto work = lab.work();
    const auto output = nativeFindingFeedback(*lab.bridge)(work, [] {});
    run(output->update());
    // A different work object is refused as well: what counts is that the bridge is taken. The
    // factory call itself throws, before any update.
    wendl::test::expectError<wendl::StateError>([&] { nativeFindingFeedback(*lab.bridge)(lab.work(), [] {}); },
                                                "Finding feedback already owned");
    // The update after this fails without reaching the engine, so the list below holds a single
    // prepareFeedback. Closing a retired output still works.
    work->retire();
    wendl::test::expectError<wendl::StateError>([&] { run(output->update()); }, "Finding feedback retired");
    run(output->close());
    EXPECT_EQ(lab.engine.methods(), (std::vector<std::string>{"prepareFeedback", "fenceFeedback", "closeFeedback"}));
    // The bridge is free again by now, so this refusal comes from the work's own liveness and not
    // from ownership.
    lab.live = false;
    wendl::test::expectError<wendl::StateError>([&] { nativeFindingFeedback(*lab.bridge)(lab.work(), [] {}); },
                                                "Finding feedback unavailable");
}

// The native output holds the work it plays: a work that held the output back kept both alive
// once the controller and the bridge dropped an output whose release the engine never confirmed.
TEST(FindingFeedbackNative, AnOutputWhoseReleaseIsNeverConfirmedGoesWithItsWorkAndBridge)
{
    // Weak pointers declared outside the block watch both objects without prolonging their lives.
    std::weak_ptr<platform::NativeFindingFeedback> native;
    std::weak_ptr<FindingFeedbackWork> watchedWork;
    {
        FeedbackBridge lab;
        auto work = lab.work();
        watchedWork = work;
        auto output = nativeFindingFeedback(*lab.bridge)(work, [] {});
        run(output->update());
        native = lab.bridge->feedback();
        ASSERT_FALSE(native.expired());
        // The refused close leaves the output unreleased and the bridge still holding it, which is
        // the state whose cleanup is checked after the block.
        lab.engine.fail("closeFeedback", "UNAVAILABLE");
        EXPECT_THROW(run(output->close()), platform::PlatformChannelError);
        EXPECT_FALSE(output->released());
        EXPECT_EQ(lab.bridge->feedback(), native.lock());
        // With the test's own references dropped, the bridge's hold remains until `lab` is
        // destroyed at the closing brace.
        output.reset();
        work.reset();
    }
    EXPECT_TRUE(native.expired());
    EXPECT_TRUE(watchedWork.expired());
}

} // namespace
} // namespace wendloper

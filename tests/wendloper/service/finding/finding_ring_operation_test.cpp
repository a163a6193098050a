// One admitted ring played through the native bridge over the in-memory engine: the start's
// calls and its completion, stops before and during the sound, and a close the engine refused.
#include "service/finding/finding_ring_operation.h"

#include "finding_store_fixture.h"

#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"
#include "platform/platform_channels.h"
#include "testing/fake_finding_engine.h"
#include "testing/fake_finding_ring_tone.h"

#include "support/async_test_support.h"
#include "support/audio_output_monitor.h"
#include "support/private_audio_server.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using host::ChannelMap;
using host::ChannelReply;
using host::ChannelValue;
using test::fingerprintOf;
using test::findingOwner;
using wendl::FindingControl;
using wendl::FindingMethod;
using wendl::test::errorText;
using wendl::test::run;

const QString grantId = QStringLiteral("AZaz09-_AZaz09-_AZaz09-_");
const QString ringId = QStringLiteral("RZaz09-_AZaz09-_AZaz09-_");

// Joins a journal on the real store with a bridge whose calls end in the fake engine. The
// journal's row shows what was recorded, and the engine's call list shows what was asked of it and
// in which order.
struct OperationLab : test::FindingStoreFixture, ::testing::Test {
    OperationLab()
    {
        engine.setClockMs(10'000);
        // Attached before the bridge is initialised, so that the engine is there to answer it.
        platform::attachHostMessenger(channels, engine);
        bridge = std::make_unique<platform::FindingNativeHost>(
            findingOwner, [this](std::exception_ptr error) { reports.push_back(errorText(error)); },
            [] { return true; }, *channels, true, time);
        // A fatal ASSERT can't be used in a constructor, so a failure here is noted and the test
        // runs on.
        EXPECT_TRUE(run(bridge->initialize()));
        // Drops the calls made by initialising, so the lists in the tests begin with the ring's
        // own.
        engine.clearCalls();
    }
    ~OperationLab() override
    {
        // The bridge refers to the channels and goes first, while the engine is still attached.
        // Left to member destruction, it would end after the detach.
        bridge.reset();
        platform::detachHostMessenger(*channels, engine);
    }

    // A ring admitted from alice, its native ring and its operation.
    std::shared_ptr<FindingRingOperation> admitted(const QString &id = ringId, std::int64_t sequence = 0)
    {
        // Alice's fingerprint, the revision 1 and the grant given here come back in the sound call
        // and in the engine's callbacks, so the tests below compare against the same values.
        auto lease = std::make_shared<FindingPermissionLease>(
            std::make_shared<const LocalFindingPermission>(true, fingerprintOf('1'), findingOwner,
                                                           QStringLiteral("alice"), 1, grantId),
            [] { return true; });
        FindingControl::Options options;
        options.grant = grantId;
        options.sequence = sequence;
        const FindingRingAdmission admission =
            run(journal->admit(lease, FindingControl(id, FindingMethod::ring, 1, options), [] { return true; }));
        EXPECT_TRUE(admission.work);
        // Kept so that a test can read the token and the done state of the latest ring.
        work = admission.work;
        // The ring wants its stop callback before the operation exists, and the operation wants
        // the ring. This shared cell starts empty and is filled once both are made. It holds a
        // weak pointer so that the callback doesn't keep the operation alive.
        auto weak = std::make_shared<std::weak_ptr<FindingRingOperation>>();
        auto ring = bridge->reserveRing(presentation,
                                        [weak]() -> QCoro::Task<> {
                                            // Does nothing once the operation is gone; otherwise
                                            // the locked pointer keeps it alive until its stop has
                                            // ended.
                                            if (const auto operation = weak->lock()) {
                                                co_await operation->stop();
                                            }
                                        },
                                        [this]() -> QCoro::Task<> {
                                            // Counts instead of withdrawing anything, so a test
                                            // can tell a revoke from a plain stop.
                                            ++revokes;
                                            co_return;
                                        },
                                        work);
        auto operation = std::make_shared<FindingRingOperation>([] { return true; }, journal, [] { return true; },
                                                                ring, work);
        *weak = operation;
        return operation;
    }
    wendl::Json entry()
    {
        // A row reads as key, data and update time joined by bars, and section 1 is the data. This
        // takes the first row, so it suits tests that admit one ring.
        return wendl::json::parse(rowsOf(journal->nameSpace()).value(0).section(QLatin1Char('|'), 1, 1));
    }

    std::shared_ptr<platform::InProcessPlatformChannels> channels = std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    std::unique_ptr<platform::FindingNativeHost> bridge;
    std::shared_ptr<FindingRingJournal> journal =
        std::make_shared<FindingRingJournal>([] { return true; }, *service, findingOwner);
    FindingRingJournal::Work work;
    int revokes = 0;
    std::vector<QString> reports;
    platform::FindingPresentation presentation{QStringLiteral("Ringing"), QStringLiteral("A contact rings you"),
                                               QStringLiteral("Stop"), QStringLiteral("Revoke"), false};
};

TEST_F(OperationLab, AStartPreparesSoundsAndRecordsTheCompletionOnce)
{
    const auto operation = admitted();
    // A second operation for the same work, built on the ring the bridge finds by token, is
    // refused, and the first one still starts afterwards.
    wendl::test::expectError<wendl::StateError>(
        [&] { FindingRingOperation([] { return true; }, journal, [] { return true; }, bridge->ring(work->token()), work); },
        QStringLiteral("Unbound finding ring operation"));
    EXPECT_TRUE(run(operation->start()));
    // Starting again reports the same success without another engine call, as the list below has
    // each method once.
    EXPECT_TRUE(run(operation->start()));
    EXPECT_EQ(engine.methods(), (std::vector<std::string>{"prepareRing", "soundRing"}));
    const ChannelValue &sounded = engine.calls()[1].arguments;
    // The sound is bounded at 120,000 ms, two minutes, and rises over its first 1,000 ms.
    EXPECT_EQ(*sounded.find("maximumMs"), ChannelValue(std::int64_t{120'000}));
    EXPECT_EQ(*sounded.find("rampMs"), ChannelValue(std::int64_t{1'000}));
    EXPECT_EQ(*sounded.find("token"), ChannelValue(work->token().toStdString()));
    EXPECT_EQ(*sounded.find("key"), ChannelValue(fingerprintOf('1').toStdString()));
    // The completion is on file as soon as the start has returned, not first at the stop.
    EXPECT_EQ(entry()["result"], true);

    run(operation->stop());
    EXPECT_TRUE(operation->finished());
    EXPECT_EQ(engine.methods(), (std::vector<std::string>{"prepareRing", "soundRing", "fenceRing", "closeRing"}));
    // Stopping adds its own mark and leaves the earlier result as it was.
    EXPECT_EQ(entry()["result"], true);
    EXPECT_EQ(entry()["stopped"], true);
    // A finished stop also releases the work, so the journal no longer counts the ring as active.
    EXPECT_TRUE(work->done().isReady());
    EXPECT_TRUE(journal->activeWorks().isEmpty());
}

TEST_F(OperationLab, AStopBeforeTheStartsTurnReachesNoEngine)
{
    const auto operation = admitted();
    // Neither future is driven until both calls are made. Running the start first would let it
    // reach the engine before the stop was known.
    const wendl::Future<bool> starting = operation->start();
    const wendl::Future<void> stopping = operation->stop();
    EXPECT_FALSE(run(starting));
    run(stopping);
    // Nothing was prepared, so there is nothing to fence or close either.
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_EQ(entry()["result"], false);
    EXPECT_EQ(entry()["stopped"], true);
    EXPECT_TRUE(journal->activeWorks().isEmpty());
}

TEST_F(OperationLab, AStopDuringTheSoundFencesThenClosesOnceTheSoundCallEnded)
{
    const auto operation = admitted();
    std::optional<wendl::Future<void>> stopping;
    // The handler runs inside the sound call, which puts the stop between the request and its
    // reply. The stop is started here but not awaited: it waits for this very call to end, so
    // awaiting it would block both.
    engine.script("soundRing", [&](const ChannelValue &arguments) {
        stopping = operation->stop();
        return ChannelReply::success(engine.confirmation("soundRing", arguments));
    });
    // The engine did confirm the sound, but a confirmation that arrives after the stop no longer
    // counts, and the start fails.
    wendl::test::expectError<wendl::StateError>([&] { run(operation->start()); },
                                                QStringLiteral("Finding native soundRing unconfirmed"));
    ASSERT_TRUE(stopping);
    run(*stopping);
    EXPECT_EQ(engine.methods(), (std::vector<std::string>{"prepareRing", "soundRing", "fenceRing", "closeRing"}));
    // The first close carries attempt 0; the next test shows the number rising.
    EXPECT_EQ(*engine.calls()[3].arguments.find("attempt"), ChannelValue(0));
    // The late confirmation isn't recorded as a completed ring.
    EXPECT_EQ(entry()["result"], false);
    EXPECT_TRUE(operation->finished());
}

TEST_F(OperationLab, AStopWhoseCloseIsRefusedRunsAgainWithTheNextAttempt)
{
    const auto operation = admitted();
    EXPECT_TRUE(run(operation->start()));
    // The channel call succeeds, but its reply holds nothing beyond a version. Such a reply
    // doesn't confirm the release.
    engine.script("closeRing", [](const ChannelValue &) { return ChannelReply::success(ChannelMap{{"version", 1}}); });
    wendl::test::expectError<wendl::StateError>([&] { run(operation->stop()); },
                                                QStringLiteral("Finding native ring release unconfirmed"));
    // The operation stays unfinished and its work active, which is what lets a later stop try
    // again.
    EXPECT_FALSE(operation->finished());
    EXPECT_EQ(journal->activeWorks().size(), 1);
    engine.unscript("closeRing");
    run(operation->stop());
    EXPECT_TRUE(operation->finished());
    // The refused close used attempt 0, so the repeated one goes out as attempt 1.
    EXPECT_EQ(*engine.calls().back().arguments.find("attempt"), ChannelValue(1));
    EXPECT_TRUE(journal->activeWorks().isEmpty());
}

TEST_F(OperationLab, EngineCallbacksStopTheRingAndOnlyARevokeWithdrawsTheGrant)
{
    // Each case names the callback, a ring id of its own and how many revokes it should cause.
    const std::vector<std::tuple<const char *, QString, int>> cases{
        {"stop", ringId, 0}, {"ended", QStringLiteral("SZaz09-_AZaz09-_AZaz09-_"), 0},
        {"revoke", QStringLiteral("TZaz09-_AZaz09-_AZaz09-_"), 1}};
    std::int64_t sequence = 0;
    for (const auto &[callback, id, revoked] : cases) {
        SCOPED_TRACE(callback);
        revokes = 0;
        // All three rings share one grant, so each takes a new id and the next sequence: 0, 1,
        // then 2.
        const auto operation = admitted(id, sequence++);
        EXPECT_TRUE(run(operation->start()));
        ChannelMap binding{{"token", work->token().toStdString()},
                           {"id", id.toStdString()},
                           {"key", fingerprintOf('1').toStdString()},
                           {"grant", grantId.toStdString()},
                           {"revision", std::int64_t{1}}};
        // Another revision is not this ring's callback.
        ChannelMap foreign = binding;
        foreign["revision"] = std::int64_t{2};
        engine.callback(callback, foreign);
        // Gives a wrongly accepted callback time to act; without this the check below could pass
        // too early.
        wendl::test::settle();
        EXPECT_FALSE(operation->stopped());
        engine.callback(callback, binding);
        // The callback hands back no future to await, so the end is polled, for at most ten
        // seconds.
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return operation->finished(); }, 10000));
        // Lets a revoke that runs after the operation finished still be counted, and an unwanted
        // one show up.
        wendl::test::settle();
        EXPECT_EQ(revokes, revoked);
        EXPECT_EQ(engine.methods().back(), "closeRing");
        EXPECT_TRUE(journal->activeWorks().isEmpty());
        // Leaves the next case to see its own calls alone.
        engine.clearCalls();
    }
}

// The engine's tone on a private audio server of the suite's own.
struct RingToneLab : OperationLab {
    // The server is started once and shared by the tests of this suite.
    static void SetUpTestSuite() { server = new wendl::test::PrivateAudioServer; }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    static wendl::test::PrivateAudioServer *server;
};
wendl::test::PrivateAudioServer *RingToneLab::server = nullptr;

TEST_F(RingToneLab, ARingIsHeardRisingOverItsFirstSecondUntilItsStop)
{
    using namespace std::chrono_literals;
    // If the server didn't start, the test stops here and prints the reason, before any sound is
    // measured.
    ASSERT_TRUE(server->failure().isEmpty()) << server->failure().toStdString();
    // Hooked to the engine before the start, so that the sound request reaches it. The monitor
    // below is likewise running before the first sound, or the faint beginning would be lost.
    FakeFindingRingTone tone(engine);
    wendl::test::AudioOutputMonitor monitor(*server, dir.file(QStringLiteral("ring.wav")));
    const auto operation = admitted();
    EXPECT_FALSE(tone.playing());
    EXPECT_TRUE(run(operation->start()));
    // 2.5 seconds cover the one-second rise and 1.5 seconds at full level, enough for the loudness
    // check not to rest on the rise.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return tone.played() >= 2500ms; }, 60'000));
    run(operation->stop());
    EXPECT_FALSE(tone.playing());
    monitor.stop();
    EXPECT_GT(monitor.rmsDbfs(), -15.0);
    // Accepts a peak from 410 to 470 Hz.
    EXPECT_NEAR(monitor.peakFrequency(), 440.0, 30.0);
    // The level climbs for a second: from -30 dBFS to -12 dBFS takes over half of it.
    const std::optional<double> faint = monitor.firstCrossing(-30.0);
    const std::optional<double> loud = monitor.firstCrossing(-12.0);
    ASSERT_TRUE(faint && loud);
    // In amplitude the two levels are about 0.03 and 0.25 of full scale. A tone that began at full
    // level would cross both almost together and fail here.
    EXPECT_GT(*loud - *faint, 0.4);
    EXPECT_LT(*loud - *faint, 1.0);
}

TEST_F(RingToneLab, ATonesMaximumEndsIt)
{
    using namespace std::chrono_literals;
    ASSERT_TRUE(server->failure().isEmpty()) << server->failure().toStdString();
    FakeFindingRingTone tone(engine);
    // Calls the engine directly, without journal or bridge, so what ends the tone is its own limit
    // and not a stop.
    engine.callNative(FakeFindingEngine::channel, "soundRing", ChannelMap{{"maximumMs", 300}, {"rampMs", 10}},
                      [](const ChannelReply &) {});
    // Waits for both the full 300 ms and the silence after it, so a tone that breaks off early
    // doesn't pass.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return tone.played() >= 300ms && !tone.playing(); }, 60'000));
    // Allows up to 100 ms beyond the limit.
    EXPECT_LT(tone.played(), 400ms);
}

} // namespace
} // namespace wendloper

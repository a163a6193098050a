/*
 * Exercises the bridge to the finding engine, with a fake engine attached to in-process channels.
 * A bridge first claims the channels for one account; claim and state replies then set its
 * capabilities and its clock. Withdrawals listed in a reply go to the bound callback, are
 * acknowledged, and are followed by a fresh state request. The tests change the engine's replies,
 * the ownership flag or the stopwatch, then check the capabilities, the order of the calls and the
 * errors reported.
 */
#include "platform/finding_native_host.h"

#include "app/graph/host_channel_bridge.h"
#include "platform/platform_channels.h"
#include "testing/fake_finding_engine.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <limits>

namespace wendloper::platform {
namespace {

using host::ChannelList;
using host::ChannelMap;
using host::ChannelReply;
using host::ChannelValue;
using wendl::test::errorText;
using wendl::test::run;

// Lower case matters: the same 64 letters in upper case are refused when a bridge is built.
const QString account = QString(64, QLatin1Char('a'));

// Builds a record of exactly four keys. The index overwrites the end of a 64-character key, so
// each index gives a distinct key of the same length: 12 gives 62 times `b` followed by `12`. The
// index is also the revision.
ChannelMap withdrawal(int index, const std::string &owner = account.toStdString())
{
    std::string key(64, 'b');
    const std::string digits = std::to_string(index);
    key.replace(64 - digits.size(), digits.size(), digits);
    return {{"account", owner}, {"key", key}, {"grant", std::string(24, 'G')}, {"revision", std::int64_t{index}}};
}

class FindingNativeHostTest : public ::testing::Test {
protected:
    FindingNativeHostTest() { attachHostMessenger(channels, engine); }
    ~FindingNativeHostTest() override { detachHostMessenger(*channels, engine); }

    // Ownership is asked through a callback that reads `held`, so changing the flag also affects a
    // bridge that is already built. Errors the bridge reports instead of throwing are collected as
    // text in `reports`.
    std::unique_ptr<FindingNativeHost> makeBridge(bool supported = true)
    {
        return std::make_unique<FindingNativeHost>(
            account, [this](std::exception_ptr error) { reports.push_back(errorText(error)); }, [this] { return held; },
            *channels, supported, stopwatch);
    }

    // The engine's reply to `method` from now on is its confirmation changed by `edit`.
    void editReply(const std::string &method, std::function<void(ChannelMap &)> edit)
    {
        // The script runs long after this method has returned, so it holds copies of `method` and
        // `edit`. It starts from the engine's regular confirmation for the arguments sent, so a
        // reply differs only in what `edit` changes.
        engine.script(method, [this, method, edit](const ChannelValue &arguments) {
            ChannelValue reply = engine.confirmation(method, arguments);
            edit(std::get<ChannelMap>(reply.storage));
            return ChannelReply::success(reply);
        });
    }

    wendl::ManualTimeSource stopwatch;
    std::shared_ptr<InProcessPlatformChannels> channels = std::make_shared<InProcessPlatformChannels>();
    FakeFindingEngine engine;
    bool held = true;
    std::vector<QString> reports;
};

// Covers the capabilities alone; the clock and the availability of the journal are checked
// separately where they matter.
void expectAllOff(const FindingNativeHost &bridge)
{
    EXPECT_FALSE(bridge.available());
    EXPECT_FALSE(bridge.canSearch());
    EXPECT_FALSE(bridge.canPrepareSearch());
    EXPECT_FALSE(bridge.canLost());
    EXPECT_FALSE(bridge.canPrepareLost());
    EXPECT_FALSE(bridge.canFeedback());
    EXPECT_FALSE(bridge.canCapturePoint());
    EXPECT_FALSE(bridge.canRequestUwbPermission());
    EXPECT_FALSE(bridge.canUwb());
}

TEST_F(FindingNativeHostTest, WithoutAnEngineTheBridgeAnswersFalseAndSendsNothing)
{
    // The desktop: the engine answers other channels, so the bridge is built unsupported.
    auto bridge = makeBridge(false);
    EXPECT_FALSE(run(bridge->initialize()));
    EXPECT_FALSE(run(bridge->refresh()));
    EXPECT_TRUE(engine.calls().empty());
    expectAllOff(*bridge);
}

TEST_F(FindingNativeHostTest, BuildingNeedsAnAccountAndHeldOwnership)
{
    // Ownership is already required by the constructor, so no call to initialize is needed to see
    // the refusal.
    held = false;
    wendl::test::expectError<wendl::StateError>([&] { makeBridge(); }, "Finding profile ownership unavailable");
    held = true;
    wendl::test::expectError<wendl::StateError>(
        [&] {
            // Ownership is granted here and the length is right, so the refusal can only concern
            // the upper-case account.
            FindingNativeHost(QString(64, QLatin1Char('A')), {}, [] { return true; }, *channels, true, stopwatch);
        },
        "Finding profile ownership unavailable");
}

TEST_F(FindingNativeHostTest, ClaimTurnsTheCapabilitiesOnAndIsMemoised)
{
    auto bridge = makeBridge();
    EXPECT_TRUE(run(bridge->initialize()));
    // The second call gives the same answer without another message, as the single "claim" below
    // shows.
    EXPECT_TRUE(run(bridge->initialize()));
    EXPECT_EQ(engine.methods(), std::vector<std::string>{"claim"});
    const ChannelValue &sent = engine.calls().front().arguments;
    EXPECT_EQ(*sent.find("version"), ChannelValue(1));
    EXPECT_EQ(*sent.find("account"), ChannelValue(account.toStdString()));
    EXPECT_EQ(sent.find("host")->as<std::string>()->size(), 24u);
    EXPECT_TRUE(bridge->available());
    EXPECT_TRUE(bridge->canSearch());
    EXPECT_TRUE(bridge->canPrepareSearch());
    EXPECT_TRUE(bridge->canLost());
    EXPECT_TRUE(bridge->canPrepareLost());
    EXPECT_TRUE(bridge->canFeedback());
    EXPECT_TRUE(bridge->canCapturePoint());
    // No refresh follows, so the capabilities have to ask for ownership each time they are read.
    held = false;
    expectAllOff(*bridge);
}

TEST_F(FindingNativeHostTest, ASecondBridgeOnTheSameChannelsIsRefusedUntilTheFirstGivesItBack)
{
    auto first = makeBridge();
    ASSERT_TRUE(run(first->initialize()));
    auto second = makeBridge();
    wendl::test::expectError<wendl::StateError>([&] { run(second->initialize()); }, "Finding engine already owned");
    // Destroying the first bridge frees the channels. `second` still exists when `third` claims
    // them, so a refused claim keeps no hold on them.
    first.reset();
    auto third = makeBridge();
    EXPECT_TRUE(run(third->initialize()));
}

TEST_F(FindingNativeHostTest, UnconfirmedClaimRepliesAreRefused)
{
    // Each edit spoils one field of an otherwise valid reply. The wrong host and account keep the
    // right lengths of 24 and 64, so it is their content that is refused and not their shape.
    const std::vector<std::pair<const char *, std::function<void(ChannelMap &)>>> edits{
        {"version 2", [](ChannelMap &reply) { reply["version"] = 2; }},
        {"another host", [](ChannelMap &reply) { reply["host"] = std::string(24, 'x'); }},
        {"another account", [](ChannelMap &reply) { reply["account"] = std::string(64, 'c'); }},
        {"no claimed", [](ChannelMap &reply) { reply.erase("claimed"); }},
        {"claimed as text", [](ChannelMap &reply) { reply["claimed"] = "true"; }},
    };
    for (const auto &[name, edit] : edits) {
        SCOPED_TRACE(name);
        editReply("claim", edit);
        // Each round claims anew on the same channels, which also shows that an unconfirmed claim
        // does not block the next bridge.
        auto bridge = makeBridge();
        wendl::test::expectError<wendl::StateError>([&] { run(bridge->initialize()); },
                                                    "Finding native claim unconfirmed");
        expectAllOff(*bridge);
    }
}

TEST_F(FindingNativeHostTest, AClaimWithoutAnImplementationGivesTheChannelBack)
{
    engine.setImplemented(false);
    auto first = makeBridge();
    EXPECT_FALSE(run(first->initialize()));
    expectAllOff(*first);
    engine.setImplemented(true);
    // `first` is still alive here, so the channel was given back by the failed claim itself and
    // not by the destructor.
    auto second = makeBridge();
    EXPECT_TRUE(run(second->initialize()));
}

TEST_F(FindingNativeHostTest, StateRepliesSetTheCapabilities)
{
    auto bridge = makeBridge();
    ASSERT_TRUE(run(bridge->initialize()));

    // A missing fence makes refresh answer false and turns off search, feedback and point capture,
    // although the bridge stays claimed.
    engine.setState("canFence", false);
    EXPECT_FALSE(run(bridge->refresh()));
    EXPECT_FALSE(bridge->canSearch());
    EXPECT_FALSE(bridge->canFeedback());
    EXPECT_FALSE(bridge->canCapturePoint());
    EXPECT_TRUE(bridge->canPrepareLost()); // the lost indication needs no fence

    // A report without the key keeps the fence as last reported.
    engine.setState("canFence", nullptr);
    EXPECT_FALSE(run(bridge->refresh()));
    EXPECT_FALSE(bridge->canSearch());
    engine.setState("canFence", true);
    EXPECT_TRUE(run(bridge->refresh()));
    // The key is absent again, but this time after a true report, so the value that is kept is
    // true.
    engine.setState("canFence", nullptr);
    EXPECT_TRUE(run(bridge->refresh()));
    EXPECT_TRUE(bridge->canSearch());

    engine.setState("uwbHardware", true);
    engine.setState("canUwb", true);
    engine.setState("uwbEnabled", true);
    engine.setState("canRequestUwbPermission", true);
    ASSERT_TRUE(run(bridge->refresh()));
    EXPECT_FALSE(bridge->canUwb()); // enabled without a revision counts as off
    EXPECT_TRUE(bridge->canRequestUwbPermission());
    engine.setState("uwbRevision", std::int64_t{3});
    ASSERT_TRUE(run(bridge->refresh()));
    EXPECT_TRUE(bridge->canUwb());

    // A reply that is not an observation leaves everything off.
    editReply("state", [](ChannelMap &reply) { reply.erase("observed"); });
    EXPECT_FALSE(run(bridge->refresh()));
    expectAllOff(*bridge);
}

TEST_F(FindingNativeHostTest, UwbIsSwitchedOnlyWhenTheEngineConfirmsTheWish)
{
    auto bridge = makeBridge();
    // Without a claim the wish is answered with false and nothing is sent.
    EXPECT_FALSE(run(bridge->configureUwb(true))); // not claimed
    EXPECT_TRUE(engine.calls().empty());
    ASSERT_TRUE(run(bridge->initialize()));
    engine.setState("uwbHardware", true);
    engine.setState("canUwb", true);
    engine.setState("uwbRevision", std::int64_t{5});
    // The reply echoes the setting that was asked for, so this one edit confirms both switching on
    // and switching off. The other fields make it a full report of the UWB state, with the same
    // revision as the engine's state.
    editReply("configureUwb", [](ChannelMap &reply) {
        reply["uwbEnabled"] = reply["enabled"];
        for (const char *key : {"uwbHardware", "canUwb", "canFence"}) {
            reply[key] = true;
        }
        reply["uwbRevision"] = std::int64_t{5};
    });
    EXPECT_TRUE(run(bridge->configureUwb(true)));
    EXPECT_TRUE(bridge->canUwb());
    EXPECT_EQ(*engine.calls().back().arguments.find("enabled"), ChannelValue(true));
    EXPECT_TRUE(run(bridge->configureUwb(false)));
    EXPECT_FALSE(bridge->canUwb());

    // An engine that reports another setting than asked has not confirmed it.
    editReply("configureUwb", [](ChannelMap &reply) { reply["uwbEnabled"] = false; });
    wendl::test::expectError<wendl::StateError>([&] { run(bridge->configureUwb(true)); },
                                                "Finding UWB setting unconfirmed");
    EXPECT_FALSE(bridge->canUwb());
}

TEST_F(FindingNativeHostTest, AFailedRefreshTurnsOffWhatItCannotConfirmButSearch)
{
    auto bridge = makeBridge();
    ASSERT_TRUE(run(bridge->initialize()));
    // A failed call makes refresh throw, unlike a reply that is merely not ready, which gives
    // false. The bridge must not go on showing its earlier capabilities.
    engine.fail("state", "UNAVAILABLE", "gone");
    EXPECT_THROW(run(bridge->refresh()), PlatformChannelError);
    EXPECT_FALSE(bridge->available());
    EXPECT_FALSE(bridge->canPrepareLost());
    EXPECT_FALSE(bridge->canFeedback());
    EXPECT_FALSE(bridge->canSearch()); // not available
    engine.unscript("state");
    // A good reply is enough to recover; no new claim is needed.
    EXPECT_TRUE(run(bridge->refresh()));
}

TEST_F(FindingNativeHostTest, AClockThatWentBackIsNeverTrustedAgain)
{
    engine.setClockMs(2000);
    auto bridge = makeBridge();
    ASSERT_TRUE(run(bridge->initialize()));
    EXPECT_EQ(bridge->clockMs(), 2000);
    // The clock falls from 2000 to 1000, and from then on the bridge reports no clock at all.
    engine.setClockMs(1000);
    run(bridge->refresh());
    EXPECT_FALSE(bridge->clockMs());
    // 3000 lies above the last good reading and 2000 equals it, yet neither brings back the clock
    // or the capabilities checked here.
    for (const std::int64_t later : {std::int64_t{3000}, std::int64_t{2000}}) {
        engine.setClockMs(later);
        run(bridge->refresh());
        EXPECT_FALSE(bridge->canLost());
        EXPECT_FALSE(bridge->canSearch());
        EXPECT_FALSE(bridge->canFeedback());
        EXPECT_FALSE(bridge->canCapturePoint());
        EXPECT_FALSE(bridge->clockMs());
    }
}

TEST_F(FindingNativeHostTest, TheClockRangeEndsTwentySecondsBeforeTheLargestInteger)
{
    // The clock counts milliseconds, so 20000 is the margin of twenty seconds.
    const std::int64_t last = std::numeric_limits<std::int64_t>::max() - 20000;
    // The cases cover both ends of the range and the first value beyond each. The last three are a
    // floating-point number, a text and a boolean, which are refused for their type.
    const std::vector<std::pair<ChannelValue, bool>> cases{
        {std::int64_t{0}, true}, {last, true}, {last + 1, false}, {std::int64_t{-1}, false},
        {1000.0, false},         {"1000", false}, {true, false}};
    for (const auto &[clock, accepted] : cases) {
        engine.setState("clockMs", clock);
        // Each case needs its own bridge: the values go down from one case to the next, and a
        // bridge that has seen its clock go back stays without one.
        auto bridge = makeBridge();
        run(bridge->initialize());
        EXPECT_EQ(bridge->clockMs().has_value(), accepted);
        EXPECT_EQ(bridge->canLost(), accepted);
    }
}

TEST_F(FindingNativeHostTest, DeadlinesFollowTheEngineClockAndTheStopwatch)
{
    // Without a reported clock there is nothing to count from, so asking for a deadline throws.
    engine.setState("clockMs", nullptr);
    auto bridge = makeBridge();
    run(bridge->initialize());
    wendl::test::expectError<wendl::StateError>([&] { bridge->deadline(std::chrono::milliseconds(5)); },
                                                "Finding native clock unavailable");
    engine.setClockMs(5000);
    run(bridge->refresh());
    wendl::test::expectError<wendl::StateError>([&] { bridge->deadline(wendl::Micros(0)); },
                                                "Finding native deadline unavailable");
    // 999 microseconds is less than one whole millisecond and is refused just like zero.
    wendl::test::expectError<wendl::StateError>([&] { bridge->deadline(wendl::Micros(999)); },
                                                "Finding native deadline unavailable");
    // The deadline is the clock plus the duration minus 1, so a span of 1 ms from 5000 ends at
    // 5000 itself.
    EXPECT_EQ(bridge->deadline(std::chrono::milliseconds(1)), 5000);
    stopwatch.advance(std::chrono::milliseconds(250));
    EXPECT_EQ(bridge->deadline(std::chrono::milliseconds(1)), 5250);
    // The stopwatch has moved 250 ms since the report: 5000 + 250 + 10000 - 1 = 15249.
    EXPECT_EQ(bridge->deadline(std::chrono::seconds(10)), 15249);

    // The latest clock the engine may report leaves twenty seconds before the largest deadline.
    const std::int64_t last = std::numeric_limits<std::int64_t>::max() - 20000;
    engine.setClockMs(last);
    // The new report also restarts the stopwatch's share; the 250 ms from before must not be added
    // to this clock.
    run(bridge->refresh());
    // The clock is 20000 below the maximum, so adding 20001 and taking off 1 lands exactly on it.
    // One millisecond more would overflow and is refused.
    EXPECT_EQ(bridge->deadline(std::chrono::milliseconds(20001)), std::numeric_limits<std::int64_t>::max());
    wendl::test::expectError<wendl::StateError>([&] { bridge->deadline(std::chrono::milliseconds(20002)); },
                                                "Finding native deadline unavailable");
}

TEST_F(FindingNativeHostTest, ARefreshDrainsPendingWithdrawalsBeforeReportingReady)
{
    // Search is off until the withdrawal callback turns it on, so a bridge that can search at the
    // end must have read a state sent after the callback ran.
    engine.setState("canSearch", false);
    engine.addWithdrawal(withdrawal(1));
    auto bridge = makeBridge();
    std::vector<FindingNativeRevocation> withdrawn;
    bridge->bindNativeWithdrawals([&](FindingNativeRevocation revocation) -> QCoro::Task<> {
        withdrawn.push_back(revocation);
        engine.setState("canSearch", true);
        co_return;
    });
    EXPECT_TRUE(run(bridge->initialize()));
    // The claim's reply already lists the withdrawal, so no state request comes before the
    // acknowledgement. The one after it reads the state anew.
    EXPECT_EQ(engine.methods(), (std::vector<std::string>{"claim", "ackRevocation", "state"}));
    ASSERT_EQ(withdrawn.size(), 1u);
    EXPECT_EQ(withdrawn.front().key().toStdString(), *withdrawal(1)["key"].as<std::string>());
    // The acknowledgement names the withdrawal by the revision and grant of its record.
    const ChannelValue &ack = engine.calls()[1].arguments;
    EXPECT_EQ(*ack.find("revision"), ChannelValue(std::int64_t{1}));
    EXPECT_EQ(*ack.find("grant"), ChannelValue(std::string(24, 'G')));
    EXPECT_TRUE(bridge->canSearch()); // from the state sent after the drain
    EXPECT_TRUE(bridge->revocationJournalAvailable());

    // A later report with a new withdrawal does the same on refresh.
    engine.clearCalls();
    engine.addWithdrawal(withdrawal(2));
    EXPECT_TRUE(run(bridge->refresh()));
    // The first state brings the new withdrawal, and the second is asked for once it has been
    // acknowledged.
    EXPECT_EQ(engine.methods(), (std::vector<std::string>{"state", "ackRevocation", "state"}));
    EXPECT_EQ(withdrawn.size(), 2u);
    EXPECT_TRUE(reports.empty());
}

TEST_F(FindingNativeHostTest, AJournalReadsAThousandWithdrawalsAndRefusesMore)
{
    std::vector<ChannelValue> records;
    for (int i = 0; i < 1000; ++i) {
        records.push_back(withdrawal(i));
    }
    engine.setWithdrawals(records);
    // Each acknowledgement reports the journal empty, so every record the bridge withdraws comes
    // from the first report.
    editReply("ackRevocation", [](ChannelMap &reply) { reply["pendingRevocations"] = ChannelList{}; });
    auto bridge = makeBridge();
    int withdrawn = 0;
    bridge->bindNativeWithdrawals([&](FindingNativeRevocation) -> QCoro::Task<> {
        ++withdrawn;
        co_return;
    });
    EXPECT_TRUE(run(bridge->initialize()));
    EXPECT_EQ(withdrawn, 1000);

    // The record with index 1000 is number 1001, one more than the bridge accepts.
    records.push_back(withdrawal(1000));
    engine.setWithdrawals(records);
    engine.unscript("ackRevocation");
    // The refusal is not thrown: refresh answers false and the error goes to the report callback.
    EXPECT_FALSE(run(bridge->refresh()));
    EXPECT_EQ(reports, std::vector<QString>{"FormatError: Invalid native finding withdrawal journal"});
    EXPECT_FALSE(bridge->revocationJournalAvailable());
}

TEST_F(FindingNativeHostTest, AForeignWithdrawalFailsTheJournal)
{
    // The record is valid apart from a fifth key, which is enough to refuse it as foreign.
    ChannelMap fiveKeys = withdrawal(1);
    fiveKeys["extra"] = true;
    for (const ChannelMap &record : {withdrawal(1, std::string(64, 'c')), fiveKeys}) {
        // The valid record comes first, so a bridge that checked the records one by one while
        // withdrawing would already have called the callback.
        engine.setWithdrawals({withdrawal(2), record});
        auto bridge = makeBridge();
        int withdrawn = 0;
        bridge->bindNativeWithdrawals([&](FindingNativeRevocation) -> QCoro::Task<> {
            ++withdrawn;
            co_return;
        });
        EXPECT_FALSE(run(bridge->initialize()));
        EXPECT_EQ(withdrawn, 0); // the whole journal is refused, not its first record
        EXPECT_FALSE(bridge->canPrepareSearch());
        EXPECT_EQ(reports, std::vector<QString>{"FormatError: Foreign native finding withdrawal"});
        // The next round expects exactly one report of its own.
        reports.clear();
    }
}

TEST_F(FindingNativeHostTest, AWithdrawalStillListedAfterItsAcknowledgementStaysFailedUntilRetried)
{
    engine.addWithdrawal(withdrawal(1));
    // The acknowledgement still lists the record, so the engine has not let go of it.
    editReply("ackRevocation", [](ChannelMap &reply) { reply["pendingRevocations"] = ChannelList{withdrawal(1)}; });
    auto bridge = makeBridge();
    int changes = 0;
    QObject::connect(bridge.get(), &FindingNativeHost::revocationChanges, [&] { ++changes; });
    bridge->bindNativeWithdrawals([](FindingNativeRevocation) -> QCoro::Task<> { co_return; });
    EXPECT_FALSE(run(bridge->initialize()));
    EXPECT_EQ(reports, std::vector<QString>{"StateError: Finding withdrawal remains native-owned"});
    // The journal did not become available at any point, so there was no change to announce.
    EXPECT_EQ(changes, 0);

    // Later reports do not start a drain while the failure stands.
    engine.unscript("ackRevocation");
    engine.clearCalls();
    EXPECT_FALSE(run(bridge->refresh()));
    // The engine would now confirm an acknowledgement, yet only the state is asked for; the
    // failure lasts until a retry is requested.
    EXPECT_EQ(engine.methods(), std::vector<std::string>{"state"});

    EXPECT_TRUE(run(bridge->retryRevocations()));
    // Entry 0 is the state request from the refresh above, since the calls were not cleared in
    // between.
    EXPECT_EQ(engine.methods().at(1), "retryRevocations");
    EXPECT_TRUE(bridge->available());
    EXPECT_TRUE(bridge->revocationJournalAvailable());
    EXPECT_EQ(changes, 1);
}

TEST_F(FindingNativeHostTest, AJournalThatIsNotDurableKeepsTheBridgeNotReady)
{
    // The claim itself succeeds, but preparing a search or a lost indication depends on a journal
    // that can keep withdrawals.
    engine.setState("canRevokeDurably", false);
    auto bridge = makeBridge();
    EXPECT_FALSE(run(bridge->initialize()));
    EXPECT_FALSE(bridge->canPrepareSearch());
    EXPECT_FALSE(bridge->canPrepareLost());
    EXPECT_TRUE(bridge->canFeedback()); // needs no journal
}

TEST_F(FindingNativeHostTest, TheWithdrawalCallbackIsBoundOnceBeforeTheClaim)
{
    auto bridge = makeBridge();
    bridge->bindNativeWithdrawals([](FindingNativeRevocation) -> QCoro::Task<> { co_return; });
    wendl::test::expectError<wendl::StateError>(
        [&] { bridge->bindNativeWithdrawals([](FindingNativeRevocation) -> QCoro::Task<> { co_return; }); },
        "Finding withdrawal callback already bound");
    // No callback is bound to this bridge; the claim alone ends the time for binding, with the
    // same message.
    auto claimed = makeBridge();
    run(claimed->initialize());
    wendl::test::expectError<wendl::StateError>(
        [&] { claimed->bindNativeWithdrawals([](FindingNativeRevocation) -> QCoro::Task<> { co_return; }); },
        "Finding withdrawal callback already bound");
}

TEST_F(FindingNativeHostTest, JournalChangesAreAnnouncedExactlyWhenAvailabilityFlips)
{
    auto bridge = makeBridge();
    int changes = 0;
    QObject::connect(bridge.get(), &FindingNativeHost::revocationChanges, [&] { ++changes; });
    ASSERT_TRUE(run(bridge->initialize()));
    // The claim makes the journal available, which is the first change. The refresh that follows
    // reports the same and adds none.
    EXPECT_EQ(changes, 1);
    run(bridge->refresh());
    EXPECT_EQ(changes, 1);
    engine.setState("revocationStoreReady", false);
    run(bridge->refresh());
    run(bridge->refresh());
    // Two refreshes with the store not ready count as one change, because only the first altered
    // the availability.
    EXPECT_EQ(changes, 2);
    engine.setState("revocationStoreReady", true);
    run(bridge->refresh());
    EXPECT_EQ(changes, 3);
    // Closing ends a journal that was available, so it counts as one more change.
    bridge->close();
    EXPECT_EQ(changes, 4);
    expectAllOff(*bridge);
}

TEST_F(FindingNativeHostTest, ARevocationsCallbackReachesOnlyItsOwnBridge)
{
    auto bridge = makeBridge();
    std::vector<FindingNativeRevocation> withdrawn;
    bridge->bindNativeWithdrawals([&](FindingNativeRevocation revocation) -> QCoro::Task<> {
        withdrawn.push_back(revocation);
        co_return;
    });
    ASSERT_TRUE(run(bridge->initialize()));
    // The journal names no host or account of its own. Each of the two copies below adds one wrong
    // value, so every refusal has a single cause.
    const ChannelMap journal{{"version", 1},
                             {"observed", true},
                             {"canRevokeDurably", true},
                             {"revocationStoreReady", true},
                             {"pendingRevocations", ChannelList{withdrawal(7)}}};
    ChannelMap foreignHost = journal;
    foreignHost["host"] = std::string(24, 'h');
    ChannelMap foreignAccount = journal;
    foreignAccount["account"] = std::string(64, 'c');
    engine.callback("revocations", foreignHost);
    engine.callback("revocations", foreignAccount);
    engine.callback("unknown", journal);
    // Gives the unwanted callbacks time to take effect before checking that nothing was withdrawn.
    wendl::test::settle();
    EXPECT_TRUE(withdrawn.empty());

    engine.callback("revocations", journal);
    // The withdrawal runs on the event loop after the callback, so the test waits for it instead
    // of checking at once.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !withdrawn.empty(); }, 10000));
    EXPECT_EQ(withdrawn.front().revision(), 7);
}

} // namespace
} // namespace wendloper::platform

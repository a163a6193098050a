// The listener's alarms over a scripted notification facility: battery bands, the notice of a
// failing show, a raise during a show and silencing.
#include "service/monitor/baby_monitor_alarms.h"

#include "core/async.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace wendloper {
namespace {

using wendl::test::errorText;
using wendl::test::settle;

// Records every show and clear; shows answer `answers` in turn (true once they run out) or, when
// held, wait for the test to answer.
struct Facility {
    // Alarms are logged as their enumerator value plus 890: noise is 890, linkLost 891, lowBattery
    // 892 and criticalBattery 893.
    std::vector<QString> log;
    // False stands for a show that reports failure, and an empty entry makes the show throw.
    std::deque<std::optional<bool>> answers;
    bool hold = false;
    std::vector<wendl::Completer<bool>> pending;
    // The validity check handed to each show, kept after the show so that a test can ask whether
    // that pass still counts.
    std::vector<BabyMonitorAlarmCheck> checks;
    bool allowed = true;
    int changes = 0;

    BabyMonitorAlarms::Options options()
    {
        // The callbacks capture this object, so it must outlive the alarms and stay where it is.
        // The tests declare it first for that reason.
        return {.show = [this](BabyMonitorAlarm alarm, BabyMonitorAlarmCheck valid) -> QCoro::Task<bool> {
                    log.push_back(QStringLiteral("show %1").arg(int(alarm) + 890));
                    checks.push_back(valid);
                    if (hold) {
                        wendl::Completer<bool> answer;
                        // The copy shares its state with `answer`, so completing the one in
                        // `pending` resumes this show.
                        pending.push_back(answer);
                        co_return co_await wendl::toTask(answer.future());
                    }
                    std::optional<bool> answer = true;
                    if (!answers.empty()) {
                        answer = answers.front();
                        answers.pop_front();
                    }
                    if (!answer)
                        throw wendl::StateError("Notification server gone");
                    co_return *answer;
                },
                .clear = [this](std::optional<BabyMonitorAlarm> alarm) -> QCoro::Task<> {
                    log.push_back(alarm ? QStringLiteral("clear %1").arg(int(*alarm) + 890) : QStringLiteral("clear all"));
                    // Every clear fails once it is logged. The tests that expect no error after a
                    // withdrawal or silencing thereby show that such a failure is not published.
                    throw wendl::StateError("Clearing refused");
                    // Not reached, but its presence makes the lambda a coroutine. The exception
                    // then arrives through the returned task and is not thrown by the call itself.
                    co_return;
                },
                .allowed = [this] { return allowed; },
                .now = [] { return wendl::Micros(0); },
                .changed = [this] { ++changes; }};
    }
    std::vector<QString> take()
    {
        // Lets pending work finish first, then empties the log, so each call returns only what
        // happened since the last one.
        settle();
        return std::exchange(log, {});
    }
};

TEST(BabyMonitorAlarms, BatteryReportsRaiseAndWithdrawBandByBand)
{
    Facility facility;
    BabyMonitorAlarms alarms(facility.options());
    struct Step {
        std::optional<std::int64_t> percent;
        std::vector<QString> expected;
    };
    // The order carries the meaning. Going from 8 back to 15 leaves the critical alarm up, and
    // only 25 clears it; the next 15 then raises the low alarm anew. A report without a percentage
    // changes nothing, and repeating 15 does not show the alarm twice.
    const std::vector<Step> steps = {
        {15, {"show 892"}},
        {8, {"clear 892", "show 893"}},
        {15, {}},
        {std::nullopt, {}},
        {25, {"clear 893"}},
        {std::nullopt, {}},
        {15, {"show 892"}},
        {15, {}},
        {std::nullopt, {}},
    };
    for (const Step &step : steps) {
        alarms.receiveBattery(step.percent);
        EXPECT_EQ(facility.take(), step.expected) << (step.percent ? *step.percent : -1);
    }
    EXPECT_TRUE(alarms.raised(BabyMonitorAlarm::lowBattery));
    EXPECT_FALSE(alarms.raised(BabyMonitorAlarm::criticalBattery));
}

TEST(BabyMonitorAlarms, AFailingShowIsPublishedUntilTheNextShowSucceeds)
{
    Facility facility;
    // One answer for each of the three raises: a reported failure, a thrown one and a success.
    facility.answers = {false, std::nullopt, true};
    BabyMonitorAlarms alarms(facility.options());

    alarms.raise(BabyMonitorAlarm::noise);
    settle();
    EXPECT_EQ(errorText(alarms.error()), QStringLiteral("StateError: Monitor alarm unavailable"));
    // A different alarm each time makes sure that every raise leads to a show of its own.
    alarms.raise(BabyMonitorAlarm::linkLost);
    settle();
    EXPECT_EQ(errorText(alarms.error()), QStringLiteral("StateError: Notification server gone"));
    alarms.raise(BabyMonitorAlarm::lowBattery);
    settle();
    EXPECT_EQ(alarms.error(), nullptr);
    // The published error changes three times: to the first failure, to the second and back to
    // none.
    EXPECT_EQ(facility.changes, 3);
    EXPECT_EQ(facility.take(), (std::vector<QString>{"show 890", "show 891", "show 892"}));
}

TEST(BabyMonitorAlarms, ARaisedAlarmShowsOnceAndARaiseAfterAWithdrawalDuringTheShowShowsAgain)
{
    Facility facility;
    facility.hold = true;
    BabyMonitorAlarms alarms(facility.options());

    alarms.raise(BabyMonitorAlarm::noise);
    alarms.raise(BabyMonitorAlarm::noise);
    settle();
    // The second raise came while the first show was still unanswered and did not start another.
    ASSERT_EQ(facility.pending.size(), 1u);
    // Withdrawing during the show makes that pass stale, and raising again right away asks for a
    // new one.
    alarms.withdraw(BabyMonitorAlarm::noise);
    alarms.raise(BabyMonitorAlarm::noise);
    EXPECT_FALSE(facility.checks[0]()) << "the first pass's token is gone";
    // The stale pass's failure is not published; the second pass shows the alarm again.
    facility.pending[0].complete(false);
    settle();
    EXPECT_EQ(alarms.error(), nullptr);
    // The second show starts once the first has been answered, so the passes for the alarm do not
    // overlap.
    ASSERT_EQ(facility.pending.size(), 2u);
    EXPECT_TRUE(facility.checks[1]());
    facility.pending[1].complete(true);
    EXPECT_EQ(facility.take(), (std::vector<QString>{"show 890", "clear 890", "show 890"}));
    alarms.raise(BabyMonitorAlarm::noise);
    EXPECT_EQ(facility.take(), std::vector<QString>{}) << "still raised";
}

TEST(BabyMonitorAlarms, SilencingClearsEverythingForGoodAndAPeerNoLongerAllowedRaisesNothing)
{
    Facility facility;
    facility.hold = true;
    BabyMonitorAlarms alarms(facility.options());
    alarms.raise(BabyMonitorAlarm::noise);
    settle();
    alarms.silence();
    EXPECT_FALSE(facility.checks[0]());
    // The show fails after the silencing, when its pass no longer counts, so no error may be
    // published for it.
    facility.pending[0].complete(false);
    EXPECT_EQ(facility.take(), (std::vector<QString>{"show 890", "clear all"}));
    EXPECT_EQ(alarms.error(), nullptr);
    alarms.raise(BabyMonitorAlarm::linkLost);
    // At 5 percent the battery would otherwise raise an alarm; once silenced, neither this nor a
    // direct raise reaches the facility.
    alarms.receiveBattery(5);
    EXPECT_EQ(facility.take(), std::vector<QString>{});
    EXPECT_FALSE(alarms.enabled());

    Facility other;
    // A separate set of alarms shows that the missing permission alone stops a raise, without any
    // silencing.
    other.allowed = false;
    BabyMonitorAlarms revoked(other.options());
    revoked.raise(BabyMonitorAlarm::linkLost);
    EXPECT_EQ(other.take(), std::vector<QString>{});
}

} // namespace
} // namespace wendloper

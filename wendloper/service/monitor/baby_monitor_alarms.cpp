/*
 * Raises, shows and withdraws the monitor's alarms, with at most one show loop per alarm. Raising
 * stores a token and starts a detached loop that awaits the show option; withdrawing or silencing
 * drops the token, which makes a pending result stale, and asks the clear option to remove what is
 * shown. Battery reports feed the same raise and withdraw path. The detached coroutines share
 * ownership of the state, so they can outlive the object.
 */
#include "service/monitor/baby_monitor_alarms.h"

#include "monitor/baby_monitor_challenges.h"

#include "core/async.h"
#include "core/errors.h"

namespace wendloper {

struct BabyMonitorAlarms::State {
    Options options;
    bool enabled = true;
    bool gone = false;
    std::exception_ptr error;
    // A fresh object per raise: a pass applies its result only while the alarm keeps its token.
    std::map<BabyMonitorAlarm, std::shared_ptr<int>> tokens;
    // Alarms whose showLoop is still running, which may include ones already withdrawn.
    std::set<BabyMonitorAlarm> showing;
    std::unique_ptr<wendl::BabyMonitorHealth> battery;

    // Without an allowed option, every alarm is permitted.
    bool allowed() const { return !options.allowed || options.allowed(); }
    std::shared_ptr<int> token(BabyMonitorAlarm alarm) const
    {
        auto found = tokens.find(alarm);
        return found == tokens.end() ? nullptr : found->second;
    }
    void changed() const
    {
        if (!gone && options.changed)
            options.changed();
    }
};

BabyMonitorAlarms::BabyMonitorAlarms(Options options) : state_(std::make_shared<State>())
{
    state_->options = std::move(options);
}

BabyMonitorAlarms::~BabyMonitorAlarms()
{
    // Pending loops still hold the state; this flag makes their checks fail and stops further
    // change callbacks.
    state_->gone = true;
}

bool BabyMonitorAlarms::enabled() const
{
    return state_->enabled;
}

bool BabyMonitorAlarms::raised(BabyMonitorAlarm alarm) const
{
    return state_->tokens.count(alarm) != 0;
}

std::exception_ptr BabyMonitorAlarms::error() const
{
    return state_->error;
}

void BabyMonitorAlarms::raise(BabyMonitorAlarm alarm)
{
    if (!state_->enabled || state_->gone || !state_->allowed() || raised(alarm))
        return;
    // Stored before the loop starts, since showLoop ends at once when it finds no token.
    state_->tokens[alarm] = std::make_shared<int>(0);
    // If an earlier loop is still awaiting show, no second one starts: that loop sees the new
    // token and goes round again.
    if (state_->showing.insert(alarm).second)
        wendl::runDetached(showLoop(state_, alarm), QStringLiteral("baby monitor alarm"));
}

void BabyMonitorAlarms::withdraw(BabyMonitorAlarm alarm)
{
    if (state_->tokens.erase(alarm) != 0)
        wendl::runDetached(clearQuietly(state_, alarm), QStringLiteral("baby monitor alarm withdrawal"));
}

void BabyMonitorAlarms::silence()
{
    state_->enabled = false;
    state_->tokens.clear();
    wendl::runDetached(clearQuietly(state_, std::nullopt), QStringLiteral("baby monitor alarms"));
}

void BabyMonitorAlarms::receiveBattery(std::optional<std::int64_t> percent)
{
    if (!state_->battery)
        state_->battery = std::make_unique<wendl::BabyMonitorHealth>(
            state_->options.now ? state_->options.now : [] { return wendl::Micros(0); });
    const auto band = state_->battery->receiveBattery(percent);
    if (band == wendl::BabyMonitorBatteryBand::critical) {
        // The critical alarm replaces the low one, so both are not left raised.
        withdraw(BabyMonitorAlarm::lowBattery);
        raise(BabyMonitorAlarm::criticalBattery);
    } else if (band == wendl::BabyMonitorBatteryBand::low) {
        raise(BabyMonitorAlarm::lowBattery);
    } else if (!band && wendl::babyMonitorBatteryBand(percent) == wendl::BabyMonitorBatteryBand::normal) {
        // Reached only when the health object reports no band but the reading itself is normal;
        // other readings without a band leave raised alarms alone.
        withdraw(BabyMonitorAlarm::lowBattery);
        withdraw(BabyMonitorAlarm::criticalBattery);
    }
}

QCoro::Task<> BabyMonitorAlarms::showLoop(std::shared_ptr<State> state, BabyMonitorAlarm alarm)
{
    try {
        while (state->enabled && !state->gone) {
            const auto token = state->token(alarm);
            if (!token)
                break;
            // Weak, so a check kept by the show option does not keep the state alive.
            std::weak_ptr<State> weak = state;
            const BabyMonitorAlarmCheck valid = [weak, alarm, token] {
                const auto held = weak.lock();
                return held && !held->gone && held->enabled && held->token(alarm) == token && held->allowed();
            };
            try {
                const bool shown = co_await state->options.show(alarm, valid);
                if (valid()) {
                    state->error = shown ? nullptr
                                         : std::make_exception_ptr(wendl::StateError("Monitor alarm unavailable"));
                    state->changed();
                }
            } catch (...) {
                if (valid()) {
                    state->error = std::current_exception();
                    state->changed();
                }
            }
            // Same token: this raise is done, even if showing failed. After withdraw and raise
            // during the await the token differs, so the new raise gets its own pass.
            if (state->token(alarm) == token)
                break;
        }
    } catch (...) {
        state->showing.erase(alarm);
        throw;
    }
    state->showing.erase(alarm);
}

QCoro::Task<> BabyMonitorAlarms::clearQuietly(std::shared_ptr<State> state, std::optional<BabyMonitorAlarm> alarm)
{
    try {
        if (state->options.clear)
            co_await state->options.clear(alarm);
    } catch (...) {
    }
}

} // namespace wendloper

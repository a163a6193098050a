/*
 * Turns the battery plug-in's level, state and state signals into the battery source interface. A
 * read asks for level and state together under one time limit and maps whatever comes back to a
 * reading, empty when nothing usable arrived. State signals become change notices until the first
 * failure, or the first signal after disposal, cuts both connections.
 */
#include "service/diagnostics/plugin_battery_source.h"

#include "platform/battery_plugin.h"

#include "core/async.h"

#include <QPointer>

#include <utility>

namespace wendloper {

namespace {

struct LevelAndState {
    int level = 0;
    platform::BatteryState state = platform::BatteryState::unknown;
};

// Both asked at once; the plug-in stays alive for the frame's whole run.
QCoro::Task<LevelAndState> askBoth(std::shared_ptr<platform::BatteryPlugin> plugin)
{
    // Both tasks are created before the first await, so the second question does not wait for the
    // first answer.
    QCoro::Task<int> level = plugin->batteryLevel();
    QCoro::Task<platform::BatteryState> state = plugin->batteryState();
    LevelAndState both;
    both.level = co_await std::move(level);
    both.state = co_await std::move(state);
    co_return both;
}

} // namespace

PluginBatterySource::PluginBatterySource(std::shared_ptr<platform::BatteryPlugin> plugin, wendl::TimeSource &time)
    : plugin_(std::move(plugin)), time_(time)
{
    stateChanges_ = connect(plugin_.get(), &platform::BatteryPlugin::batteryStateChanged, this, [this] {
        if (disposed_) {
            endChanges(); // the first state after disposal ends the notices
            return;
        }
        Q_EMIT changes();
    });
    stateFailures_ = connect(plugin_.get(), &platform::BatteryPlugin::batteryStateFailed, this, [this] {
        // A failure ends the notices for good, so changesFailed goes out at most once, and not
        // after disposal.
        const bool open = !disposed_;
        endChanges();
        if (open) {
            Q_EMIT changesFailed();
        }
    });
}

PluginBatterySource::~PluginBatterySource() = default;

void PluginBatterySource::endChanges()
{
    disconnect(stateChanges_);
    disconnect(stateFailures_);
}

QCoro::Task<BatteryReading> PluginBatterySource::read()
{
    if (disposed_) {
        co_return BatteryReading{};
    }
    QPointer<PluginBatterySource> self(this);
    LevelAndState both;
    try {
        const wendl::Future<LevelAndState> limited = wendl::withTimeout(askBoth(plugin_), kReadLimit, time_);
        both = co_await limited;
    } catch (...) {
        co_return BatteryReading{};
    }
    // The source may have been deleted or disposed during the wait, so self is tested before any
    // member is touched.
    if (!self || self->disposed_ || both.state == platform::BatteryState::unknown) {
        co_return BatteryReading{};
    }
    BatteryReading reading;
    // A level outside 0 to 100, such as -1, leaves percent empty while the charging flag is still
    // filled in.
    if (both.level >= 0 && both.level <= 100) {
        reading.percent = both.level;
    }
    // A full battery counts as charging.
    reading.charging =
        both.state == platform::BatteryState::charging || both.state == platform::BatteryState::full;
    co_return reading;
}

QCoro::Task<> PluginBatterySource::dispose()
{
    // The connections stay until the next signal, whose handler sees the flag and cuts them.
    disposed_ = true;
    co_return;
}

} // namespace wendloper

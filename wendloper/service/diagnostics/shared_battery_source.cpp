/*
 * Puts one shared reader in front of a battery source and picks which source a device gets.
 * Concurrent reads join a single run of the inner read, and each caller checks afterwards whether
 * the shared reader still exists and is open.
 */
#include "service/diagnostics/shared_battery_source.h"

#include "service/diagnostics/android_battery_source.h"
#include "service/diagnostics/plugin_battery_source.h"
#include "service/relay/android_discovery_service.h"
#include "platform/battery_plugin.h"

#include <QPointer>

namespace wendloper {

namespace {

// The inner source stays alive for the whole read.
QCoro::Task<BatteryReading> readKeepingAlive(std::shared_ptr<BatterySource> inner)
{
    co_return co_await inner->read();
}

} // namespace

SharedBatterySource::SharedBatterySource(std::shared_ptr<BatterySource> inner) : inner_(std::move(inner))
{
    // Signal-to-signal connections pass the inner notices on unchanged.
    connect(inner_.get(), &BatterySource::changes, this, &BatterySource::changes);
    connect(inner_.get(), &BatterySource::changesFailed, this, &BatterySource::changesFailed);
}

SharedBatterySource::~SharedBatterySource() = default;

QCoro::Task<BatteryReading> SharedBatterySource::read()
{
    if (disposed_) {
        co_return BatteryReading{};
    }
    QPointer<SharedBatterySource> self(this);
    // The task gets its own reference to the inner source, so a read under way does not depend on
    // this object surviving.
    const std::shared_ptr<BatterySource> inner = inner_;
    const wendl::Future<BatteryReading> reading = reading_.run([inner] { return readKeepingAlive(inner); });
    const BatteryReading result = co_await reading;
    // A reader disposed or deleted during the wait gives the empty reading even when the inner
    // read succeeded.
    if (!self || self->disposed_) {
        co_return BatteryReading{};
    }
    co_return result;
}

QCoro::Task<> SharedBatterySource::dispose()
{
    if (disposed_) {
        co_return;
    }
    // Set before the await, so a second dispose() returns at once and new reads are refused while
    // the inner source is still closing.
    disposed_ = true;
    const std::shared_ptr<BatterySource> inner = inner_;
    co_await inner->dispose();
}

std::unique_ptr<BatterySource> deviceBatterySource(AndroidDiscoveryService *bridge, wendl::TimeSource &time,
                                                   std::unique_ptr<platform::BatteryPlugin> plugin)
{
    // A supported bridge wins even when a plug-in was passed in; the plug-in is then unused.
    if (bridge && bridge->supported()) {
        return std::make_unique<AndroidBatterySource>(*bridge);
    }
    if (!plugin) {
        plugin = platform::createSystemBatteryPlugin();
    }
    return std::make_unique<PluginBatterySource>(std::move(plugin), time);
}

} // namespace wendloper

#pragma once

#include "service/diagnostics/battery_source.h"

#include "core/async.h"

#include <memory>

namespace wendloper {

class AndroidDiscoveryService;

namespace platform {
class BatteryPlugin;
}

// One battery reader for all its users: concurrent reads share one read of the inner source (and
// its error), and its change notices are the inner source's.
class SharedBatterySource final : public BatterySource {
    Q_OBJECT

public:
    explicit SharedBatterySource(std::shared_ptr<BatterySource> inner);
    ~SharedBatterySource() override;

    QCoro::Task<BatteryReading> read() override;
    // Once: disposes the inner source.
    QCoro::Task<> dispose() override;

private:
    std::shared_ptr<BatterySource> inner_;
    wendl::SharedTask<BatteryReading> reading_;
    bool disposed_ = false;
};

// The device's battery reader: the bridge's when the platform discovery bridge is supported,
// otherwise the battery plug-in's (the desktop build's; `plugin` when given, else the system's).
// `time` must outlive the source.
std::unique_ptr<BatterySource> deviceBatterySource(AndroidDiscoveryService *bridge, wendl::TimeSource &time,
                                                   std::unique_ptr<platform::BatteryPlugin> plugin = nullptr);

} // namespace wendloper

#pragma once

#include "service/diagnostics/battery_source.h"

#include "core/time_source.h"

#include <QMetaObject>

#include <memory>

namespace wendloper {

namespace platform {
class BatteryPlugin;
}

// The battery through the platform's battery plug-in. A read never fails: an error, a read
// that takes longer than kReadLimit, an unknown state or a disposed source give the empty reading.
class PluginBatterySource final : public BatterySource {
    Q_OBJECT

public:
    static constexpr wendl::Micros kReadLimit = std::chrono::seconds(2);

    // `time` must outlive the source.
    PluginBatterySource(std::shared_ptr<platform::BatteryPlugin> plugin, wendl::TimeSource &time);
    ~PluginBatterySource() override;

    QCoro::Task<BatteryReading> read() override;
    QCoro::Task<> dispose() override;

private:
    void endChanges();

    std::shared_ptr<platform::BatteryPlugin> plugin_;
    wendl::TimeSource &time_;
    bool disposed_ = false;
    QMetaObject::Connection stateChanges_;
    QMetaObject::Connection stateFailures_;
};

} // namespace wendloper

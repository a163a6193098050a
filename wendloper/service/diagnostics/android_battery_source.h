#pragma once

#include "service/diagnostics/battery_source.h"

#include <QPointer>

namespace wendloper {

class AndroidDiscoveryService;

// The battery as the platform discovery bridge reports it: each read asks the bridge to refresh
// its battery values first; the bridge's change notices are the source's.
class AndroidBatterySource final : public BatterySource {
    Q_OBJECT

public:
    explicit AndroidBatterySource(AndroidDiscoveryService &bridge);

    QCoro::Task<BatteryReading> read() override;
    // Does nothing: the bridge belongs to the registry.
    QCoro::Task<> dispose() override;

private:
    QPointer<AndroidDiscoveryService> bridge_;
};

} // namespace wendloper

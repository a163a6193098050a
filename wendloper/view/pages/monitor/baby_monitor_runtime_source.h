#pragma once

// What the baby monitor page draws of its session's runtime, apart from the page's own state.

#include "view/pages/monitor/baby_monitor_page_decisions.h"

namespace wendloper {

class BabyMonitorRuntime;

class BabyMonitorRuntimeSource {
public:
    virtual ~BabyMonitorRuntimeSource() = default;
    // The runtime's fields of the page's inputs, the page's own left at their defaults; all of
    // them at their defaults without a runtime.
    virtual BabyMonitorPageInputs read(const BabyMonitorRuntime *runtime) const = 0;
};

// Reads the runtime's controller, input, video negotiation and recording session.
class BabyMonitorRuntimeReader final : public BabyMonitorRuntimeSource {
public:
    BabyMonitorPageInputs read(const BabyMonitorRuntime *runtime) const override;
};

} // namespace wendloper

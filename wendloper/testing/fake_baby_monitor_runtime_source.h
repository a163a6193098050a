#pragma once

#include "view/pages/monitor/baby_monitor_runtime_source.h"

namespace wendloper {

// A runtime source for tests: hands the page the inputs the test sets, whatever runtime it holds.
class FakeBabyMonitorRuntimeSource final : public BabyMonitorRuntimeSource {
public:
    BabyMonitorPageInputs read(const BabyMonitorRuntime *) const override { return inputs; }

    BabyMonitorPageInputs inputs;
};

} // namespace wendloper

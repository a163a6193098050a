#pragma once

// The program's maker of native finding bridges: each account's bridge goes over the program's
// channels, with the platform flag fixed when the graph was built (true only when the program's
// host answers the finding channel, which the desktop runner does not).

#include "platform/finding_native_host.h"

#include "core/time_source.h"

#include <QString>

#include <memory>

namespace wendloper {

class AppServices;

namespace platform {
class PlatformChannels;
}

class FindingNativeBridges {
public:
    FindingNativeBridges(std::shared_ptr<platform::PlatformChannels> channels, bool engine,
                         wendl::TimeSource &stopwatch);

    // Whether the program's host answers the finding channel.
    bool engine() const { return engine_; }
    // The bridge of `account`; StateError "Finding profile ownership unavailable" as the bridge's.
    std::unique_ptr<platform::FindingNativeHost> build(QString account, platform::FindingNativeHost::Reporter reporter,
                                                       platform::FindingNativeHost::Ownership ownership) const;

private:
    std::shared_ptr<platform::PlatformChannels> channels_;
    bool engine_ = false;
    wendl::TimeSource &stopwatch_;
};

// The graph's device finding step: registers the bridge maker. No finding runtime is started here.
void addFindingNativeBridges(AppServices &services, std::shared_ptr<platform::PlatformChannels> channels, bool engine,
                             wendl::TimeSource &stopwatch);

} // namespace wendloper

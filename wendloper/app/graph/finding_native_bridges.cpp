/*
 * Makes one native finding host per request from channels, an engine flag and a stopwatch that are
 * fixed at construction, and registers that maker with the services.
 */
#include "app/graph/finding_native_bridges.h"

#include "platform/platform_channels.h"
#include "service/core/app_services.h"

namespace wendloper {

FindingNativeBridges::FindingNativeBridges(std::shared_ptr<platform::PlatformChannels> channels, bool engine,
                                           wendl::TimeSource &stopwatch)
    : channels_(std::move(channels)), engine_(engine && channels_), stopwatch_(stopwatch)
{
    // The flag was already settled from the pointer as passed in: null channels with engine true
    // give engine_ false, and the substitute set here does not change that.
    if (!channels_) {
        // Nothing answers these: the bridges built over them claim nothing.
        channels_ = std::make_shared<platform::InProcessPlatformChannels>();
    }
}

std::unique_ptr<platform::FindingNativeHost>
FindingNativeBridges::build(QString account, platform::FindingNativeHost::Reporter reporter,
                            platform::FindingNativeHost::Ownership ownership) const
{
    // Can be called repeatedly, since the shared channels, flag and stopwatch stay here and only
    // the arguments are moved.
    return std::make_unique<platform::FindingNativeHost>(std::move(account), std::move(reporter),
                                                         std::move(ownership), *channels_, engine_, stopwatch_);
}

void addFindingNativeBridges(AppServices &services, std::shared_ptr<platform::PlatformChannels> channels, bool engine,
                             wendl::TimeSource &stopwatch)
{
    services.add(std::make_shared<FindingNativeBridges>(std::move(channels), engine, stopwatch));
}

} // namespace wendloper

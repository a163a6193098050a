/*
 * Chooses the hotspot driver from the platform value alone. The channels go only to the
 * method-channel driver, which android, apple, linux and web share; windows leaves them unused.
 */
#include "platform/hotspot_native_factory.h"

#include "platform/method_channel_hotspot_native.h"
#include "platform/windows_hotspot_native.h"

namespace wendloper {

std::unique_ptr<wendl::HotspotNative> createHotspotNative(FastLanePlatform platform,
                                                          platform::PlatformChannels &channels)
{
    if (platform == FastLanePlatform::windows) {
        return std::make_unique<WindowsHotspotNative>();
    }
    return std::make_unique<MethodChannelHotspotNative>(channels);
}

} // namespace wendloper

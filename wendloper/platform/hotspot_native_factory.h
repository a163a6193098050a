#pragma once

// The one hotspot driver of a fast-lane platform.

#include "lan/hotspot_native.h"
#include "platform/platform_channels.h"

#include <memory>

namespace wendloper {

enum class FastLanePlatform { android, apple, windows, linux, web };

// Windows: the WLAN worker's driver; any other platform: the method-channel driver.
std::unique_ptr<wendl::HotspotNative> createHotspotNative(FastLanePlatform platform,
                                                          platform::PlatformChannels &channels);

} // namespace wendloper

/*
 * Names the platform "linux" for builds that compile this source.
 */
#include "service/account/device_platform_name.h"

namespace wendloper {

const char *devicePlatformName()
{
    return "linux";
}

} // namespace wendloper

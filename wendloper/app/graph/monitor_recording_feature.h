#pragma once

#include <memory>

namespace wendloper {

class AppServices;
class LoggingService;

namespace platform {
class PlatformChannels;
}

// Registers the monitor recording store of the logged-in account, its inspector on `channels`.
// A store that cannot be built is logged and start-up goes on
// without it.
void addMonitorRecordingStorage(AppServices &services, std::shared_ptr<platform::PlatformChannels> channels,
                                const LoggingService &logging);

} // namespace wendloper

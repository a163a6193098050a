#pragma once

// The baby monitor page's port: the entry's availability and the session's installation over the
// application's media engine and clock.

#include <memory>

namespace wendloper {

class AppServices;

namespace platform {
class MediaEngine;
}

// Registers BabyMonitorPorts. Without `engine` the platform's own engine is made on first use and
// kept by the port.
void addBabyMonitorPagePorts(AppServices &services, std::shared_ptr<platform::MediaEngine> engine = nullptr);

} // namespace wendloper

#pragma once

// The platform's DNS-SD facilities for the LAN host: Avahi on Linux.

#include "platform/service_browser.h"
#include "platform/service_publisher.h"

#include <memory>

namespace wendloper::platform {

std::unique_ptr<wendl::ServicePublisher> createSystemServicePublisher();
std::unique_ptr<wendl::ServiceBrowsing> createSystemServiceBrowsing();

} // namespace wendloper::platform

/*
 * Supplies the Linux side of the service discovery factories: each call builds a new Avahi-backed
 * object that the caller owns through its interface.
 */
#include "platform/system_service_discovery.h"

#include "platform/avahi_service_browser.h"
#include "platform/avahi_service_publisher.h"

namespace wendloper::platform {

std::unique_ptr<wendl::ServicePublisher> createSystemServicePublisher()
{
    return std::make_unique<AvahiServicePublisher>();
}

std::unique_ptr<wendl::ServiceBrowsing> createSystemServiceBrowsing()
{
    return std::make_unique<AvahiServiceBrowsing>();
}

} // namespace wendloper::platform

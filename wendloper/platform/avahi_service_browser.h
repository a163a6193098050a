#pragma once

#include "platform/service_browser.h"

#include <memory>

namespace wendloper {

// Browses through the Avahi daemon (libavahi-client on the Qt event loop). Each found instance is
// reported once however many interfaces carry it; resolving collects an address per interface and
// protocol, reported as resolved and then updated. Where no daemon answers, initialize fails at
// once with StateError "Local service browsing unavailable: " and Avahi's reason; a daemon that
// goes away ends browsing with a stopped event.
class AvahiServiceBrowsing final : public wendl::ServiceBrowsing {
public:
    std::unique_ptr<wendl::ServiceBrowser> browser(QString serviceType) override;
};

} // namespace wendloper

#pragma once

#include "platform/service_publisher.h"

#include <memory>

namespace wendloper {

// Announces services through the Avahi daemon (libavahi-client on our own event-loop adapter).
// Where no daemon answers, a start fails at once with StateError "Local service announcement
// unavailable: " and Avahi's reason.
class AvahiServicePublisher final : public wendl::ServicePublisher {
public:
    AvahiServicePublisher();
    ~AvahiServicePublisher() override;
    AvahiServicePublisher(const AvahiServicePublisher &) = delete;
    AvahiServicePublisher &operator=(const AvahiServicePublisher &) = delete;

    std::unique_ptr<wendl::ServicePublication> publication(wendl::LocalService service) override;

    struct Private;

private:
    std::shared_ptr<Private> d_;
};

} // namespace wendloper

#pragma once

// The app invitation page's transport over the transport service.

#include "view/pages/app_invitation/app_invitation_ports.h"

#include <memory>

namespace wendloper {

class TransportService;

// Follows `transport` without holding it.
std::unique_ptr<AppInvitationTransport> appInvitationTransport(TransportService &transport);

} // namespace wendloper

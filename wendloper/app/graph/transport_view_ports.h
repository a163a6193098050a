#pragma once

// The page folders' transport ports, answered by the transport service.

#include <memory>

namespace wendloper {

class AppServices;
class TransportService;

// Registers each page folder's port over `transport`, which the ports keep alive.
void addTransportViewPorts(AppServices &services, const std::shared_ptr<TransportService> &transport);

} // namespace wendloper

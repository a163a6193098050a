#pragma once

#include <memory>

namespace wendloper {

class AppServices;
class TransportService;

// Registers what the home page and its conversation list read: the transport as they see it and
// the routes to the pages above them.
void addHomeServices(AppServices &services, const std::shared_ptr<TransportService> &transport);

} // namespace wendloper

// Connection maintenance, as it answers while hosting is not part of the build.

#include "transport/transport_service.h"

namespace wendloper {

QCoro::Task<> TransportService::maintainConnections()
{
    co_return;
}

} // namespace wendloper

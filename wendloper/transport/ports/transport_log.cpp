#include "transport/ports/transport_log.h"

namespace wendloper {

Q_LOGGING_CATEGORY(lcTransport, "wendl.transport")

} // namespace wendloper

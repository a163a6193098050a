/*
 * Defines the logging category that filter rules address as wendl.service.
 */
#include "service/core/service_log.h"

namespace wendloper {

Q_LOGGING_CATEGORY(lcService, "wendl.service")

} // namespace wendloper

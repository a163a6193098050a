/*
 * Defines the logging category that the database code writes to.
 */
#include "repository/repository_log.h"

namespace wendloper {

Q_LOGGING_CATEGORY(lcRepository, "wendl.repository")

} // namespace wendloper

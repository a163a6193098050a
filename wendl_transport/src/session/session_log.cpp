/*
 * Defines the Qt logging category used by the session code.
 */
#include "session/session_log.h"

namespace wendl {

Q_LOGGING_CATEGORY(sessionLog, "wendl.session")

} // namespace wendl

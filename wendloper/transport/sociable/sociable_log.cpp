/*
 * Defines the log category that the header declares, named wendl.transport.sociable.
 */
#include "transport/sociable/sociable_log.h"

namespace wendloper {

Q_LOGGING_CATEGORY(lcSociable, "wendl.transport.sociable")

} // namespace wendloper

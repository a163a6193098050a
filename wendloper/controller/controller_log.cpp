/*
 * Holds the one definition of the category its header declares.
 */
#include "controller/controller_log.h"

namespace wendloper {

Q_LOGGING_CATEGORY(lcController, "wendl.controller")

} // namespace wendloper

/*
 * Defines the lcApp logging category under the name "wendl.app".
 */
#include "app/shell/app_log.h"

namespace wendloper {

Q_LOGGING_CATEGORY(lcApp, "wendl.app")

} // namespace wendloper

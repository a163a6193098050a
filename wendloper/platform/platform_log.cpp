/*
 * Defines the logging category behind lcPlatform, under the name "wendl.platform".
 */
#include "platform/platform_log.h"

namespace wendloper {

Q_LOGGING_CATEGORY(lcPlatform, "wendl.platform")

} // namespace wendloper

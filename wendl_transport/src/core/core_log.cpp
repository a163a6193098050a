#include "core/core_log.h"

namespace wendl {

Q_LOGGING_CATEGORY(coreLog, "wendl.core")

} // namespace wendl

#include "runner_log.h"

namespace wendloper::runner {

Q_LOGGING_CATEGORY(lcRunner, "wendl.runner")

} // namespace wendloper::runner

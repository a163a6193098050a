/*
 * Defines the lcPages category under its runtime name, wendl.view.pages.
 */
#include "view/pages/root/pages_log.h"

namespace wendloper {

Q_LOGGING_CATEGORY(lcPages, "wendl.view.pages")

} // namespace wendloper

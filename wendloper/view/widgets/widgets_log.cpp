/*
 * Defines the lcWidgets log category, named wendl.view.widgets.
 */
#include "view/widgets/widgets_log.h"

namespace wendloper {

Q_LOGGING_CATEGORY(lcWidgets, "wendl.view.widgets")

} // namespace wendloper

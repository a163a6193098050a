#pragma once

#include "service/shell/app_ui.h"

namespace wendloper {

// A page built from the QML file at `url` in the navigator item's engine and context; `what`
// names it in the warning when it cannot be built.
PageBuilder qmlPageBuilder(QString url, QString what);

} // namespace wendloper

#pragma once

#include "service/shell/app_ui.h"

#include <QString>

namespace wendloper {

// A full page from the QML file at `url`, built under the navigator's item in that item's QML
// engine and context; `what` names the page in the log when it cannot be built.
PageBuilder qmlPageBuilder(QString url, QString what);

} // namespace wendloper

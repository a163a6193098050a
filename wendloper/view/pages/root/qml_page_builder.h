#pragma once

#include "service/shell/app_ui.h"

#include <QString>
#include <QVariantMap>

namespace wendloper {

// A full page from the QML file at `url`, built under the navigator's item in that item's QML
// engine and context; `what` names the page in the log when it cannot be built.
PageBuilder qmlPageBuilder(QString url, QString what);
// The same with the page's initial properties.
PageBuilder qmlPageBuilder(QString url, QString what, QVariantMap properties);

} // namespace wendloper

#pragma once

#include <QLoggingCategory>

namespace wendloper {

// The log category of everything in view/widgets/.
Q_DECLARE_LOGGING_CATEGORY(lcWidgets)

} // namespace wendloper

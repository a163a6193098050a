#pragma once

#include <QLoggingCategory>

namespace wendloper {

// The log category of everything in controller/.
Q_DECLARE_LOGGING_CATEGORY(lcController)

} // namespace wendloper

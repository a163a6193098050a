#pragma once

#include <QLoggingCategory>

namespace wendloper {

// The log category of everything in view/pages/.
Q_DECLARE_LOGGING_CATEGORY(lcPages)

} // namespace wendloper

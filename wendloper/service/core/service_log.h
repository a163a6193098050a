#pragma once

#include <QLoggingCategory>

namespace wendloper {

// The log category of everything in service/.
Q_DECLARE_LOGGING_CATEGORY(lcService)

} // namespace wendloper

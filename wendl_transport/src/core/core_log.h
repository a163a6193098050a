#pragma once

#include <QLoggingCategory>

namespace wendl {

// The log category of core/ ("wendl.core").
Q_DECLARE_LOGGING_CATEGORY(coreLog)

} // namespace wendl

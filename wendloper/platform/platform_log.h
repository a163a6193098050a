#pragma once

#include <QLoggingCategory>

namespace wendloper {

// The log category of everything in platform/.
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)

} // namespace wendloper

#pragma once

#include <QLoggingCategory>

namespace wendloper {

// The log category of everything in app/.
Q_DECLARE_LOGGING_CATEGORY(lcApp)

} // namespace wendloper

#pragma once

#include <QLoggingCategory>

namespace wendloper {

// The log of the database and its stores. No row content, message text or key in any line.
Q_DECLARE_LOGGING_CATEGORY(lcRepository)

} // namespace wendloper

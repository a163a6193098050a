#pragma once

// The one logging category of the session folder.

#include <QLoggingCategory>

namespace wendl {

Q_DECLARE_LOGGING_CATEGORY(sessionLog)

} // namespace wendl

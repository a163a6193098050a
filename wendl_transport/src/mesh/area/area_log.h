#pragma once

// The one logging category of the public area folder.

#include <QLoggingCategory>

namespace wendl {

Q_DECLARE_LOGGING_CATEGORY(areaLog)

} // namespace wendl

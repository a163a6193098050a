#pragma once

// The one logging category of the LAN folder.

#include <QLoggingCategory>

namespace wendl {

Q_DECLARE_LOGGING_CATEGORY(lanLog)

} // namespace wendl

#pragma once

// The one logging category of the mesh folder.

#include <QLoggingCategory>

namespace wendl {

Q_DECLARE_LOGGING_CATEGORY(meshLog)

} // namespace wendl

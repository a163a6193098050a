#pragma once

// The one logging category of the fast-lane folder.

#include <QLoggingCategory>

namespace wendl {

Q_DECLARE_LOGGING_CATEGORY(fastLaneLog)

} // namespace wendl

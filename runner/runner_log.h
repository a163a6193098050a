#pragma once

#include <QLoggingCategory>

namespace wendloper::runner {

// The log category of the runner.
Q_DECLARE_LOGGING_CATEGORY(lcRunner)

} // namespace wendloper::runner

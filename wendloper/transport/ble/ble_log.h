#pragma once

#include <QLoggingCategory>

namespace wendloper {

// The log category of everything in transport/ble/.
Q_DECLARE_LOGGING_CATEGORY(lcBle)

} // namespace wendloper

#pragma once

#include <QLoggingCategory>

namespace wendloper {

// The log category of the transport service (transport/).
Q_DECLARE_LOGGING_CATEGORY(lcTransport)

} // namespace wendloper

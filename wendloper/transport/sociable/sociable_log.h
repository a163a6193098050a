#pragma once

#include <QLoggingCategory>

namespace wendloper {

// The log category of the sociable endpoint and the wave photo channel (transport/sociable/).
Q_DECLARE_LOGGING_CATEGORY(lcSociable)

} // namespace wendloper

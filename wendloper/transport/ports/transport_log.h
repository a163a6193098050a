#pragma once

#include <QLoggingCategory>
#include <QString>

#include <exception>

namespace wendloper {

// The log category of the transport service (transport/).
Q_DECLARE_LOGGING_CATEGORY(lcTransport)

// The text of a caught failure for a log line; "unknown error" for what is not an exception.
QString failureText(std::exception_ptr error);

} // namespace wendloper

/*
 * Defines the transport's log category and turns a caught exception pointer into text by
 * rethrowing it and reading what().
 */
#include "transport/ports/transport_log.h"

namespace wendloper {

Q_LOGGING_CATEGORY(lcTransport, "wendl.transport")

QString failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &caught) {
        return QString::fromUtf8(caught.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace wendloper

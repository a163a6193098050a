/*
 * Both functions turn a caught exception into text by rethrowing it and letting the handlers pick
 * its type.
 */
#include "core/errors.h"

namespace wendl {

// Members initialize in declaration order, so message_ is already filled when utf8_ converts it.
WendlError::WendlError(QString message) : message_(std::move(message)), utf8_(message_.toUtf8()) {}

QString describeException(const std::exception_ptr &error)
{
    try {
        // A null `error` is undefined behaviour here.
        std::rethrow_exception(error);
    } catch (const WendlError &e) {
        return QString::fromLatin1(e.typeName()) + QStringLiteral(": ") + e.message();
    } catch (const std::exception &e) {
        return QStringLiteral("std::exception: ") + QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

QString exceptionMessage(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const WendlError &e) {
        // Must precede the std::exception handler, which would also catch WendlError.
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace wendl

/*
 * Turns a caught error into the one the caller sees, according to the form chosen for the
 * operation.
 */
#include "repository/database_errors.h"

namespace wendloper {

void DatabaseFailure::raise(std::exception_ptr error) const
{
    QString type = QStringLiteral("Exception");
    try {
        // Rethrowing is the way to learn the type behind an exception_ptr.
        std::rethrow_exception(error);
    } catch (const MessageAdmissionCancelled &) {
        throw;
    } catch (const wendl::WendlError &known) {
        type = QString::fromLatin1(known.typeName());
    } catch (...) {
        // Wrapped below like our own errors, under the generic type name.
    }
    switch (form_) {
    case Form::unwrapped:
        break;
    case Form::prefixed:
        throw DatabaseException(prefix_ + wendl::describeException(error));
    // With the prefix "Save failed (" a DatabaseException becomes "Save failed
    // (DatabaseException)"; its message is left out.
    case Form::typed:
        throw DatabaseException(prefix_ + type + QLatin1Char(')'));
    }
    std::rethrow_exception(error);
}

} // namespace wendloper

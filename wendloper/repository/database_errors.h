#pragma once

#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <type_traits>
#include <utility>

namespace wendloper {

// A failure of a database operation; its text form is "DatabaseException: " + message.
class DatabaseException : public wendl::WendlError {
public:
    using WendlError::WendlError;
    const char *typeName() const noexcept override { return "DatabaseException"; }
};

// Raised when a caller's admission test turns false while a message row is written; the write
// leaves no trace.
class MessageAdmissionCancelled : public wendl::WendlError {
public:
    MessageAdmissionCancelled() : WendlError(QStringLiteral("Message admission cancelled")) {}
    const char *typeName() const noexcept override { return "MessageAdmissionCancelled"; }
};

// The one error rule of database operations: how an operation's failure reaches its caller.
// MessageAdmissionCancelled always passes unchanged; an unwrapped operation passes every error
// unchanged; the others raise DatabaseException with the operation's text followed by the error.
class DatabaseFailure {
public:
    static DatabaseFailure unwrapped() { return DatabaseFailure(Form::unwrapped, QString()); }
    // `prefix` followed by "<type>: <message>" of the error.
    static DatabaseFailure prefixed(QString prefix)
    {
        return DatabaseFailure(Form::prefixed, std::move(prefix));
    }
    // `prefix` followed by the error's type name and ")".
    static DatabaseFailure typed(QString prefix) { return DatabaseFailure(Form::typed, std::move(prefix)); }

    [[noreturn]] void raise(std::exception_ptr error) const;

private:
    enum class Form { unwrapped, prefixed, typed };
    DatabaseFailure(Form form, QString prefix) : form_(form), prefix_(std::move(prefix)) {}

    Form form_;
    QString prefix_;
};

// Awaits `task` (already running) and passes its failure through `failure`.
template<typename T>
QCoro::Task<T> applyFailure(DatabaseFailure failure, QCoro::Task<T> task)
{
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return;
        } else {
            T result = co_await std::move(task);
            co_return result;
        }
    } catch (...) {
        error = std::current_exception();
    }
    failure.raise(error);
}

} // namespace wendloper

#pragma once

#include <QString>

#include <exception>
#include <utility>

namespace wendl {

// Base of every error this system raises on purpose. The message is the exact text callers and
// users see; typeName() is stable for logs (never typeid().name()).
class WendlError : public std::exception {
public:
    explicit WendlError(QString message);

    const QString &message() const noexcept { return message_; }
    virtual const char *typeName() const noexcept { return "WendlError"; }
    const char *what() const noexcept override { return utf8_.constData(); }

private:
    QString message_;
    QByteArray utf8_;
};

#define WENDL_DECLARE_ERROR(Name, Base)                                                            \
    class Name : public Base {                                                                     \
    public:                                                                                        \
        using Base::Base;                                                                          \
        const char *typeName() const noexcept override { return #Name; }                           \
    };

// Malformed wire or stored data; messages begin "Invalid ...".
WENDL_DECLARE_ERROR(FormatError, WendlError)
// Data from a newer protocol or record version; messages begin "Update required: ...".
WENDL_DECLARE_ERROR(UpdateRequiredError, WendlError)
// Misuse of sizes, counts or lifetimes.
WENDL_DECLARE_ERROR(ArgumentError, WendlError)
// An operation in the wrong state ("Session closed", "... retired", "... full").
WENDL_DECLARE_ERROR(StateError, WendlError)
// A facility this platform does not offer.
WENDL_DECLARE_ERROR(UnsupportedError, WendlError)
// An awaited operation did not finish within its limit; the operation itself may still complete.
WENDL_DECLARE_ERROR(TimeoutError, WendlError)

#undef WENDL_DECLARE_ERROR

// The one raising helper: throws E with the exact message. A literal is taken as Latin-1 (every
// message this system writes is ASCII); a QString as it is.
template <typename E>
[[noreturn]] void raise(const char *message)
{
    throw E(QString::fromLatin1(message));
}
template <typename E>
[[noreturn]] void raise(QString message)
{
    throw E(std::move(message));
}

// Short description of any caught exception for logs: "<type>: <message>".
QString describeException(const std::exception_ptr &error);
// The user-facing message of an exception: the WendlError text, else what(), else "Unknown error".
QString exceptionMessage(const std::exception_ptr &error);

} // namespace wendl

#pragma once

// Checks that a call fails with one exact error type and message.

#include "core/errors.h"

#include <gtest/gtest.h>

#include <QString>

#include <exception>

namespace wendl::test {

template<typename Error = FormatError, typename Call>
void expectError(Call &&call, const QString &message)
{
    try {
        call();
        ADD_FAILURE() << "no error; expected " << Error("").typeName() << " \""
                      << message.toStdString() << '"';
    } catch (const Error &error) {
        EXPECT_STREQ(error.typeName(), Error("").typeName());
        EXPECT_EQ(error.message().toStdString(), message.toStdString());
    }
}

// "<type>: <message>" of a recorded error, for comparing errors kept as values.
inline QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const WendlError &caught) {
        return QString::fromLatin1(caught.typeName()) + QStringLiteral(": ") + caught.message();
    } catch (...) {
        return QStringLiteral("(not an error of ours)");
    }
}

} // namespace wendl::test

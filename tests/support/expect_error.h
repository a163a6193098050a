#pragma once

// Checks that a call fails with one exact error type and message.

#include "core/errors.h"

#include <gtest/gtest.h>

#include <QString>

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

} // namespace wendl::test

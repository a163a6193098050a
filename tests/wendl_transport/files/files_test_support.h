#pragma once

// Shared pieces of the file-transfer tests: exact error checks, deterministic file contents, hashes.

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "support/pattern_bytes.h"
#include "support/printers.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <concepts>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace wendl::test {

// Checks that `action` throws exactly an `E` with exactly `message`.
template<typename E, typename F>
    requires std::invocable<F>
void expectError(F &&action, const QString &message)
{
    try {
        action();
        ADD_FAILURE() << "expected " << typeid(E).name() << " \"" << message.toStdString() << "\", nothing was thrown";
    } catch (const E &error) {
        EXPECT_EQ(error.message(), message) << "raised as " << error.typeName();
    } catch (const WendlError &error) {
        ADD_FAILURE() << "expected \"" << message.toStdString() << "\", got " << error.typeName() << " \""
                      << error.message().toStdString() << "\"";
    }
}

// The same for an exception held in a pointer (a failed future or task).
template<typename E>
void expectError(const std::exception_ptr &error, const QString &message)
{
    ASSERT_TRUE(error) << "expected \"" << message.toStdString() << "\", nothing failed";
    expectError<E>([&] { std::rethrow_exception(error); }, message);
}

inline QString sha256Hex(QByteArrayView bytes)
{
    return hexEncode(crypto::sha256(bytes));
}

} // namespace wendl::test

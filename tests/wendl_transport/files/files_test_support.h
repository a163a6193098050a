#pragma once

// Shared pieces of the file-transfer tests: exact error checks, deterministic file contents, hashes.

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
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

// Bytes that differ at every position of a segment and between files of different seeds.
inline QByteArray patternBytes(qint64 size, quint32 seed = 1)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint64 state = (quint64(seed) << 32) ^ 0x9E3779B97F4A7C15ull;
    qint64 i = 0;
    for (; i + 8 <= size; i += 8) {
        state ^= state << 13; // xorshift64
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(bytes.data() + i, &state, 8);
    }
    for (; i < size; ++i) {
        bytes[i] = char(state >> (8 * (i % 8)));
    }
    return bytes;
}

inline QString sha256Hex(QByteArrayView bytes)
{
    return hexEncode(crypto::sha256(bytes));
}

} // namespace wendl::test

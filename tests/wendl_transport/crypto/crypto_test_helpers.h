#pragma once

#include "core/errors.h"
#include "support/printers.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <functional>

namespace wendl::test {

// Vectors are written as the standards print them: hex, spaces allowed.
inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

inline void expectArgumentError(const std::function<void()> &call, const QString &message)
{
    try {
        call();
        ADD_FAILURE() << "expected ArgumentError \"" << message.toStdString() << '"';
    } catch (const ArgumentError &e) {
        EXPECT_EQ(e.message(), message);
    }
}

} // namespace wendl::test

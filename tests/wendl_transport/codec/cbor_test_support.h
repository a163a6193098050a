/*
 * Prints CBOR values in failed comparisons as diagnostic notation and converts hex to bytes and
 * back; PrintTo shares QCborValue's namespace so that GoogleTest finds it.
 */
#pragma once

#include <QByteArray>
#include <QCborValue>

#include <ostream>
#include <string>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QCborValue &value, std::ostream *os)
{
    *os << value.toDiagnosticNotation().toStdString();
}
QT_END_NAMESPACE

namespace wendl::test {

inline QByteArray fromHex(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

inline std::string toHex(const QByteArray &bytes)
{
    return bytes.toHex().toStdString();
}

} // namespace wendl::test

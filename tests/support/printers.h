/*
 * Writes strings in quotes, bytes as hex and lists in braces: { "a", "b" }, or { } when empty.
 */
#pragma once

// gtest printers so failures show text and bytes readably.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <ostream>

// gtest finds PrintTo by argument-dependent lookup, so it must share the Qt types' namespace.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &value, std::ostream *os)
{
    *os << '"' << value.toStdString() << '"';
}
inline void PrintTo(const QByteArray &value, std::ostream *os)
{
    *os << "hex:" << value.toHex().toStdString();
}
inline void PrintTo(const QStringList &value, std::ostream *os)
{
    *os << '{';
    for (qsizetype i = 0; i < value.size(); ++i) {
        *os << (i == 0 ? " " : ", ");
        PrintTo(value.at(i), os);
    }
    *os << " }";
}
QT_END_NAMESPACE

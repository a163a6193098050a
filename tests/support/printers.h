#pragma once

// gtest printers so failures show text and bytes readably.

#include <QByteArray>
#include <QString>

#include <ostream>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &value, std::ostream *os)
{
    *os << '"' << value.toStdString() << '"';
}
inline void PrintTo(const QByteArray &value, std::ostream *os)
{
    *os << "hex:" << value.toHex().toStdString();
}
QT_END_NAMESPACE

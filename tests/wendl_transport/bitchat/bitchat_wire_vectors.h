#pragma once

// The hand-packed wire vectors of tests/vectors/bitchat/wire.json (written by wire.py there).

#include "support/vectors.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace wendl::test {

inline const QJsonObject &bitchatWire()
{
    static const QJsonObject wire = QJsonDocument::fromJson(readVector(QStringLiteral("bitchat/wire.json"))).object();
    return wire;
}

// The bytes of a hex entry under a path of keys ("hi", "frame").
inline QByteArray wireBytes(std::initializer_list<const char *> path)
{
    QJsonValue value = bitchatWire();
    for (const char *key : path) {
        value = value.toObject().value(QLatin1String(key));
    }
    return QByteArray::fromHex(value.toString().toLatin1());
}

inline QList<QByteArray> wireList(const char *group, const char *key)
{
    QList<QByteArray> out;
    for (const QJsonValue &item : bitchatWire().value(QLatin1String(group)).toObject().value(QLatin1String(key)).toArray()) {
        out.append(QByteArray::fromHex(item.toString().toLatin1()));
    }
    return out;
}

} // namespace wendl::test

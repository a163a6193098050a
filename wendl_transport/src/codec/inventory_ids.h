#pragma once

#include "core/json.h"

#include <QString>
#include <QStringList>

namespace wendl {

// Lists of 24-character ids (18 bytes each, URL-safe base64) packed into one standard base64
// text: the 18-byte values concatenated, 24 characters per id, never padded.
class InventoryIds {
public:
    static constexpr int maxIds = 24;
    static constexpr int idBytes = 18;
    static constexpr qsizetype maxPackedLength = 576;

    // FormatError "Inventory limit exceeded" for more than 24 ids, "Invalid inventory ID" for an
    // id that is not a 24-character URL-safe token.
    static QString pack(const QStringList &ids);
    // FormatError "Invalid packed inventory" for a value that is not a text of at most 576
    // characters or not base64, "Invalid packed inventory length" for anything but the exact
    // standard form of whole 18-byte ids.
    static QStringList unpack(const Json &value);
    static QStringList unpack(const QString &packed);

    InventoryIds() = delete;
};

} // namespace wendl

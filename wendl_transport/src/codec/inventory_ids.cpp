/*
 * Converts between a list of ids and one packed base64 text by joining or slicing their 18-byte
 * values. Both directions throw FormatError at the first bad input, so a caller never gets a
 * partial list.
 */
#include "codec/inventory_ids.h"

#include "core/bytes.h"
#include "core/errors.h"

namespace wendl {

QString InventoryIds::pack(const QStringList &ids)
{
    if (ids.size() > maxIds) {
        throw FormatError(QStringLiteral("Inventory limit exceeded"));
    }
    QByteArray bytes;
    bytes.reserve(ids.size() * idBytes);
    for (const QString &id : ids) {
        const auto decoded = isToken(id) ? base64UrlDecode(id) : std::nullopt;
        if (!decoded || decoded->size() != idBytes) {
            throw FormatError(QStringLiteral("Invalid inventory ID"));
        }
        bytes.append(*decoded);
    }
    return base64Encode(bytes);
}

QStringList InventoryIds::unpack(const Json &value)
{
    if (!value.is_string()) {
        throw FormatError(QStringLiteral("Invalid packed inventory"));
    }
    return unpack(json::toQString(value));
}

QStringList InventoryIds::unpack(const QString &packed)
{
    // Checked before any decoding: 576 characters decode to at most 432 bytes, which is 24 ids of
    // 18 bytes, the same count pack allows.
    if (packed.size() > maxPackedLength) {
        throw FormatError(QStringLiteral("Invalid packed inventory"));
    }
    // Either alphabet decodes here; the exact-form check below then refuses URL-safe text.
    QString standard = packed;
    standard.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    const auto bytes = base64Decode(standard);
    if (!bytes) {
        throw FormatError(QStringLiteral("Invalid packed inventory"));
    }
    // 18 is a multiple of 3, so whole ids need no padding: 36 bytes give 48 characters and two
    // ids, while 20 bytes leave a remainder of 2 and are refused.
    if (bytes->size() % idBytes != 0 || base64Encode(*bytes) != packed) {
        throw FormatError(QStringLiteral("Invalid packed inventory length"));
    }
    QStringList ids;
    ids.reserve(bytes->size() / idBytes);
    for (qsizetype offset = 0; offset < bytes->size(); offset += idBytes) {
        ids.append(base64UrlEncode(QByteArrayView(*bytes).sliced(offset, idBytes), true));
    }
    return ids;
}

} // namespace wendl

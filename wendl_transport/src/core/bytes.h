#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>

namespace wendl {

// Standard padded base64 (RFC 4648 §4).
QString base64Encode(QByteArrayView bytes);
// Strict: rejects characters outside the alphabet and bad padding.
std::optional<QByteArray> base64Decode(QStringView text);

// URL-safe base64 (RFC 4648 §5), padded unless `omitPadding`.
QString base64UrlEncode(QByteArrayView bytes, bool omitPadding = false);
// Strict; accepts the text with or without its padding.
std::optional<QByteArray> base64UrlDecode(QStringView text);

// Lowercase hexadecimal.
QString hexEncode(QByteArrayView bytes);
// Strict: an even number of hex digits (either case), nothing else.
std::optional<QByteArray> hexDecode(QStringView text);
// True for exactly `length` lowercase hex digits (ids, content hashes: 64).
bool isLowerHex(QStringView text, qsizetype length);

// The length the texts of this system count: UTF-16 code units.
inline qsizetype utf16Length(QStringView text)
{
    return text.size();
}
qsizetype utf8Length(QStringView text);

// True when `text` matches ^[A-Za-z0-9_-]{24}$.
bool isToken(QStringView text);

} // namespace wendl

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>
#include <string>
#include <string_view>

namespace wendl {

// Standard padded base64 (RFC 4648 §4).
QString base64Encode(QByteArrayView bytes);
// Strict: rejects characters outside the alphabet and bad padding.
std::optional<QByteArray> base64Decode(QStringView text);
// The same two on UTF-8 text, as JSON values hold it.
std::string base64EncodeUtf8(QByteArrayView bytes);
std::optional<QByteArray> base64DecodeUtf8(std::string_view text);
// Only the exact text base64Encode writes: as base64DecodeUtf8, and also refusing a last
// character with bits set that no byte fills.
std::optional<QByteArray> base64DecodeCanonical(std::string_view text);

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

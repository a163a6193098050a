#pragma once

// Every wire and stored JSON value is an nlohmann::ordered_json: key order is kept as inserted,
// and integers stay apart from floating point (5 and 5.0 are different values).

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace wendl {

using Json = nlohmann::ordered_json;

namespace json {

// Compact form: no spaces; only '"', '\' and control characters are escaped ("/" and non-ASCII
// are written as they are). Invalid UTF-8 in a string throws FormatError("Invalid JSON text").
QByteArray write(const Json &value);
QString writeString(const Json &value);

// Arrays and objects nested deeper than this are refused by parse.
inline constexpr int kMaxDepth = 512;

// Parses one complete JSON text. Malformed input, or nesting deeper than kMaxDepth, throws
// FormatError(message).
Json parse(QByteArrayView text, const QString &message = QStringLiteral("Invalid JSON"));
Json parse(const QString &text, const QString &message = QStringLiteral("Invalid JSON"));

// Conversions between QString and the UTF-8 std::string the JSON values hold.
inline Json fromString(const QString &text)
{
    return Json(text.toStdString());
}
inline QString toQString(const Json &value)
{
    return QString::fromStdString(value.get_ref<const std::string &>());
}

// The value of an integer that fits 64 signed bits; none for anything else (5.0, "5", 2^64, and
// unsigned values above the signed range, which no field of this system accepts).
inline std::optional<std::int64_t> integer(const Json &value)
{
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return std::int64_t(unsignedValue);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

// Byte strings travel as JSON binary values (CBOR byte strings on the wire).
inline Json fromBytes(QByteArrayView bytes)
{
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data());
    return Json::binary(std::vector<std::uint8_t>(data, data + bytes.size()));
}

// The bytes of a binary field of a map; none when it is absent or not binary.
inline std::optional<QByteArray> bytesField(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_binary()) {
        return std::nullopt;
    }
    const auto &bytes = it->get_binary();
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

} // namespace json
} // namespace wendl

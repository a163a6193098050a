#pragma once

// Every wire and stored JSON value is an nlohmann::ordered_json: key order is kept as inserted,
// and integers stay apart from floating point (5 and 5.0 are different values).

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <climits>
#include <limits>
#include <string>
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
// UTF-8 bytes; a QByteArray or a literal converts to both forms above, so these pick the bytes.
Json parse(const QByteArray &text, const QString &message = QStringLiteral("Invalid JSON"));
Json parse(const char *text, const QString &message = QStringLiteral("Invalid JSON"));

// Conversions between QString and the UTF-8 std::string the JSON values hold.
Json fromString(const QString &text);
// Keeps every scalar value, a leading U+FEFF included.
QString toQString(const Json &value);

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

// Field getters of a JSON map. Each yields none when `map` is not an object, the field is absent
// or it holds another type; callers decide whether that is a default or an error.

// The field itself, of any type.
inline const Json *field(const Json &map, const char *key)
{
    if (!map.is_object()) {
        return nullptr;
    }
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// The UTF-8 bytes of a text field, without a conversion.
inline const std::string *rawTextField(const Json &map, const char *key)
{
    const Json *value = field(map, key);
    return value && value->is_string() ? &value->get_ref<const std::string &>() : nullptr;
}

std::optional<QString> textField(const Json &map, const char *key);

// A signed integer field; unsigned values above the int64 range are none.
inline std::optional<std::int64_t> intField(const Json &map, const char *key)
{
    const Json *value = field(map, key);
    if (!value || !value->is_number_integer()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
        return std::nullopt;
    }
    return value->get<std::int64_t>();
}

inline std::optional<bool> boolField(const Json &map, const char *key)
{
    const Json *value = field(map, key);
    return value && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

// True only for a boolean field that is exactly `true`.
inline bool isTrue(const Json &map, const char *key)
{
    return boolField(map, key).value_or(false);
}

// The bytes of a binary field.
inline std::optional<QByteArray> bytesField(const Json &map, const char *key)
{
    const Json *value = field(map, key);
    if (!value || !value->is_binary()) {
        return std::nullopt;
    }
    const auto &bytes = value->get_binary();
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

} // namespace json
} // namespace wendl

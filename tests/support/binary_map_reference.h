/*
 * Turns a Json map into CBOR bytes and back, with field names steering both directions. encodeMap
 * has pack build the value tree recursively and then encodes it; decodeMap decodes the bytes,
 * insists on a map at the top, and lets unpackMap and unpack call each other down the tree. A name
 * with an index in BinaryKeys travels as that integer, and its kind decides which strings may
 * travel as tagged bytes. No state is kept between calls, and input that breaks a rule raises
 * FormatError.
 */
#pragma once

// The binary map form built the slow way, through a QCborValue tree and CanonicalCbor, as the
// codec first did it: the reference BinaryCodec's direct encoder and decoder must match byte for
// byte and error for error.

#include "codec/binary_keys.h"
#include "codec/canonical_cbor.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"

#include <QCborArray>
#include <QCborMap>

#include <string>

namespace wendl::test::reference {

using FieldKind = BinaryKeys::FieldKind;

inline QString toText(const std::string &text)
{
    if (!utf8::isValid(reinterpret_cast<const std::uint8_t *>(text.data()), text.size())) {
        raise<FormatError>("Invalid Unicode text");
    }
    return utf8::decode(text);
}

// `kind` belongs to the field that holds `value`, and matters only for strings. Array items get
// unknown, so a string directly in an array stays text, while an object in an array looks up its
// own keys afresh.
inline QCborValue pack(const Json &value, FieldKind kind)
{
    switch (value.type()) {
    case Json::value_t::object: {
        QCborMap map;
        for (auto it = value.begin(); it != value.end(); ++it) {
            QCborValue packed = pack(it.value(), BinaryKeys::kindOf(it.key()));
            if (const auto index = BinaryKeys::indexOf(it.key())) {
                map.insert(qint64(*index), std::move(packed));
            } else {
                map.insert(toText(it.key()), std::move(packed));
            }
        }
        return map;
    }
    case Json::value_t::array: {
        QCborArray items;
        for (const Json &item : value) {
            items.append(pack(item, FieldKind::unknown));
        }
        return items;
    }
    case Json::value_t::string: {
        QString text = toText(value.get_ref<const std::string &>());
        if (kind == FieldKind::bytes) {
            // Only text that its bytes encode back to exactly may become bytes. "QR==" can at best
            // yield the one byte 0x41, whose encoding differs, so it stays text and decoding
            // returns it unchanged.
            if (auto bytes = base64Decode(text); bytes && base64Encode(*bytes) == text) {
                return CborBytesTag{std::move(*bytes), CborBytesTag::base64Tag}.toCbor();
            }
        } else if (kind == FieldKind::identifier && isLowerHex(text, 64)) {
            return CborBytesTag{*hexDecode(text), CborBytesTag::identifierTag}.toCbor();
        }
        return QCborValue(std::move(text));
    }
    case Json::value_t::binary: {
        const auto &bytes = value.get_binary();
        return QCborValue(
            QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())));
    }
    case Json::value_t::boolean:
        return QCborValue(value.get<bool>());
    case Json::value_t::null:
        return QCborValue(nullptr);
    case Json::value_t::number_integer:
        return QCborValue(qint64(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
        // Compared while still unsigned: 2^63 would turn negative in the cast below.
        if (value.get<std::uint64_t>() > std::uint64_t(CanonicalCbor::maxExactInteger)) {
            raise<FormatError>("CBOR number exceeds exact range");
        }
        return QCborValue(qint64(value.get<std::uint64_t>()));
    case Json::value_t::number_float:
        return QCborValue(value.get<double>());
    case Json::value_t::discarded:
        break;
    }
    raise<FormatError>("Unsupported CBOR value");
}

inline QByteArray encodeMap(const Json &map)
{
    return CanonicalCbor::encode(pack(map, FieldKind::unknown));
}

// Declared ahead because unpackMap and unpack call each other.
inline Json unpack(const QCborValue &value, const std::string &name, bool fileSegmentsAsBytes);

inline Json unpackMap(const QCborMap &map, bool fileSegmentsAsBytes)
{
    Json result = Json::object();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        std::string name;
        if (it.key().isInteger()) {
            const qint64 number = it.key().toInteger();
            if (number < 0) {
                raise<FormatError>("Invalid binary field");
            }
            // An index past the known names is kept rather than refused: with a count of 100, key
            // 100 would become "#100". Negative numbers must be gone by now, since the cast to
            // size_t would wrap them.
            name = number < BinaryKeys::count ? std::string(BinaryKeys::ids[std::size_t(number)])
                                              : "#" + std::to_string(number);
        } else {
            name = utf8::encodeStd(it.key().toString());
        }
        // Distinct CBOR keys can give one name, such as index 3 and the text of ids[3]. Without
        // this check emplace would silently keep the first value.
        if (result.contains(name)) {
            raise<FormatError>("Ambiguous binary field");
        }
        Json unpacked = unpack(it.value(), name, fileSegmentsAsBytes);
        result.emplace(std::move(name), std::move(unpacked));
    }
    return result;
}

inline Json unpack(const QCborValue &value, const std::string &name, bool fileSegmentsAsBytes)
{
    const FieldKind kind = BinaryKeys::kindOf(name);
    const bool segment = fileSegmentsAsBytes && name == "fileSegment";
    switch (value.type()) {
    case QCborValue::Map:
        return unpackMap(value.toMap(), fileSegmentsAsBytes);
    case QCborValue::Array: {
        Json items = Json::array();
        for (const auto &item : value.toArray()) {
            // Items inherit the array's name, so its kind and the segment rule bind each of them,
            // unlike in pack.
            items.push_back(unpack(item, name, fileSegmentsAsBytes));
        }
        return items;
    }
    case QCborValue::ByteArray:
        if (segment) {
            raise<FormatError>("Noncanonical disk segment bytes");
        }
        return json::fromBytes(value.toByteArray());
    case QCborValue::String:
        return Json(utf8::encodeStd(value.toString()));
    case QCborValue::Integer:
        return Json(std::int64_t(value.toInteger()));
    case QCborValue::Double:
        return Json(value.toDouble());
    case QCborValue::True:
        return Json(true);
    case QCborValue::False:
        return Json(false);
    case QCborValue::Null:
        return Json(nullptr);
    default:
        break;
    }
    // Tagged values have no case above and arrive here through the default.
    const std::optional<CborBytesTag> tag = CborBytesTag::from(value);
    if (!tag) {
        raise<FormatError>("Unsupported CBOR value");
    }
    const bool identifier = tag->tag == CborBytesTag::identifierTag;
    if (identifier && tag->bytes.size() != 32) {
        raise<FormatError>("Invalid hexadecimal identity");
    }
    // A field of unknown kind takes either tag; one of known kind takes only its own, so a base64
    // tag in an identifier field is refused.
    if (kind != FieldKind::unknown && kind != (identifier ? FieldKind::identifier : FieldKind::bytes)) {
        raise<FormatError>("Noncanonical byte field");
    }
    if (identifier) {
        return Json(utf8::encodeStd(hexEncode(tag->bytes)));
    }
    if (segment) {
        return json::fromBytes(tag->bytes);
    }
    return Json(utf8::encodeStd(base64Encode(tag->bytes)));
}

// `fileSegmentsAsBytes` reaches maps at every depth: a tagged "fileSegment" then comes back as
// binary Json instead of base64 text, and an untagged one raises.
inline Json decodeMap(QByteArrayView bytes, bool fileSegmentsAsBytes = false)
{
    const QCborValue value = CanonicalCbor::decode(bytes);
    if (!value.isMap()) {
        raise<FormatError>("Expected binary map");
    }
    return unpackMap(value.toMap(), fileSegmentsAsBytes);
}

} // namespace wendl::test::reference

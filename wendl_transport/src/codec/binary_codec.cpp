#include "codec/binary_codec.h"

#include "codec/binary_keys.h"
#include "codec/canonical_cbor.h"
#include "core/utf8.h"
#include "core/bytes.h"
#include "core/errors.h"

#include <QCborArray>
#include <QCborMap>

#include <cstring>
#include <limits>

namespace wendl {
namespace {

constexpr char magic0 = 0x57; // 'W'
constexpr char magic1 = 0x4C; // 'L'
constexpr qsizetype identifierBytes = 32;

using FieldKind = BinaryKeys::FieldKind;

QString toText(const std::string &text)
{
    if (!utf8::isValid(reinterpret_cast<const std::uint8_t *>(text.data()), text.size())) {
        raise<FormatError>("Invalid Unicode text");
    }
    return utf8::decode(text);
}

QCborValue packText(const std::string &raw, FieldKind kind)
{
    QString text = toText(raw);
    if (kind == FieldKind::bytes) {
        // Only the exact standard padded form becomes bytes, so unpacking restores the text.
        if (auto bytes = base64Decode(text); bytes && base64Encode(*bytes) == text) {
            return CborBytesTag{std::move(*bytes), CborBytesTag::base64Tag}.toCbor();
        }
    } else if (kind == FieldKind::identifier && isLowerHex(text, 2 * identifierBytes)) {
        return CborBytesTag{*hexDecode(text), CborBytesTag::identifierTag}.toCbor();
    }
    return QCborValue(std::move(text));
}

QCborValue pack(const Json &value, FieldKind kind)
{
    switch (value.type()) {
    case Json::value_t::object: {
        QCborMap map;
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string &key = it.key();
            QCborValue packed = pack(it.value(), BinaryKeys::kindOf(key));
            if (const auto index = BinaryKeys::indexOf(key)) {
                map.insert(qint64(*index), std::move(packed));
            } else {
                map.insert(toText(key), std::move(packed));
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
    case Json::value_t::string:
        return packText(value.get_ref<const std::string &>(), kind);
    case Json::value_t::binary: {
        const auto &bytes = value.get_binary();
        return QCborValue(QByteArray(reinterpret_cast<const char *>(bytes.data()),
                                     qsizetype(bytes.size())));
    }
    case Json::value_t::boolean:
        return QCborValue(value.get<bool>());
    case Json::value_t::null:
        return QCborValue(nullptr);
    case Json::value_t::number_integer:
        return QCborValue(qint64(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(CanonicalCbor::maxExactInteger)) {
            raise<FormatError>("CBOR number exceeds exact range");
        }
        return QCborValue(qint64(number));
    }
    case Json::value_t::number_float:
        return QCborValue(value.get<double>());
    case Json::value_t::discarded:
        break;
    }
    raise<FormatError>("Unsupported CBOR value");
}

Json jsonText(const QString &text)
{
    return Json(utf8::encodeStd(text));
}

struct Field {
    std::string_view name;
    FieldKind kind = FieldKind::unknown;
};

Json unpack(const QCborValue &value, const Field &field, bool fileSegmentsAsBytes);

Json unpackMap(const QCborMap &map, bool fileSegmentsAsBytes)
{
    Json result = Json::object();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QCborValue key = it.key();
        std::string name;
        if (key.isInteger()) {
            const qint64 number = key.toInteger();
            if (number < 0) {
                raise<FormatError>("Invalid binary field");
            }
            name = number < BinaryKeys::count ? std::string(BinaryKeys::ids[std::size_t(number)])
                                              : "#" + std::to_string(number);
        } else {
            name = utf8::encodeStd(key.toString());
        }
        if (result.contains(name)) {
            raise<FormatError>("Ambiguous binary field");
        }
        const Field field{name, BinaryKeys::kindOf(name)};
        Json unpacked = unpack(it.value(), field, fileSegmentsAsBytes);
        result.emplace(std::move(name), std::move(unpacked));
    }
    return result;
}

Json unpackTag(const CborBytesTag &tag, const Field &field, bool fileSegmentsAsBytes)
{
    const bool identifier = tag.tag == CborBytesTag::identifierTag;
    if (identifier && tag.bytes.size() != identifierBytes) {
        raise<FormatError>("Invalid hexadecimal identity");
    }
    if (field.kind != FieldKind::unknown &&
        field.kind != (identifier ? FieldKind::identifier : FieldKind::bytes)) {
        raise<FormatError>("Noncanonical byte field");
    }
    if (identifier) {
        return jsonText(hexEncode(tag.bytes));
    }
    if (fileSegmentsAsBytes && field.name == "fileSegment") {
        return json::fromBytes(tag.bytes);
    }
    return jsonText(base64Encode(tag.bytes));
}

Json unpack(const QCborValue &value, const Field &field, bool fileSegmentsAsBytes)
{
    switch (value.type()) {
    case QCborValue::Map:
        return unpackMap(value.toMap(), fileSegmentsAsBytes);
    case QCborValue::Array: {
        Json items = Json::array();
        for (const auto &item : value.toArray()) {
            items.push_back(unpack(item, field, fileSegmentsAsBytes));
        }
        return items;
    }
    case QCborValue::ByteArray:
        if (fileSegmentsAsBytes && field.name == "fileSegment") {
            raise<FormatError>("Noncanonical disk segment bytes");
        }
        return json::fromBytes(value.toByteArray());
    case QCborValue::String:
        return jsonText(value.toString());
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
    if (const auto tag = CborBytesTag::from(value)) {
        return unpackTag(*tag, field, fileSegmentsAsBytes);
    }
    // The decoder yields nothing else.
    raise<FormatError>("Unsupported CBOR value");
}

} // namespace

QByteArray BinaryCodec::frame(BinaryFrameType type, QByteArrayView payload)
{
    if (std::uint8_t(type) == 0 || payload.size() > maxPayload) {
        throw ArgumentError(QStringLiteral("Invalid binary frame"));
    }
    QByteArray bytes(headerSize + payload.size(), Qt::Uninitialized);
    char *p = bytes.data();
    const auto length = std::uint32_t(payload.size());
    p[0] = magic0;
    p[1] = magic1;
    p[2] = char(version);
    p[3] = char(std::uint8_t(type));
    p[4] = char(length >> 24);
    p[5] = char(length >> 16);
    p[6] = char(length >> 8);
    p[7] = char(length);
    if (!payload.isEmpty()) {
        std::memcpy(p + headerSize, payload.data(), std::size_t(payload.size()));
    }
    return bytes;
}

BinaryFrame BinaryCodec::parse(QByteArrayView bytes)
{
    if (bytes.size() < headerSize || !isBinary(bytes)) {
        raise<FormatError>("Invalid binary header");
    }
    const auto *p = reinterpret_cast<const std::uint8_t *>(bytes.data());
    if (p[2] != version) {
        throw UpdateRequiredError(QStringLiteral("Update required: unsupported binary version"));
    }
    const std::uint32_t length = (std::uint32_t(p[4]) << 24) | (std::uint32_t(p[5]) << 16) |
                                 (std::uint32_t(p[6]) << 8) | std::uint32_t(p[7]);
    if (p[3] == 0 || length > std::uint32_t(maxPayload) ||
        qsizetype(length) != bytes.size() - headerSize) {
        raise<FormatError>("Invalid binary frame length or type");
    }
    return BinaryFrame{BinaryFrameType(p[3]), bytes.sliced(headerSize)};
}

bool BinaryCodec::isBinary(QByteArrayView bytes)
{
    return bytes.size() >= 2 && bytes[0] == magic0 && bytes[1] == magic1;
}

QByteArray BinaryCodec::encodeMap(const Json &map)
{
    if (!map.is_object()) {
        throw ArgumentError(QStringLiteral("Expected binary map"));
    }
    return CanonicalCbor::encode(pack(map, FieldKind::unknown));
}

Json BinaryCodec::decodeMap(QByteArrayView bytes, bool fileSegmentsAsBytes)
{
    const QCborValue value = CanonicalCbor::decode(bytes);
    if (!value.isMap()) {
        raise<FormatError>("Expected binary map");
    }
    return unpackMap(value.toMap(), fileSegmentsAsBytes);
}

} // namespace wendl

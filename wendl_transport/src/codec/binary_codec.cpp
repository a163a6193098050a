/*
 * Builds and reads the length-prefixed frames of the own links, and converts JSON maps to and from
 * a compact canonical CBOR form. Encoding takes two passes: checkPackable walks the whole map for
 * refusals, then MapEncoder writes it recursively into a leased scratch output. Decoding runs
 * cbor::check over the whole input first, because MapDecoder then walks it with a bare pointer and
 * no bounds checks. Both directions look fields up in BinaryKeys, so they share one view of which
 * texts travel as tagged bytes. Framing and map conversion do not call each other.
 */
#include "codec/binary_codec.h"

#include "codec/binary_keys.h"
#include "codec/canonical_cbor.h"
#include "codec/cbor_wire.h"
#include "core/utf8.h"
#include "core/bytes.h"
#include "core/errors.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace wendl {
namespace {

constexpr char magic0 = 0x57; // 'W'
constexpr char magic1 = 0x4C; // 'L'
constexpr qsizetype identifierBytes = 32;

using FieldKind = BinaryKeys::FieldKind;

bool isValidText(const std::string &text)
{
    return utf8::isValid(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

std::string fromText(const QString &text)
{
    return utf8::encodeStd(text);
}

// Accepts exactly 64 characters. Uppercase digits are refused because the bytes keep no case, so
// such a text could not be restored as it was.
bool isLowerHexText(const std::string &text)
{
    return text.size() == std::size_t(2 * identifierBytes) &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The conversion's own failures, raised for the whole map before any byte is written: a value's
// before its key's, in map order.
void checkPackable(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object:
        for (auto it = value.begin(); it != value.end(); ++it) {
            checkPackable(it.value());
            if (!isValidText(it.key())) {
                raise<FormatError>("Invalid Unicode text");
            }
        }
        return;
    case Json::value_t::array:
        for (const Json &item : value) {
            checkPackable(item);
        }
        return;
    case Json::value_t::string:
        if (!isValidText(value.get_ref<const std::string &>())) {
            raise<FormatError>("Invalid Unicode text");
        }
        return;
    case Json::value_t::number_unsigned:
        // MapEncoder::value casts unsigned numbers to a signed 64-bit integer; without this limit
        // 2^64-1 would be written as -1.
        if (value.get<std::uint64_t>() > std::uint64_t(CanonicalCbor::maxExactInteger)) {
            raise<FormatError>("CBOR number exceeds exact range");
        }
        return;
    case Json::value_t::discarded:
        raise<FormatError>("Unsupported CBOR value");
    // Signed integers, doubles, booleans, null and byte values are not examined in this pass.
    default:
        return;
    }
}

// Writes the binary form of a checked JSON map straight into canonical CBOR: texts are already
// UTF-8 and byte values are copied once, into the output.
class MapEncoder {
public:
    QByteArray run(const Json &map)
    {
        // The top-level map belongs to no field, hence the unknown kind; nesting is counted from
        // depth 0.
        value(map, FieldKind::unknown, 0);
        return out_.take();
    }

private:
    // Writes a tagged byte string when the field's kind and the text's exact form both allow it,
    // and plain text otherwise. In a bytes field "AQI=" becomes the two bytes 01 02 under the
    // base64 tag, while "AQI" lacks its padding and stays text.
    void text(const std::string &raw, FieldKind kind, int depth)
    {
        if (kind == FieldKind::bytes) {
            // Only the exact standard padded form becomes bytes, so unpacking restores the text.
            if (const std::optional<QByteArray> bytes = base64DecodeCanonical(raw)) {
                // value() has already counted the tag at `depth`; the byte string inside it is a
                // second item, one level deeper.
                complexity_.count(depth + 1);
                out_.taggedBytes(CborBytesTag::base64Tag, *bytes);
                return;
            }
        } else if (kind == FieldKind::identifier && isLowerHexText(raw)) {
            complexity_.count(depth + 1);
            // The result of hexDecode is dereferenced without a test, which rests on
            // isLowerHexText having accepted the text just before.
            out_.taggedBytes(CborBytesTag::identifierTag, *hexDecode(utf8::decode(raw)));
            return;
        }
        out_.string(cbor::majorText, raw.data(), qsizetype(raw.size()));
    }

    // A dictionary key becomes its number and any other key stays text, so "id" is written as 2.
    // The key goes to the output that writeMap passes in, not to out_.
    void key(cbor::Output &keys, const std::string &name, int depth)
    {
        complexity_.count(depth + 1);
        if (const auto index = BinaryKeys::indexOf(name)) {
            keys.integer(*index);
        } else {
            keys.string(cbor::majorText, name.data(), qsizetype(name.size()));
        }
    }

    void value(const Json &value, FieldKind kind, int depth)
    {
        complexity_.count(depth);
        switch (value.type()) {
        case Json::value_t::object: {
            // The ordered object is a vector of entries, so entries are reached by position.
            const auto begin = value.get_ref<const Json::object_t &>().begin();
            cbor::writeMap(
                out_, *scratch_, qsizetype(value.size()),
                [&](cbor::Output &keys, qsizetype i) { key(keys, (begin + i)->first, depth); },
                [&](qsizetype i) {
                    const auto &entry = *(begin + i);
                    // The entry's own name decides how its text is packed, at every nesting level,
                    // not just at the top.
                    this->value(entry.second, BinaryKeys::kindOf(entry.first), depth + 1);
                });
            return;
        }
        case Json::value_t::array:
            if (value.size() > std::size_t(CanonicalCbor::maxEntries)) {
                raise<FormatError>("CBOR list too large");
            }
            out_.head(cbor::majorArray, value.size());
            for (const Json &item : value) {
                // List items do not inherit the field's kind: a base64 or hex text inside a list
                // is written as text even under a bytes or identifier key.
                this->value(item, FieldKind::unknown, depth + 1);
            }
            return;
        case Json::value_t::string:
            text(value.get_ref<const std::string &>(), kind, depth);
            return;
        case Json::value_t::binary: {
            const auto &bytes = value.get_binary();
            out_.string(cbor::majorBytes, reinterpret_cast<const char *>(bytes.data()),
                        qsizetype(bytes.size()));
            return;
        }
        case Json::value_t::boolean:
            out_.byte(value.get<bool>() ? cbor::simpleTrue : cbor::simpleFalse);
            return;
        case Json::value_t::null:
            out_.byte(cbor::simpleNull);
            return;
        case Json::value_t::number_integer:
            out_.integer(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            // The cast keeps the value because checkPackable has refused everything above
            // CanonicalCbor::maxExactInteger.
            out_.integer(std::int64_t(value.get<std::uint64_t>()));
            return;
        case Json::value_t::number_float:
            out_.number(value.get<double>());
            return;
        case Json::value_t::discarded:
            break;
        }
        raise<FormatError>("Unsupported CBOR value");
    }

    // Must be declared before out_: members are initialized in declaration order, and out_ is a
    // reference into what this lease holds.
    cbor::ScratchLease scratch_;
    cbor::Output &out_ = (*scratch_).out;
    cbor::Complexity complexity_;
};

// What the decoder knows about the field whose value it is reading. The name is a view of the key
// string local to map(), so a Field must not outlive that loop step.
struct Field {
    std::string_view name;
    FieldKind kind = FieldKind::unknown;
};

// Reads canonical CBOR that cbor::check accepted and unpacks it into the map form, with the
// binary form's own checks.
class MapDecoder {
public:
    // Keeps only the start pointer, no length. The input must have passed cbor::check and must
    // outlive the decoder and every view handed out through `taken`.
    MapDecoder(QByteArrayView bytes, bool fileSegmentsAsBytes)
        : p_(reinterpret_cast<const std::uint8_t *>(bytes.data())),
          fileSegmentsAsBytes_(fileSegmentsAsBytes)
    {
    }

    // With `name`, a top-level field of that name holding a plain byte string is left out of the
    // map and viewed in `taken`.
    Json run(std::string_view name = {}, std::optional<QByteArrayView> *taken = nullptr)
    {
        takenName_ = name;
        taken_ = taken;
        std::uint8_t major;
        // The major type is not tested here because both callers have already made sure that the
        // first item is a map.
        const std::uint64_t count = head(major);
        // Only the outermost map may hand out a view; nested maps are read with `top` false, and
        // so is the outermost one when there is no `taken`, which keeps taken_ from being
        // dereferenced while null.
        return map(count, taken != nullptr);
    }

private:
    // Reads an item's first byte and its argument and leaves p_ at what follows. The bytes 19 01
    // 00 give major type 0, info 25, a width of 2 and the value 256.
    std::uint64_t head(std::uint8_t &major)
    {
        const std::uint8_t initial = *p_++;
        major = initial >> 5;
        const std::uint8_t info = initial & 31;
        // Simple values return their info bits unread any further, so for a double p_ still stands
        // at its eight bytes and value() must consume them.
        if (major == cbor::majorSimple || info < 24) {
            return info;
        }
        const int width = 1 << (info - 24);
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) {
            value = (value << 8) | p_[i];
        }
        p_ += width;
        return value;
    }

    QByteArrayView contents(std::uint64_t length)
    {
        const auto *start = reinterpret_cast<const char *>(p_);
        p_ += length;
        return QByteArrayView(start, qsizetype(length));
    }

    static std::int64_t integer(std::uint8_t major, std::uint64_t argument)
    {
        // CBOR stores a negative n as -1 - n, so the argument 0 means -1 and 9 means -10.
        return major == cbor::majorNegative ? -1 - std::int64_t(argument)
                                            : std::int64_t(argument);
    }

    Json map(std::uint64_t count, bool top = false)
    {
        // Filled in place, room made once: growing the entries one by one copied every key at
        // each step, and each name went in as a copy.
        Json result = Json::object();
        Json::object_t &entries = result.get_ref<Json::object_t &>();
        entries.reserve(std::size_t(count));
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint8_t major;
            const std::uint64_t argument = head(major);
            std::string name;
            if (major == cbor::majorText) {
                const QByteArrayView text = contents(argument);
                name.assign(text.data(), std::size_t(text.size()));
            } else {
                const std::int64_t number = integer(major, argument);
                if (number < 0) {
                    raise<FormatError>("Invalid binary field");
                }
                // A number past the dictionary is not refused: 125 becomes the name "#125", whose
                // kind is unknown.
                if (number < BinaryKeys::count) {
                    name = BinaryKeys::ids[std::size_t(number)];
                } else {
                    // Appended rather than `"#" + text`: GCC 12 reports that insertion at the front as an
                    // overflowing, overlapping copy.
                    name = '#';
                    name += std::to_string(number);
                }
            }
            const bool takable = top && name == takenName_;
            // One name can arrive in two spellings, as the number 2 and as the text "id", so
            // duplicates are compared after translation. A taken field never enters `entries`,
            // which is why `taken_` is tested as well.
            if ((takable && taken_->has_value()) ||
                std::any_of(entries.begin(), entries.end(), [&](const auto &entry) { return entry.first == name; })) {
                raise<FormatError>("Ambiguous binary field");
            }
            const Field field{name, BinaryKeys::kindOf(name)};
            // Peeks at the next item's major type without moving p_. A tagged byte string has the
            // tag major type, so it takes the normal path below and lands in the map.
            if (takable && (*p_ >> 5) == cbor::majorBytes && !isFileSegment(field)) {
                std::uint8_t bytesMajor;
                *taken_ = contents(head(bytesMajor));
                continue;
            }
            // The value is unpacked before the name is moved into `entries`, because `field` still
            // views `name`.
            Json unpacked = value(field);
            entries.emplace_back(std::move(name), std::move(unpacked));
        }
        return result;
    }

    // Matches by name at any depth, and only when the caller asked for raw segments.
    bool isFileSegment(const Field &field) const
    {
        return fileSegmentsAsBytes_ && field.name == "fileSegment";
    }

    Json tagged(std::uint64_t tag, const Field &field)
    {
        std::uint8_t major;
        const QByteArrayView bytes = contents(head(major));
        const bool identifier = tag == CborBytesTag::identifierTag;
        if (identifier && bytes.size() != identifierBytes) {
            raise<FormatError>("Invalid hexadecimal identity");
        }
        // An unknown field takes either tag, a plain field neither, and the other two kinds only
        // their own: "signature" under the identifier tag is refused.
        if (field.kind != FieldKind::unknown &&
            field.kind != (identifier ? FieldKind::identifier : FieldKind::bytes)) {
            raise<FormatError>("Noncanonical byte field");
        }
        if (identifier) {
            return Json(fromText(hexEncode(bytes)));
        }
        if (isFileSegment(field)) {
            return json::fromBytes(bytes);
        }
        return Json(base64EncodeUtf8(bytes));
    }

    Json value(const Field &field)
    {
        std::uint8_t major;
        const std::uint64_t argument = head(major);
        switch (major) {
        case cbor::majorUnsigned:
        case cbor::majorNegative:
            return Json(integer(major, argument));
        case cbor::majorBytes:
            // With raw segments on, the tagged form also yields a JSON byte value, so accepting
            // untagged bytes would give one value two encodings.
            if (isFileSegment(field)) {
                raise<FormatError>("Noncanonical disk segment bytes");
            }
            return json::fromBytes(contents(argument));
        case cbor::majorText: {
            const QByteArrayView text = contents(argument);
            return Json(std::string(text.data(), std::size_t(text.size())));
        }
        case cbor::majorArray: {
            Json items = Json::array();
            items.get_ref<Json::array_t &>().reserve(std::size_t(argument));
            for (std::uint64_t i = 0; i < argument; ++i) {
                // Items are read with the list's own field, so a tagged item is held to the same
                // kind rule as a direct value would be.
                items.push_back(value(field));
            }
            return items;
        }
        case cbor::majorMap:
            return map(argument);
        case cbor::majorTag:
            return tagged(argument, field);
        default:
            break;
        }
        // Puts the major type bits back to recover the initial byte: info 21 gives 0xF5, the CBOR
        // code for true.
        switch (std::uint8_t(0xE0 | argument)) {
        case cbor::simpleFalse:
            return Json(false);
        case cbor::simpleTrue:
            return Json(true);
        case cbor::simpleNull:
            return Json(nullptr);
        default: {
            // The checked input holds no other simple value than a double.
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) {
                bits = (bits << 8) | p_[i];
            }
            p_ += 8;
            double number;
            // The bits were assembled most significant first, so copying them into a double yields
            // the number on any host byte order.
            std::memcpy(&number, &bits, 8);
            return Json(number);
        }
        }
    }

    // The one read position shared by all methods; each of them leaves it just past what it
    // consumed, so the order of the calls is the order of the input.
    const std::uint8_t *p_;
    bool fileSegmentsAsBytes_;
    std::string_view takenName_;
    std::optional<QByteArrayView> *taken_ = nullptr;
};

} // namespace

QByteArray BinaryCodec::frame(BinaryFrameType type, QByteArrayView payload)
{
    // Bounding the size first also means that the 32-bit length below cannot lose bits.
    if (std::uint8_t(type) == 0 || payload.size() > maxPayload) {
        throw ArgumentError(QStringLiteral("Invalid binary frame"));
    }
    // The buffer starts uninitialized, so the eight header bytes and the whole payload must all be
    // written below.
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
    // An empty view may hold a null pointer, which must not be passed to memcpy even for zero
    // bytes.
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
    // Tested before length and type, so a frame of another version is reported as such even if the
    // rest of its header would not pass.
    if (p[2] != version) {
        throw UpdateRequiredError(QStringLiteral("Update required: unsupported binary version"));
    }
    const std::uint32_t length = (std::uint32_t(p[4]) << 24) | (std::uint32_t(p[5]) << 16) |
                                 (std::uint32_t(p[6]) << 8) | std::uint32_t(p[7]);
    // The length must match exactly: a 10-byte payload needs an 18-byte input, and trailing bytes
    // are refused as well as missing ones.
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
    // Runs before the encoder exists, so these refusals come before any output; MapEncoder::value
    // relies on its number limit.
    checkPackable(map);
    return MapEncoder().run(map);
}

Json BinaryCodec::decodeMap(QByteArrayView bytes, bool fileSegmentsAsBytes)
{
    // Must come first: reading bytes[0] and the decoder's unchecked pointer walk both depend on
    // it.
    cbor::check(bytes);
    if ((std::uint8_t(bytes[0]) >> 5) != cbor::majorMap) {
        raise<FormatError>("Expected binary map");
    }
    return MapDecoder(bytes, fileSegmentsAsBytes).run();
}

Json BinaryCodec::decodeMapTakingBytes(QByteArrayView bytes, std::string_view name,
                                       std::optional<QByteArrayView> &taken)
{
    // An old value would make the decoder report the field as ambiguous at its first appearance,
    // and would remain with the caller if the check throws.
    taken.reset();
    cbor::check(bytes);
    if ((std::uint8_t(bytes[0]) >> 5) != cbor::majorMap) {
        raise<FormatError>("Expected binary map");
    }
    return MapDecoder(bytes, false).run(name, &taken);
}

} // namespace wendl

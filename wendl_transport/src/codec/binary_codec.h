#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wendl {

// Frame types of the own links. Values are on the wire: append new types, never renumber. A
// parsed frame may carry any value 1..255; mesh envelope decoders take every type from
// `privateSealed` up.
enum class BinaryFrameType : std::uint8_t {
    sessionControl = 1,
    noiseHandshake = 2,
    noiseTransport = 3,
    meshEnvelope = 4,
    committedChannel = 5,
    application = 6,
    meshSession = 7,
    secureDatagram = 8,
    privateSealed = 9,
};

// Every frame type with its wire name, in wire order.
struct BinaryFrameTypeName {
    BinaryFrameType type;
    std::string_view name;
};
inline constexpr std::array<BinaryFrameTypeName, 9> binaryFrameTypes{{
    {BinaryFrameType::sessionControl, "sessionControl"},
    {BinaryFrameType::noiseHandshake, "noiseHandshake"},
    {BinaryFrameType::noiseTransport, "noiseTransport"},
    {BinaryFrameType::meshEnvelope, "meshEnvelope"},
    {BinaryFrameType::committedChannel, "committedChannel"},
    {BinaryFrameType::application, "application"},
    {BinaryFrameType::meshSession, "meshSession"},
    {BinaryFrameType::secureDatagram, "secureDatagram"},
    {BinaryFrameType::privateSealed, "privateSealed"},
}};

// The wire name of a listed type, or none for a type no registry entry names.
constexpr std::optional<std::string_view> frameTypeName(BinaryFrameType type)
{
    for (const BinaryFrameTypeName &entry : binaryFrameTypes) {
        if (entry.type == type) {
            return entry.name;
        }
    }
    return std::nullopt;
}

// A parsed frame: its type and a view of the payload inside the parsed bytes (no copy).
struct BinaryFrame {
    BinaryFrameType type{};
    QByteArrayView payload;
};

// Frames of the own links and the compact binary form of string-keyed maps.
//
// Frame layout (big-endian):
//   0      2      3      4              8
//   +------+------+------+--------------+---------...
//   | "WL" | ver 4| type | payload size | payload
//   +------+------+------+--------------+---------...
//
// In the binary form, dictionary keys become their numbers, base64 texts of byte fields travel
// as tag-22 byte strings and 64-digit hex identifiers as tag-23 32-byte strings. Byte values in
// the map form are JSON binary values.
class BinaryCodec {
public:
    static constexpr std::uint8_t version = 4;
    static constexpr qsizetype headerSize = 8;
    static constexpr qsizetype maxPayload = 65535;

    // Header plus a copy of the payload. ArgumentError "Invalid binary frame" for type 0 or a
    // payload of 65,536 bytes or more.
    static QByteArray frame(BinaryFrameType type, QByteArrayView payload);
    // FormatError "Invalid binary header" / "Invalid binary frame length or type", or
    // UpdateRequiredError for another version. The payload is a view into `bytes`.
    static BinaryFrame parse(QByteArrayView bytes);
    // True when `bytes` starts with the magic; links tell frames from texts with it.
    static bool isBinary(QByteArrayView bytes);

    // Packs a JSON object and returns its canonical CBOR. FormatError from the encoder.
    static QByteArray encodeMap(const Json &map);
    // Decodes and unpacks; FormatError at the first violation ("Expected binary map" for a
    // top-level value that is not a map). With `fileSegmentsAsBytes`, "fileSegment" values come
    // back as raw bytes.
    static Json decodeMap(QByteArrayView bytes, bool fileSegmentsAsBytes = false);
    // decodeMap, except that a top-level field `name` holding a byte string is left out of the map
    // and viewed in `taken`, inside `bytes`, instead of copied; `taken` is none when that field is
    // absent or holds another type (it is then in the map as decodeMap gives it).
    static Json decodeMapTakingBytes(QByteArrayView bytes, std::string_view name,
                                     std::optional<QByteArrayView> &taken);

    BinaryCodec() = delete;
};

} // namespace wendl

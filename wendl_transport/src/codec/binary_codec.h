#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

namespace wendl {

// Frame types of the own links. Decoders of mesh envelopes also take every type from 9 up.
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

// A parsed frame: its type and a view of the payload inside the parsed bytes (no copy).
struct BinaryFrame {
    int type = 0;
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

    // Header plus a copy of the payload. ArgumentError "Invalid binary frame" for a type outside
    // 1..255 or a payload of 65,536 bytes or more.
    static QByteArray frame(int type, QByteArrayView payload);
    static QByteArray frame(BinaryFrameType type, QByteArrayView payload)
    {
        return frame(int(type), payload);
    }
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

    BinaryCodec() = delete;
};

} // namespace wendl

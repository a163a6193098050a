#pragma once

#include "core/time_source.h"

#include <QByteArray>

#include <cstdint>

namespace wendloper {

// What a link frame carries: the kind in the low 7 bits of a fragment's first byte. Kind 0 and
// kinds above 3 do not exist.
enum class BleFrameKind : std::uint8_t { hello = 1, mesh = 2, closeNotice = 3 };

// A link frame put together again from its fragments.
struct BleFrame {
    BleFrameKind kind = BleFrameKind::mesh;
    std::uint32_t linkId = 0;
    QByteArray bytes;
    // From the first fragment's arrival to completion.
    wendl::Micros age{0};
};

// The fragments of one frame, produced one at a time: only the current fragment exists.
class BleFragments {
public:
    // Number of fragments of the whole frame.
    int count() const { return count_; }
    // Index of the current fragment; equals count() once every fragment was taken.
    int index() const { return index_; }
    bool atEnd() const { return index_ >= count_; }
    // The current fragment (header and payload); only valid while !atEnd(). Written into the
    // previous fragment's buffer when no one holds that one any more.
    QByteArray current() const;
    void advance() { ++index_; }

private:
    friend struct BleFraming;
    QByteArray frame_;
    mutable QByteArray packet_;
    std::uint32_t linkId_ = 0;
    std::uint32_t frameId_ = 0;
    std::uint8_t kind_ = 0;
    int payloadSize_ = 0;
    int count_ = 0;
    int index_ = 0;
};

// The fragment format of a link frame on one Bluetooth LE write or notification (big-endian):
//
//   byte 0      bit 7 = 1 (framing marker), bits 0-6 the frame kind
//   bytes 1-4   link id (never 0)
//   bytes 5-8   frame id
//   bytes 9-10  bit 15: last fragment; bits 0-14: fragment index from 0
//   bytes 11-   payload, at least 1 byte
struct BleFraming {
    static constexpr int headerLength = 11;
    static constexpr int minPacketLength = 20;
    static constexpr int maxPacketLength = 512;
    static constexpr qsizetype maxFrameLength = 23552;
    static constexpr std::uint16_t lastFragmentBit = 0x8000;
    static constexpr std::uint8_t markerBit = 0x80;

    // Cuts `frame` into fragments of at most `packetLength` bytes (clamped to 20..512). Throws the
    // ArgumentError "Invalid BLE frame size" unless the frame is 1 to 23552 bytes.
    static BleFragments fragment(QByteArray frame, std::uint32_t linkId, std::uint32_t frameId,
                                 BleFrameKind kind, int packetLength);
};

} // namespace wendloper

#pragma once

#include "bitchat/bitchat_frame.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

namespace wendl {

// One public mesh frame of this system carried through the Bitchat mesh: a Bitchat v1 frame of
// type 160, no recipient, signature, compression or flag 0x10, at most 512 bytes, TTL 0 to 7.
//
//   0     1     2     3           11    12        14       22                26
//   +-----+-----+-----+-----------+-----+---------+--------+-----------------+--------...
//   | v 1 | 160 | TTL | time (ms) | 00  | length  | sender | 87 68 76 01     | mesh frame
//   +-----+-----+-----+-----------+-----+---------+--------+-----------------+--------...
//
// The TTL is the number of hops the carried message may still take.
class BitchatPublicEnvelope {
public:
    static constexpr int frameType = 160;
    static constexpr int maxTtl = 7;
    static constexpr qsizetype maxFrameBytes = 512;
    // Header, sender and magic.
    static constexpr qsizetype overheadBytes = 26;
    static constexpr qsizetype maxOpaqueBytes = maxFrameBytes - overheadBytes;
    static const QByteArray &magic();

    // The envelope of `opaque` for a link packet of `maxPacketLength` bytes. FormatError "Invalid
    // bounded Bitchat public envelope" for a TTL outside 0..7, no opaque bytes, or more than
    // min(maxPacketLength, 512) - 26 of them.
    static BitchatPublicEnvelope v1(qsizetype maxPacketLength, QByteArrayView opaque, int ttl, QByteArrayView sender,
                                    std::uint64_t timestamp);
    // The envelope a received frame carries, or none.
    static std::optional<BitchatPublicEnvelope> tryDecode(const BitchatFrame &frame);

    const BitchatFrame &frame() const { return frame_; }
    // The carried mesh frame: the payload after the magic.
    QByteArrayView opaqueBytes() const;

private:
    explicit BitchatPublicEnvelope(BitchatFrame frame) : frame_(std::move(frame)) {}
    BitchatFrame frame_;
};

} // namespace wendl

/*
 * Cuts a link frame into numbered packets on demand. fragment() checks the size and fixes payload
 * size and count; the caller then alternates current() and advance() until atEnd().
 */
#include "transport/ble/ble_framing.h"

#include "core/errors.h"

#include <QtEndian>

#include <algorithm>

namespace wendloper {

QByteArray BleFragments::current() const
{
    Q_ASSERT_X(!atEnd(), "BleFragments::current", "no fragment is left");
    const qsizetype offset = qsizetype(index_) * payloadSize_;
    const qsizetype length = std::min<qsizetype>(payloadSize_, frame_.size() - offset);
    const bool last = index_ == count_ - 1;

    const qsizetype size = BleFraming::headerLength + length;
    if (packet_.isDetached() && packet_.capacity() >= size) {
        packet_.resize(size);
    } else {
        packet_ = QByteArray(size, Qt::Uninitialized);
    }
    auto *out = reinterpret_cast<uchar *>(packet_.data());
    out[0] = uchar(kind_ | BleFraming::markerBit);
    qToBigEndian<quint32>(linkId_, out + 1);
    qToBigEndian<quint32>(frameId_, out + 5);
    // The index stays clear of bit 15: the smallest payload, 20 - 11 = 9 bytes, cuts the longest
    // frame into 2617 fragments.
    qToBigEndian<quint16>(quint16(index_ | (last ? BleFraming::lastFragmentBit : 0)), out + 9);
    std::copy_n(frame_.constData() + offset, length, packet_.data() + BleFraming::headerLength);
    return packet_;
}

BleFragments BleFraming::fragment(QByteArray frame, std::uint32_t linkId, std::uint32_t frameId,
                                  BleFrameKind kind, int packetLength)
{
    if (frame.isEmpty() || frame.size() > maxFrameLength) {
        wendl::raise<wendl::ArgumentError>("Invalid BLE frame size");
    }
    BleFragments fragments;
    fragments.payloadSize_ = std::clamp(packetLength, minPacketLength, maxPacketLength) - headerLength;
    // Rounds up: a packet length of 185 leaves 174 payload bytes, so 400 bytes give (400 + 173) /
    // 174 = 3 fragments, the last with 52 bytes.
    fragments.count_ = int((frame.size() + fragments.payloadSize_ - 1) / fragments.payloadSize_);
    // Moved only now, as the count above needs the size.
    fragments.frame_ = std::move(frame);
    fragments.linkId_ = linkId;
    fragments.frameId_ = frameId;
    fragments.kind_ = std::uint8_t(kind);
    return fragments;
}

} // namespace wendloper

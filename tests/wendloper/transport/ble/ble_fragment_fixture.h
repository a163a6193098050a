#pragma once

// Hand-made fragments for reassembly tests, and header fields read back from written ones.

#include <QByteArray>
#include <QtEndian>

#include <cstdint>

namespace wendloper::test {

// A fragment with any header, valid or not: `kindByte` is byte 0 as sent (marker bit included).
inline QByteArray rawFragment(std::uint8_t kindByte, std::uint32_t linkId, std::uint32_t frameId,
                              std::uint16_t indexWord, const QByteArray &payload)
{
    QByteArray packet(11, Qt::Uninitialized);
    auto *out = reinterpret_cast<uchar *>(packet.data());
    out[0] = kindByte;
    qToBigEndian<quint32>(linkId, out + 1);
    qToBigEndian<quint32>(frameId, out + 5);
    qToBigEndian<quint16>(indexWord, out + 9);
    return packet + payload;
}

// A well-formed mesh fragment; `last` sets bit 15 of the index word.
inline QByteArray meshFragment(std::uint32_t frameId, int index, bool last, const QByteArray &payload,
                               std::uint32_t linkId = 7)
{
    return rawFragment(0x82, linkId, frameId, std::uint16_t(index | (last ? 0x8000 : 0)), payload);
}

inline std::uint32_t frameIdOf(const QByteArray &fragment)
{
    return qFromBigEndian<quint32>(fragment.constData() + 5);
}

inline std::uint32_t linkIdOf(const QByteArray &fragment)
{
    return qFromBigEndian<quint32>(fragment.constData() + 1);
}

inline int indexOf(const QByteArray &fragment)
{
    return qFromBigEndian<quint16>(fragment.constData() + 9) & 0x7FFF;
}

} // namespace wendloper::test

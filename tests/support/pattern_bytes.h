#pragma once

#include <QByteArray>

#include <cstring>

namespace wendl::test {

// Bytes that differ at every position of a segment and between files of different seeds.
inline QByteArray patternBytes(qint64 size, quint32 seed = 1)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint64 state = (quint64(seed) << 32) ^ 0x9E3779B97F4A7C15ull;
    qint64 i = 0;
    for (; i + 8 <= size; i += 8) {
        state ^= state << 13; // xorshift64
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(bytes.data() + i, &state, 8);
    }
    for (; i < size; ++i) {
        bytes[i] = char(state >> (8 * (i % 8)));
    }
    return bytes;
}

} // namespace wendl::test

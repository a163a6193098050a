#pragma once

#include <QByteArray>

#include <cstdint>

namespace wendl::bitchat_wire {

// An unsigned big-endian integer of `width` bytes at `p` (the caller has checked the length).
inline std::uint64_t readBig(const char *p, int width)
{
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | std::uint8_t(p[i]);
    }
    return value;
}

// Appends the low `width` bytes of `value`, most significant first.
inline void writeBig(QByteArray &out, std::uint64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out.append(char((value >> (8 * i)) & 0xFF));
    }
}

} // namespace wendl::bitchat_wire

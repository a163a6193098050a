#pragma once

// The one conversion between UTF-8 bytes and text. Every text that comes from peer or stored bytes
// (wire fields, JSON, database rows, file names) goes through decode(): Qt's own conversions
// (QString::fromUtf8, fromStdString) skip a leading U+FEFF, which changes the text and its bytes.
// The strict checks are RFC 3629 (no overlong forms, no surrogates, nothing above U+10FFFF).

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace wendl::utf8 {

// Text of UTF-8 bytes, keeping every scalar value (a leading U+FEFF included). Invalid sequences
// become U+FFFD; callers that must refuse them check isValid first.
QString decode(QByteArrayView bytes);
inline QString decode(const std::string &bytes)
{
    return decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}
inline QString decode(const QByteArray &bytes)
{
    return decode(QByteArrayView(bytes));
}

// decode() into `out`, which holds at least bytes.size() units; returns the end of the text.
QChar *decodeInto(QByteArrayView bytes, QChar *out);

// UTF-8 bytes of a text (an unpaired surrogate becomes "?", as Qt's conversion writes it; callers
// that must refuse such texts check encodedLength first).
inline QByteArray encode(QStringView text)
{
    return text.toUtf8();
}
inline std::string encodeStd(QStringView text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

namespace detail {

// The word steps below read the first byte in the low bits.
static_assert(std::endian::native == std::endian::little);

// The strict UTF-8 walk behind isValid() and decodeChecked(): with `Write`, each unit also goes to
// `out`. Returns where the units end, whether the bytes were valid (up to the first invalid
// sequence) and whether every byte was below 0x80. Works on locals, which stay in registers.
struct Walk {
    char16_t *out;
    bool valid;
    bool ascii;
};

template<bool Write>
inline Walk walkStrict(const std::uint8_t *p, const std::uint8_t *end, char16_t *out)
{
    bool ascii = true;
    while (p < end) {
        const std::uint8_t c = *p;
        if (c < 0x80) {
            // From an ASCII byte, eight bytes at a time: all of them when ASCII, else the ASCII
            // ones before the first other byte (at least this one). A character after another
            // that is not ASCII skips the step.
            if (end - p >= 8) {
                std::uint64_t word;
                __builtin_memcpy(&word, p, 8);
                const std::uint64_t high = word & 0x8080808080808080ULL;
                const int run = high ? std::countr_zero(high) >> 3 : 8;
                if constexpr (Write) {
                    // All eight are widened in one step; those past the run are overwritten next.
                    // The room is there: `out` holds a unit per input byte, and eight bytes remain.
                    for (int i = 0; i < 8; ++i) {
                        out[i] = char16_t(p[i]);
                    }
                    out += run;
                }
                p += run;
                continue;
            }
            if constexpr (Write) {
                *out++ = char16_t(c);
            }
            ++p;
            continue;
        }
        ascii = false;
        if (c < 0xC2) {
            return {out, false, false};
        }
        if (c < 0xE0) {
            if (end - p < 2 || (p[1] & 0xC0) != 0x80) {
                return {out, false, false};
            }
            if constexpr (Write) {
                *out++ = char16_t(((c & 0x1F) << 6) | (p[1] & 0x3F));
            }
            p += 2;
            continue;
        }
        if (c < 0xF0) {
            if (end - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) {
                return {out, false, false};
            }
            if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) {
                return {out, false, false}; // overlong or surrogate
            }
            if constexpr (Write) {
                *out++ = char16_t(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            }
            p += 3;
            continue;
        }
        if (c < 0xF5) {
            if (end - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 ||
                (p[3] & 0xC0) != 0x80) {
                return {out, false, false};
            }
            if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) {
                return {out, false, false}; // overlong or above U+10FFFF
            }
            if constexpr (Write) {
                const char32_t u = (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                                   (char32_t(p[2] & 0x3F) << 6) | char32_t(p[3] & 0x3F);
                *out++ = char16_t(0xD800 + ((u - 0x10000) >> 10));
                *out++ = char16_t(0xDC00 + ((u - 0x10000) & 0x3FF));
            }
            p += 4;
            continue;
        }
        return {out, false, false};
    }
    return {out, true, ascii};
}

} // namespace detail

// Whether bytes are strict UTF-8; `ascii` tells whether they were all below 0x80.
inline bool isValid(const std::uint8_t *p, std::size_t n, bool &ascii)
{
    const detail::Walk walk = detail::walkStrict<false>(p, p + n, nullptr);
    ascii = walk.ascii;
    return walk.valid;
}

inline bool isValid(const std::uint8_t *p, std::size_t n)
{
    bool ascii;
    return isValid(p, n, ascii);
}

// isValid() and decode() in one pass: the text of strict UTF-8 bytes written to `out` (at least
// n units), keeping a leading U+FEFF; `out` ends past the text. False at the first invalid
// sequence.
inline bool decodeChecked(const std::uint8_t *p, std::size_t n, char16_t *&out, bool &ascii)
{
    const detail::Walk walk = detail::walkStrict<true>(p, p + n, out);
    out = walk.out;
    ascii = walk.ascii;
    return walk.valid;
}

// UTF-8 length of a UTF-16 text, or nullopt when it holds an unpaired surrogate.
inline std::optional<std::size_t> encodedLength(QStringView text)
{
    const char16_t *p = text.utf16();
    const char16_t *end = p + text.size();
    std::size_t length = 0;
    while (p < end) {
        const char16_t c = *p++;
        if (c < 0x80) {
            length += 1;
        } else if (c < 0x800) {
            length += 2;
        } else if (c >= 0xD800 && c <= 0xDBFF) {
            if (p == end || *p < 0xDC00 || *p > 0xDFFF) {
                return std::nullopt;
            }
            ++p;
            length += 4;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        } else {
            length += 3;
        }
    }
    return length;
}

namespace detail {

// The UTF-8 form of `text` into `out`. Checked: nullptr at an unpaired surrogate; otherwise the
// text has passed encodedLength, so a surrogate is always the first of a pair.
template<bool Checked>
inline char *writeUnits(QStringView text, char *out)
{
    const char16_t *p = text.utf16();
    const char16_t *end = p + text.size();
    while (p < end) {
        const char32_t c = *p++;
        if (c < 0x80) {
            *out++ = char(c);
        } else if (c < 0x800) {
            *out++ = char(0xC0 | (c >> 6));
            *out++ = char(0x80 | (c & 0x3F));
        } else if (c < 0xD800 || c > 0xDFFF) {
            *out++ = char(0xE0 | (c >> 12));
            *out++ = char(0x80 | ((c >> 6) & 0x3F));
            *out++ = char(0x80 | (c & 0x3F));
        } else {
            if constexpr (Checked) {
                if (c > 0xDBFF || p == end || *p < 0xDC00 || *p > 0xDFFF) {
                    return nullptr;
                }
            }
            const char32_t u = 0x10000 + ((c - 0xD800) << 10) + (char32_t(*p++) - 0xDC00);
            *out++ = char(0xF0 | (u >> 18));
            *out++ = char(0x80 | ((u >> 12) & 0x3F));
            *out++ = char(0x80 | ((u >> 6) & 0x3F));
            *out++ = char(0x80 | (u & 0x3F));
        }
    }
    return out;
}

} // namespace detail

// Writes the UTF-8 form of a text already checked by encodedLength.
inline char *write(QStringView text, char *out)
{
    return detail::writeUnits<false>(text, out);
}

// write() and encodedLength() in one pass: the UTF-8 form of a text into `out`, which holds at
// least three bytes a unit. Returns the end, or nullptr when the text holds an unpaired surrogate.
inline char *writeChecked(QStringView text, char *out)
{
    return detail::writeUnits<true>(text, out);
}

} // namespace wendl::utf8

#include "core/bytes.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define WENDL_BASE64_SSSE3 1
#include <immintrin.h>
#endif

namespace wendl {
namespace {

std::optional<QByteArray> decode(QStringView text, QByteArray::Base64Options options)
{
    for (QChar c : text) {
        if (c.unicode() > 127) {
            return std::nullopt;
        }
    }
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                 options | QByteArray::AbortOnBase64DecodingErrors);
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok) {
        return std::nullopt;
    }
    return std::move(result.decoded);
}

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each ASCII character in the standard alphabet, -1 for the others.
constexpr std::array<std::int8_t, 128> base64Values = [] {
    std::array<std::int8_t, 128> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) {
        values[std::size_t(base64Alphabet[i])] = std::int8_t(i);
    }
    return values;
}();

qsizetype base64Length(qsizetype bytes)
{
    return (bytes + 2) / 3 * 4;
}

// Writes the padded text of `bytes` into `out`, which holds base64Length characters.
template<typename Char>
void encodeBase64(QByteArrayView bytes, Char *out)
{
    const auto *in = reinterpret_cast<const std::uint8_t *>(bytes.data());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t group = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        *out++ = Char(base64Alphabet[group >> 18]);
        *out++ = Char(base64Alphabet[(group >> 12) & 63]);
        *out++ = Char(base64Alphabet[(group >> 6) & 63]);
        *out++ = Char(base64Alphabet[group & 63]);
    }
    if (const qsizetype left = size - i; left > 0) {
        const std::uint32_t group = (std::uint32_t(in[i]) << 16) | (left == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
        *out++ = Char(base64Alphabet[group >> 18]);
        *out++ = Char(base64Alphabet[(group >> 12) & 63]);
        *out++ = left == 2 ? Char(base64Alphabet[(group >> 6) & 63]) : Char('=');
        *out++ = Char('=');
    }
}

int base64Value(char16_t c)
{
    return c < 128 ? base64Values[c] : -1;
}

int base64Value(char c)
{
    return base64Value(char16_t(std::uint8_t(c)));
}

// The value of each byte as the character at `place` (0-3) of a group, already shifted into the
// group's 24 bits; a character outside the alphabet sets a bit above them.
constexpr std::uint32_t base64Invalid = 0xFF000000u;
constexpr std::array<std::array<std::uint32_t, 256>, 4> base64Shifted = [] {
    std::array<std::array<std::uint32_t, 256>, 4> tables{};
    for (int place = 0; place < 4; ++place) {
        for (int c = 0; c < 256; ++c) {
            const int value = c < 128 ? base64Values[std::size_t(c)] : -1;
            tables[std::size_t(place)][std::size_t(c)] =
                value < 0 ? base64Invalid : std::uint32_t(value) << (18 - 6 * place);
        }
    }
    return tables;
}();

template<typename Char>
std::uint32_t base64Shift(int place, Char c)
{
    const auto code = std::uint32_t(std::make_unsigned_t<Char>(c));
    return code < 256 ? base64Shifted[std::size_t(place)][code] : base64Invalid;
}

#ifdef WENDL_BASE64_SSSE3
// Sixteen characters at a time: each byte's high and low nibble look up bit sets whose AND is
// zero only for a character of the alphabet, a per-high-nibble offset (one more case for '/')
// turns the characters into their 6-bit values, and two multiply-adds pack four of those into
// three bytes. Characters above 0xFF saturate to 0xFF, outside the alphabet.
#define WENDL_SSSE3 __attribute__((target("ssse3")))

struct Base64Block {
    __m128i values;
    __m128i invalid; // non-zero in the lane of a character outside the alphabet
};

WENDL_SSSE3 inline Base64Block base64Block(__m128i text)
{
    const __m128i lowBits = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i highBits = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i offsets = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i high = _mm_and_si128(_mm_srli_epi32(text, 4), nibble);
    const __m128i low = _mm_and_si128(text, nibble);
    const __m128i invalid = _mm_and_si128(_mm_shuffle_epi8(lowBits, low), _mm_shuffle_epi8(highBits, high));
    const __m128i slash = _mm_cmpeq_epi8(text, _mm_set1_epi8('/'));
    const __m128i values =
        _mm_add_epi8(text, _mm_shuffle_epi8(offsets, _mm_add_epi8(slash, high)));
    return {values, invalid};
}

// Twelve bytes from the sixteen 6-bit values, written at `out`.
WENDL_SSSE3 inline void storeBase64Bytes(__m128i values, std::uint8_t *out)
{
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    const __m128i bytes =
        _mm_shuffle_epi8(groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), bytes);
    const std::uint32_t last = std::uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
    std::memcpy(out + 8, &last, 4);
}

WENDL_SSSE3 inline __m128i loadBase64Text(const char *text)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
}

WENDL_SSSE3 inline __m128i loadBase64Text(const char16_t *text)
{
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + 8));
    // Unsigned saturation: code units above 0xFF become 0xFF (not base64); the signed pack reads
    // 0x8000 and above as negative and makes them 0 (not base64 either).
    return _mm_packus_epi16(first, second);
}

// Decodes the whole blocks of 16 characters at the start of `text` (`size` characters) into
// `out`; returns the characters consumed, or -1 when one of them is outside the alphabet.
template<typename Char>
WENDL_SSSE3 qsizetype decodeBase64BlocksSsse3(const Char *text, qsizetype size, std::uint8_t *out)
{
    qsizetype i = 0;
    __m128i invalid = _mm_setzero_si128();
    for (; i + 16 <= size; i += 16, out += 12) {
        const Base64Block block = base64Block(loadBase64Text(text + i));
        invalid = _mm_or_si128(invalid, block.invalid);
        storeBase64Bytes(block.values, out);
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(invalid, _mm_setzero_si128())) != 0xFFFF) {
        return -1;
    }
    return i;
}

struct VectorSupport {
    bool ssse3 = false;
    bool avx = false;
};

const VectorSupport &vectorSupport()
{
    static const VectorSupport support = [] {
        __builtin_cpu_init();
        return VectorSupport{__builtin_cpu_supports("ssse3") != 0, __builtin_cpu_supports("avx") != 0};
    }();
    return support;
}

// Legacy SSE instructions run many times slower while the upper halves of the AVX registers hold
// data other code left there; clearing them first keeps the loop at its speed.
__attribute__((target("avx"))) void clearUpperVectorHalves()
{
    _mm256_zeroupper();
}
#undef WENDL_SSSE3
#endif

// The whole blocks the vector path decodes (0 without it), or -1 for a character outside the
// alphabet among them.
template<typename Char>
qsizetype decodeBase64Blocks([[maybe_unused]] const Char *text, [[maybe_unused]] qsizetype size,
                             [[maybe_unused]] std::uint8_t *out)
{
#ifdef WENDL_BASE64_SSSE3
    if (const VectorSupport &support = vectorSupport(); support.ssse3 && size >= 16) {
        if (support.avx) {
            clearUpperVectorHalves();
        }
        return decodeBase64BlocksSsse3(text, size, out);
    }
#endif
    return 0;
}

// Padded standard base64 of a length divisible by four, with one or two '=' only at its end;
// unless `canonical`, the bits of the last character that no byte fills are ignored.
template<typename Char>
std::optional<QByteArray> decodeBase64(const Char *text, qsizetype size, bool canonical)
{
    if (size % 4 != 0) {
        return std::nullopt;
    }
    qsizetype padding = 0;
    if (size > 0 && text[size - 1] == Char('=')) {
        padding = text[size - 2] == Char('=') ? 2 : 1;
    }
    const qsizetype characters = size - padding;
    QByteArray out(characters * 6 / 8, Qt::Uninitialized);
    auto *p = reinterpret_cast<std::uint8_t *>(out.data());
    qsizetype i = decodeBase64Blocks(text, characters, p);
    if (i < 0) {
        return std::nullopt;
    }
    p += i / 4 * 3;
    // Whole groups without a branch per group; one character outside the alphabet anywhere leaves
    // its bit in `seen`, and the result is refused after the loop.
    std::uint32_t seen = 0;
    for (; i + 4 <= characters; i += 4) {
        const std::uint32_t group = base64Shift(0, text[i]) | base64Shift(1, text[i + 1]) |
                                    base64Shift(2, text[i + 2]) | base64Shift(3, text[i + 3]);
        seen |= group;
        p[0] = std::uint8_t(group >> 16);
        p[1] = std::uint8_t(group >> 8);
        p[2] = std::uint8_t(group);
        p += 3;
    }
    if ((seen & base64Invalid) != 0) {
        return std::nullopt;
    }
    if (padding > 0) {
        const int a = base64Value(text[i]);
        const int b = base64Value(text[i + 1]);
        const int c = padding == 1 ? base64Value(text[i + 2]) : 0;
        if ((a | b | c) < 0) {
            return std::nullopt;
        }
        const std::uint32_t group = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
        if (canonical && (group & (padding == 1 ? 0xFFu : 0xFFFFu)) != 0) {
            return std::nullopt;
        }
        *p++ = std::uint8_t(group >> 16);
        if (padding == 1) {
            *p++ = std::uint8_t(group >> 8);
        }
    }
    return out;
}

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') {
        return u - '0';
    }
    if (u >= 'a' && u <= 'f') {
        return u - 'a' + 10;
    }
    if (u >= 'A' && u <= 'F') {
        return u - 'A' + 10;
    }
    return -1;
}

} // namespace

QString base64Encode(QByteArrayView bytes)
{
    QString text(base64Length(bytes.size()), Qt::Uninitialized);
    encodeBase64(bytes, reinterpret_cast<char16_t *>(text.data()));
    return text;
}

std::optional<QByteArray> base64Decode(QStringView text)
{
    return decodeBase64(text.utf16(), text.size(), false);
}

std::string base64EncodeUtf8(QByteArrayView bytes)
{
    std::string text(std::size_t(base64Length(bytes.size())), '\0');
    encodeBase64(bytes, text.data());
    return text;
}

std::optional<QByteArray> base64DecodeUtf8(std::string_view text)
{
    return decodeBase64(text.data(), qsizetype(text.size()), false);
}

std::optional<QByteArray> base64DecodeCanonical(std::string_view text)
{
    return decodeBase64(text.data(), qsizetype(text.size()), true);
}

QString base64UrlEncode(QByteArrayView bytes, bool omitPadding)
{
    QByteArray::Base64Options options = QByteArray::Base64UrlEncoding;
    if (omitPadding) {
        options |= QByteArray::OmitTrailingEquals;
    }
    return QString::fromLatin1(bytes.toByteArray().toBase64(options));
}

std::optional<QByteArray> base64UrlDecode(QStringView text)
{
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    return decode(text, QByteArray::Base64UrlEncoding);
}

QString hexEncode(QByteArrayView bytes)
{
    static constexpr char16_t digits[] = u"0123456789abcdef";
    QString text(bytes.size() * 2, Qt::Uninitialized);
    QChar *out = text.data();
    for (const char byte : bytes) {
        const auto value = std::uint8_t(byte);
        *out++ = QChar(digits[value >> 4]);
        *out++ = QChar(digits[value & 0x0F]);
    }
    return text;
}

std::optional<QByteArray> hexDecode(QStringView text)
{
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    QByteArray out;
    out.reserve(text.size() / 2);
    for (qsizetype i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.append(static_cast<char>((high << 4) | low));
    }
    return out;
}

bool isLowerHex(QStringView text, qsizetype length)
{
    if (text.size() != length) {
        return false;
    }
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f'))) {
            return false;
        }
    }
    return true;
}

qsizetype utf8Length(QStringView text)
{
    return text.toUtf8().size();
}

bool isToken(QStringView text)
{
    if (text.size() != 24) {
        return false;
    }
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')
                        || u == '_' || u == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace wendl

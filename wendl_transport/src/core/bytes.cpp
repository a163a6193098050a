#include "core/bytes.h"

#include <array>
#include <cstdint>
#include <type_traits>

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
    qsizetype i = 0;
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
    return QString::fromLatin1(bytes.toByteArray().toHex());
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

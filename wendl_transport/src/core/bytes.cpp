#include "core/bytes.h"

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
    return QString::fromLatin1(bytes.toByteArray().toBase64());
}

std::optional<QByteArray> base64Decode(QStringView text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    return decode(text, QByteArray::Base64Encoding);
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

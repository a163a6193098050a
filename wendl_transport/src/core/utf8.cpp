#include "core/utf8.h"

#include <QStringDecoder>

namespace wendl::utf8 {

QString decode(QByteArrayView bytes)
{
    // QString::fromUtf8 skips a leading U+FEFF (EF BB BF); the decoder asked to convert it keeps it.
    // Text without one, nearly all, takes Qt's stateless conversion, which costs less.
    if (!bytes.startsWith("\xEF\xBB\xBF")) {
        return QString::fromUtf8(bytes);
    }
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    return decoder.decode(bytes);
}

QChar *decodeInto(QByteArrayView bytes, QChar *out)
{
    // Strict UTF-8, the usual case, in one pass; other bytes as decode() reads them.
    char16_t *end = reinterpret_cast<char16_t *>(out);
    bool ascii = false;
    if (decodeChecked(reinterpret_cast<const std::uint8_t *>(bytes.data()), std::size_t(bytes.size()), end, ascii)) {
        return reinterpret_cast<QChar *>(end);
    }
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    return decoder.appendToBuffer(out, bytes);
}

} // namespace wendl::utf8

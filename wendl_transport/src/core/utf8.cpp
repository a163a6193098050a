#include "core/utf8.h"

#include <QStringDecoder>

namespace wendl::utf8 {

QString decode(QByteArrayView bytes)
{
    // QString::fromUtf8 skips a leading U+FEFF (EF BB BF); the decoder asked to convert it keeps it,
    // in one pass and one allocation. Stateless: every call starts afresh.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    return decoder.decode(bytes);
}

QChar *decodeInto(QByteArrayView bytes, QChar *out)
{
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    return decoder.appendToBuffer(out, bytes);
}

} // namespace wendl::utf8

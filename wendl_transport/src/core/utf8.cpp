#include "core/utf8.h"

#include <QStringDecoder>

namespace wendl::utf8 {

QString decode(QByteArrayView bytes)
{
    // ConvertInitialBom keeps a leading U+FEFF as a character instead of skipping it.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

} // namespace wendl::utf8

/*
 * Turns 16 random bytes into a hyphenated identifier and wraps it in a prefix and extension for
 * each media kind.
 */
#include "service/bitchat/bitchat_media_file_name.h"

#include "crypto/random.h"

namespace wendloper {

namespace {

QString randomUuid()
{
    QByteArray bytes = wendl::crypto::randomBytes(16);
    // Only the low four bits stay random: 0xab becomes 0x4b.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
    // The top two bits become 10, so 0xff turns into 0xbf.
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
    const QString hex = QString::fromLatin1(bytes.toHex());
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) +
           QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

} // namespace

QString createBitchatImageFileName()
{
    return QStringLiteral("img_") + randomUuid() + QStringLiteral(".jpg");
}

QString createBitchatVoiceFileName()
{
    return QStringLiteral("voice_") + randomUuid() + QStringLiteral(".m4a");
}

} // namespace wendloper

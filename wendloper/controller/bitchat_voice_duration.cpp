/*
 * Turns a microsecond count into clock text with integer arithmetic alone, so no rounding error of
 * a floating point value can shift a second.
 */
#include "controller/bitchat_voice_duration.h"

#include "l10n/locale_format.h"

namespace wendloper {

QString formatBitchatVoiceDuration(wendl::Micros duration, const QString &languageTag)
{
    constexpr qint64 kSecond = 1'000'000;
    const qint64 micros = duration.count();
    // 61'000'001 microseconds count as 62 seconds, exactly 61'000'000 as 61.
    const qint64 seconds = micros <= 0 ? 0 : (micros + kSecond - 1) / kSecond;
    return QChar(0x2068) + LocaleFormat::formatInteger(seconds / 60, languageTag, 2) + QLatin1Char(':') +
           LocaleFormat::formatInteger(seconds % 60, languageTag, 2) + QChar(0x2069);
}

} // namespace wendloper

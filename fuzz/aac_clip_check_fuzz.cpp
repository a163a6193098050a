// Arbitrary bytes through the AAC container check under both purpose budgets: only its three
// format errors may escape, and an accepted clip's content is its input, unchanged.
#include "talkie/aac_container_check.h"

#include "core/errors.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void inspect(QByteArrayView bytes, const wendl::AacInspectionLimits &limits)
{
    try {
        const wendl::AacContainerInspection clip = wendl::AacContainerInspection::inspect(bytes, limits);
        if (clip.content() != bytes || (clip.sampleRate() != 16000 && clip.sampleRate() != 44100) ||
            clip.samples() < 1 || clip.duration().count() <= 0) {
            std::abort();
        }
    } catch (const wendl::FormatError &error) {
        const QString &message = error.message();
        if (message != QLatin1String("Unsupported local AAC clip") &&
            message != QLatin1String("AAC clip exceeds its original purpose budget") &&
            message != QLatin1String("Invalid AAC sample budget")) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    static const wendl::AacInspectionLimits pushToTalk = wendl::AacInspectionLimits::pushToTalk();
    static const wendl::AacInspectionLimits bitchat = wendl::AacInspectionLimits::bitchatVoice();
    inspect(bytes, pushToTalk);
    inspect(bytes, bitchat);
    return 0;
}

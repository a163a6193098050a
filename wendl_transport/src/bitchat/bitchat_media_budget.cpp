/*
 * Works out how many file bytes fit in one media frame on a link, starting from what its fragments
 * can carry and subtracting packet and frame overhead.
 */
#include "bitchat/bitchat_media_budget.h"

#include "bitchat/bitchat_file_packet.h"
#include "bitchat/bitchat_fragments.h"
#include "bitchat/bitchat_frame.h"

namespace wendl {

namespace {

// The version-2 header with the sender, and what follows the payload with and without a
// recipient (a recipient id and private framing, or a signature).
constexpr qsizetype kMediaHeaderBytes = 24;
// Made up of the 8-byte recipient id and 21 bytes of private framing.
constexpr qsizetype kRecipientOverhead = 29;
constexpr qsizetype kBroadcastOverhead = 64;

} // namespace

BitchatMediaBudget BitchatMediaBudget::forLink(const std::optional<QString> &fileName, bool hasRecipient,
                                               qsizetype writeLength, const QString &mimeType, BitchatMediaKind)
{
    // Encoding a one-byte file measures the packet overhead for this name and MIME type.
    const qsizetype sample = BitchatFilePacket::local(QByteArrayView("\0", 1), fileName, mimeType).bytes().size();
    const qsizetype original =
        std::min(BitchatFragments::maximumOriginalBytes(hasRecipient, writeLength), BitchatLimits::maxFrameBytes);
    // With 10000 original bytes and a 51-byte sample, a recipient leaves 10000 - 50 - 24 - 29 =
    // 9897, a broadcast 9862; negative results become 0.
    const qsizetype budget = original - (sample - 1) - kMediaHeaderBytes -
                             (hasRecipient ? kRecipientOverhead : kBroadcastOverhead);
    return BitchatMediaBudget{writeLength, std::clamp(budget, qsizetype(0), maxFileBytes)};
}

BitchatVoiceBudget BitchatVoiceBudget::forLink(const std::optional<QString> &fileName, bool hasRecipient,
                                               qsizetype writeLength)
{
    return BitchatVoiceBudget{BitchatMediaBudget::forLink(fileName, hasRecipient, writeLength,
                                                          QStringLiteral("audio/mp4"), BitchatMediaKind::voice)};
}

} // namespace wendl

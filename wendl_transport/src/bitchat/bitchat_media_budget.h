#pragma once

// The largest photo or voice clip that one Bitchat file frame carries over a link in at most 256
// fragments.

#include <QString>

#include <cstdint>
#include <optional>

namespace wendl {

enum class BitchatMediaKind : std::uint8_t { image, voice };

struct BitchatMediaBudget {
    static constexpr qsizetype maxFileBytes = 524'288;

    qsizetype writeLength = 0;
    qsizetype maximumFileBytes = 0;

    // The file packet's own errors for a name or MIME type it cannot carry.
    static BitchatMediaBudget forLink(const std::optional<QString> &fileName, bool hasRecipient,
                                      qsizetype writeLength, const QString &mimeType, BitchatMediaKind kind);
};

struct BitchatVoiceBudget {
    BitchatMediaBudget media;

    static BitchatVoiceBudget forLink(const std::optional<QString> &fileName, bool hasRecipient,
                                      qsizetype writeLength);
};

} // namespace wendl

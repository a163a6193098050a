/*
 * Makes and matches short contact tags for a Bitchat key. One method picks a single eligible
 * contact per call, in rotation; the other recomputes the code for the eligible contacts and
 * compares. Both go through bitchatRecognitionCode(), so the two sides agree.
 */
#include "bitchat/bitchat_recognition.h"

#include "core/labels.h"
#include "crypto/crypto.h"

#include <algorithm>

namespace wendl {

QByteArray bitchatRecognitionCode(QByteArrayView secret, QByteArrayView bitchatKey)
{
    QByteArray message(labels::bitchatDiscovery.data(), qsizetype(labels::bitchatDiscovery.size()));
    message += bitchatKey;
    return crypto::hmacSha256(secret, message).first(BitchatRecognition::bitchatTagLength);
}

std::optional<BitchatRecognition::BitchatTag>
BitchatRecognition::bitchatRecognitionTag(QByteArrayView bitchatKey,
                                          const std::optional<QString> &previousContactId,
                                          const ContactFilter &filter) const
{
    if (bitchatKey.size() != bitchatKeyLength) {
        return std::nullopt;
    }
    std::vector<QString> eligible = secrets_.eligible(filter);
    // After this each remaining contact has a secret, which the dereference at the end needs.
    std::erase_if(eligible, [this](const QString &id) { return !secrets_.secret(id); });
    if (eligible.empty()) {
        return std::nullopt;
    }
    std::size_t next = 0;
    if (previousContactId) {
        const auto previous = std::find(eligible.begin(), eligible.end(), *previousContactId);
        if (previous != eligible.end()) {
            // With three contacts and the previous one at index 2, (2 + 1) % 3 gives 0. A previous
            // contact that is no longer eligible also restarts at 0.
            next = std::size_t(previous - eligible.begin() + 1) % eligible.size();
        }
    }
    const QString &contactId = eligible[next];
    return BitchatTag{contactId, bitchatRecognitionCode(*secrets_.secret(contactId), bitchatKey)};
}

std::optional<PeerProfile> BitchatRecognition::recognizeBitchat(QByteArrayView bitchatKey,
                                                                QByteArrayView tag,
                                                                const ContactFilter &filter) const
{
    if (bitchatKey.size() != bitchatKeyLength || tag.size() != bitchatTagLength) {
        return std::nullopt;
    }
    std::optional<QString> match;
    int matches = 0;
    for (const QString &contactId : secrets_.eligible(filter)) {
        const auto secret = secrets_.secret(contactId);
        // There is no early exit on a match: a second one must be counted, since an ambiguous tag
        // names nobody. The comparison time does not tell how many bytes agreed.
        if (secret && crypto::constantTimeEquals(bitchatRecognitionCode(*secret, bitchatKey), tag)) {
            match = contactId;
            ++matches;
        }
    }
    if (matches != 1) {
        return std::nullopt;
    }
    return secrets_.profile(*match);
}

} // namespace wendl

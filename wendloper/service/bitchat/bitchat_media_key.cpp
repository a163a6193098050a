/*
 * Checks the identifiers first, then builds a key whose second part is the author for a public
 * item or the peer's noise value for a private one.
 */
#include "service/bitchat/bitchat_media_key.h"

#include "service/bitchat/bitchat_history_fields.h"

namespace wendloper {

BitchatMediaKey BitchatMediaKey::publicItem(const QString &author, const QString &messageId, const QString &persona)
{
    requireBitchatHex(author, 16);
    requireBitchatHex(messageId, 64);
    requireBitchatHex(persona, 16);
    // The outgoing flag is fixed to false here, so it cannot tell public items apart.
    return BitchatMediaKey(persona, author, messageId, BitchatMediaScope::publicRoom, false);
}

BitchatMediaKey BitchatMediaKey::privateItem(const QString &messageId, const QString &noise, bool outgoing,
                                             const QString &persona)
{
    // Checked as text, not as hex like a public id.
    requireBitchatText(messageId, 255);
    requireBitchatHex(noise, 64);
    requireBitchatHex(persona, 16);
    return BitchatMediaKey(persona, noise, messageId, BitchatMediaScope::privateThread, outgoing);
}

} // namespace wendloper

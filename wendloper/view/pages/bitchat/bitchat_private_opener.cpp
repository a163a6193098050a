/*
 * Passes a peer from a Bitchat list on to the private page, leaving out an empty persona or noise,
 * because an opening that carries one which is not hex of the right length is refused.
 */
#include "view/pages/bitchat/bitchat_private_opener.h"

#include "view/pages/bitchat/bitchat_private_page.h"

namespace wendloper {

void openBitchatPrivatePage(QObject *context, const std::shared_ptr<BitchatDiscoveryRuntime> &runtime,
                            const BitchatPrivateTarget &target)
{
    (void)runtime;
    BitchatPrivateOpening opening{.peerId = target.peerId, .nickname = target.nickname};
    if (!target.persona.isEmpty()) {
        opening.persona = target.persona;
    }
    if (!target.noise.isEmpty()) {
        opening.noise = target.noise;
    }
    openBitchatPrivate(context, opening);
}

} // namespace wendloper

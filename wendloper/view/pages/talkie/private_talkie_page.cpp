/*
 * Builds the setup of the push-to-talk page for one contact, with a factory that creates the
 * controller on demand.
 */
#include "view/pages/talkie/private_talkie_page.h"

namespace wendloper {

std::shared_ptr<PrivateTalkieController> PrivateTalkiePage::_create(AppServices &services,
                                                                    std::function<bool()> wanted) const
{
    return createPrivateTalkieController(services, peerId, peerName, std::move(wanted));
}

TalkiePageSetup PrivateTalkiePage::setup() const
{
    // Copied so that the factory stays valid once the original struct is destroyed.
    const PrivateTalkiePage page = *this;
    return talkiePageSetup<PrivateTalkieController>(
        peerName, [page](AppServices &services, std::function<bool()> wanted) {
            return page._create(services, std::move(wanted));
        });
}

} // namespace wendloper

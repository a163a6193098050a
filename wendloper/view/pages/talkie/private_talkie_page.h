#pragma once

#include "controller/private_talkie_controller.h"
#include "view/pages/talkie/talkie_page.h"

namespace wendloper {

// The push-to-talk screen with one contact.
struct PrivateTalkiePage {
    QString peerId;
    QString peerName;

    TalkiePageSetup setup() const;
    std::shared_ptr<PrivateTalkieController> _create(AppServices &services, std::function<bool()> wanted) const;
};

} // namespace wendloper

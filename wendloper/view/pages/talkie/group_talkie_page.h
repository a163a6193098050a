#pragma once

#include "controller/group_talkie_controller.h"
#include "view/pages/talkie/talkie_page.h"

namespace wendloper {

// The push-to-talk screen of one private group.
struct GroupTalkiePage {
    QString groupId;
    QString groupName;

    // The clips are posted with the locale's "Voice message" label.
    TalkiePageSetup setup(const AppLocalizations &texts) const;
    std::shared_ptr<GroupTalkieController> _create(AppServices &services, std::function<bool()> wanted,
                                                   QString label) const;
};

} // namespace wendloper

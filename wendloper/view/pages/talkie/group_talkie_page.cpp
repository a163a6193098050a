/*
 * Builds the setup of a private group's push-to-talk page, whose stored factory later creates the
 * controller from the group id and the voice label.
 */
#include "view/pages/talkie/group_talkie_page.h"

#include "l10n/generated/app_localizations.h"

namespace wendloper {

std::shared_ptr<GroupTalkieController> GroupTalkiePage::_create(AppServices &services, std::function<bool()> wanted,
                                                                QString label) const
{
    return createGroupTalkieController(services, groupId, std::move(wanted), std::move(label));
}

TalkiePageSetup GroupTalkiePage::setup(const AppLocalizations &texts) const
{
    // The factory may run after this struct is gone, so it captures a copy, not `this`.
    const GroupTalkiePage page = *this;
    const QString label = texts.voiceMessageLabel();
    return talkiePageSetup<GroupTalkieController>(
        groupName, [page, label](AppServices &services, std::function<bool()> wanted) {
            return page._create(services, std::move(wanted), label);
        });
}

} // namespace wendloper

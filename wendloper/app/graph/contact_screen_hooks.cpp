/*
 * Fills the service registry with three hook objects, so that a screen asks the registry for an
 * action that belongs to another folder and calls it there.
 */
#include "app/graph/contact_screen_hooks.h"

#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "view/pages/chat/chat_page_model.h"
#include "view/pages/contacts/contact_actions.h"
#include "view/pages/contacts/device_card_model.h"
#include "view/pages/profile/social_peer_profile.h"
#include "view/pages/safety/content_report.h"
#include "view/widgets/social_profile_entry.h"

namespace wendloper {

void addContactScreenHooks(AppServices &services)
{
    // The closure below keeps this bare pointer and reads the registry at each call, so the
    // registry has to outlive the hooks it holds.
    AppServices *registry = &services;
    services.add(std::make_shared<ProfileReportOpener>(ProfileReportOpener{&showContentReport}));
    services.add(std::make_shared<SocialPeerProfileOpener>(SocialPeerProfileOpener{&showSocialPeerProfile}));
    ChatPageHooks chat;
    chat.clearText = [registry](const QString &peerId, const AppLocalizations &texts) {
        return historyErasureExplanation(*registry, texts, texts.clearConversationConfirm(), peerId);
    };
    services.add(std::make_shared<ChatPageHooks>(std::move(chat)));
}

} // namespace wendloper

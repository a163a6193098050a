/*
 * Decides from three registered services whether a peer's social profile may be offered, treating
 * a missing service like a refusal.
 */
#include "view/widgets/social_profile_entry.h"

#include "service/account/login_controller.h"
#include "service/contacts/blacklist_service.h"
#include "service/core/app_services.h"
#include "service/social/social_profile_feature.h"

namespace wendloper {

bool socialProfileEntryAvailable(const AppServices &services, const QString &peerId)
{
    try {
        // Checked before the reads below, so that an absent service gives false without relying on
        // an exception.
        if (!services.contains<SocialProfileFeature>() || !services.contains<LoginController>() ||
            !services.contains<BlacklistService>()) {
            return false;
        }
        return services.read<SocialProfileFeature>().current() && services.read<LoginController>().communicationAllowed() &&
               !services.read<BlacklistService>().isBlacklisted(peerId);
    } catch (...) {
        return false;
    }
}

} // namespace wendloper

/*
 * Judges the sender of an arrival check-in from contact, block list and group facts. revoked goes
 * from checks on the author and content to checks on the group, and permits builds on it. The two
 * are not opposites: while groups are still loading, an otherwise acceptable group sender is
 * neither revoked nor permitted.
 */
#include "service/safety/arrival_access_policy.h"

namespace wendloper {

bool ArrivalAccessPolicy::revoked(const ArrivalOrigin &origin) const
{
    const QString &author = origin.author;
    if (facts_.inPersonOnly() && !facts_.isAuthorizedContact(author)) {
        return true;
    }
    if (facts_.isBlacklisted(author) || !facts_.showsProfile(author)) {
        return true;
    }
    if (origin.contentId && facts_.isHidden(*origin.contentId)) {
        return true;
    }
    // Without a group, a known identity is what vouches for the author; with one, membership
    // decides instead.
    if (!origin.groupId) {
        return !facts_.hasKnownIdentity(author);
    }
    const QString &groupId = *origin.groupId;
    // Undecided until the groups are there and this one could be read.
    if (!facts_.groupsAvailable() || facts_.unreadableGroups().contains(groupId)) {
        return false;
    }
    const std::optional<SafetyGroup> group = facts_.group(groupId);
    if (!group) {
        return true;
    }
    if (facts_.contactRestrictionSelected() && !facts_.groupPermitted(groupId)) {
        return true;
    }
    if (!group->accepted || group->declined) {
        return true;
    }
    if (!group->joined.contains(facts_.localGroupMemberId())) {
        return true;
    }
    // Both lists must name the author, so someone listed as a member who has not joined counts as
    // revoked.
    return !(group->joined.contains(author) && group->isMember(author));
}

bool ArrivalAccessPolicy::permits(const ArrivalOrigin &origin) const
{
    if (!facts_.canMaintainArrivalAlarms() || revoked(origin)) {
        return false;
    }
    if (!origin.groupId) {
        return true;
    }
    // Needed because revoked answers false for groups that are not loaded or not readable.
    return facts_.groupsAvailable() && !facts_.unreadableGroups().contains(*origin.groupId);
}

} // namespace wendloper

/*
 * Decides which groups can take a private post and lists them after the contacts who consented.
 * The list applies the same reachability test as a direct caller would, against the transport's
 * state at that moment.
 */
#include "service/safety/safety_groups.h"

#include "service/safety/safety_transport.h"

namespace wendloper {

bool safetyGroupReachable(const SafetyTransport &transport, const SafetyGroup &group, const QString &self)
{
    if (!transport.groupPermitted(group.id) || !group.accepted || group.declined || !group.joined.contains(self) ||
        !group.isMember(self)) {
        return false;
    }
    // One unblocked joined member besides the user is enough; a group where the user is alone, or
    // everyone else is blocked, is unreachable.
    for (const QString &member : group.joined) {
        if (member != self && !transport.isBlocked(member)) {
            return true;
        }
    }
    return false;
}

QList<PrivateTarget> privateSafetyTargets(const SafetyTransport &transport, const QString &self)
{
    QList<PrivateTarget> targets;
    for (const wendl::PeerProfile &contact : transport.knownContacts()) {
        if (transport.hasConversationConsent(contact.id)) {
            targets.append(PrivateTarget{contact.id, contact.name, std::nullopt});
        }
    }
    for (const SafetyGroup &group : transport.groups()) {
        if (transport.groupById(group.id) && safetyGroupReachable(transport, group, self)) {
            targets.append(PrivateTarget{group.id, group.name, group.epoch});
        }
    }
    return targets;
}

} // namespace wendloper

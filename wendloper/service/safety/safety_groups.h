#pragma once

// Which private groups can take a safety post from the user now.

#include "model/private_target.h"

#include <QList>
#include <QString>

namespace wendloper {

class SafetyTransport;
struct SafetyGroup;

// Permitted under the contact restriction, accepted and not declined, the user a member who has
// joined, and at least one other joined member who is not blocked.
bool safetyGroupReachable(const SafetyTransport &transport, const SafetyGroup &group, const QString &self);
// The contacts with conversation consent, then the reachable groups the group engine holds, at
// their current epochs; in the transport's order.
QList<PrivateTarget> privateSafetyTargets(const SafetyTransport &transport, const QString &self);

} // namespace wendloper

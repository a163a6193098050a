#pragma once

#include "service/safety/arrival_origin.h"
#include "service/safety/safety_transport.h"

#include <QSet>
#include <QString>

#include <optional>

namespace wendloper {

// What the access policy reads of contacts, the block list, the community policy, groups and the
// user's own standing; each answer is taken anew at every call.
class ArrivalAccessFacts {
public:
    virtual ~ArrivalAccessFacts() = default;

    // In-person-only contacts are in force.
    virtual bool inPersonOnly() const = 0;
    virtual bool isAuthorizedContact(const QString &peerId) const = 0;
    virtual bool isBlacklisted(const QString &peerId) const = 0;
    // False for a muted author or a hidden profile.
    virtual bool showsProfile(const QString &peerId) const = 0;
    virtual bool isHidden(const QString &contentId) const = 0;
    virtual bool hasKnownIdentity(const QString &peerId) const = 0;

    virtual bool groupsAvailable() const = 0;
    // Groups whose stored records could not be restored.
    virtual QSet<QString> unreadableGroups() const = 0;
    virtual std::optional<SafetyGroup> group(const QString &groupId) const = 0;
    virtual bool contactRestrictionSelected() const = 0;
    virtual bool groupPermitted(const QString &groupId) const = 0;
    virtual QString localGroupMemberId() const = 0;

    // Age gate and community terms allow keeping arrival alarms.
    virtual bool canMaintainArrivalAlarms() const = 0;
};

// Whether the sender of a received check-in may reach the user now (`permits`), and whether that
// was taken away for good (`revoked`). Neither means the decision waits: groups are loading, the
// group's records are unreadable, or the user may not keep arrival alarms for now.
class ArrivalAccessPolicy {
public:
    // `facts` must outlive the policy.
    explicit ArrivalAccessPolicy(const ArrivalAccessFacts &facts) : facts_(facts) {}

    bool permits(const ArrivalOrigin &origin) const;
    bool revoked(const ArrivalOrigin &origin) const;

private:
    const ArrivalAccessFacts &facts_;
};

} // namespace wendloper

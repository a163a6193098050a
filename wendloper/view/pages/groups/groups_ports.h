#pragma once

// What the group pages need of the transport: the group engine's groups and their changes, the
// member's own id, and the group actions (create, decide, read, post, leave, recover).

#include "transport/ports/transport_feature_types.h"
#include "transport/ports/transport_ports.h"

#include "core/timestamp.h"
#include "identity/peer_profile.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QProperty>
#include <QString>

#include <cstdint>

namespace wendloper {

class GroupsTransport {
public:
    virtual ~GroupsTransport() = default;

    virtual QBindable<QList<PrivateGroup>> bindableGroups() = 0;
    virtual QBindable<bool> bindableGroupsAvailable() = 0;
    // The group engine set aside records it could not read.
    virtual QBindable<bool> bindableGroupsQuarantined() = 0;
    virtual QBindable<QMap<QString, bool>> bindableGroupCapabilities() = 0;
    virtual QBindable<std::int64_t> bindablePairingRevision() = 0;
    virtual QBindable<QMap<QString, QString>> bindableKnownIdentities() = 0;

    virtual bool groupsAvailable() const = 0;
    virtual bool groupPermitted(const QString &groupId) const = 0;
    virtual QString localGroupMemberId() const = 0;
    virtual wendl::Timestamp protocolNow() const = 0;
    // The user's contacts are restricted to people added in person.
    virtual bool restrictedContacts() const = 0;
    // The contacts a new group may be made with.
    virtual QList<wendl::PeerProfile> groupContacts() const = 0;

    virtual QCoro::Task<PrivateGroup> createGroup(QString name, QList<wendl::PeerProfile> members) = 0;
    virtual QCoro::Task<> decideGroup(QString groupId, bool accept) = 0;
    virtual QCoro::Task<> readGroup(QString groupId) = 0;
    virtual QCoro::Task<QString> postGroup(QString groupId, QString text, GroupPostOptions options) = 0;
    virtual QCoro::Task<> leaveGroup(QString groupId) = 0;
    virtual QCoro::Task<> recoverGroups() = 0;
    // Forgets the pairing with a member the user blocked.
    virtual QCoro::Task<> resetPairing(QString peerId) = 0;
};

} // namespace wendloper

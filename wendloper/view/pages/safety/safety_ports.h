#pragma once

// What the safety pages (arrivals, the community view, reports, quick emergency messages) need of
// the transport, beside the safety service's own view of it.

#include "service/safety/safety_transport.h"
#include "transport/ports/transport_ports.h"

#include "core/timestamp.h"
#include "identity/peer_profile.h"
#include "mesh/area/public_area.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QProperty>
#include <QString>

#include <cstdint>

namespace wendloper {

class SafetyPagesTransport {
public:
    virtual ~SafetyPagesTransport() = default;

    // The transport as the safety services see it.
    virtual SafetyTransport &safety() = 0;

    virtual QBindable<QList<PrivateGroup>> bindableGroups() = 0;
    virtual QBindable<bool> bindableGroupsAvailable() = 0;
    virtual QBindable<QMap<QString, QString>> bindableKnownIdentities() = 0;
    virtual QBindable<std::int64_t> bindablePairingRevision() = 0;

    virtual wendl::Timestamp protocolNow() const = 0;
    virtual QList<wendl::PeerProfile> knownContacts() const = 0;
    virtual bool groupsAvailable() const = 0;
    virtual bool hasVerifiedIdentity(const QString &peerId) const = 0;

    // The public area's posts the user may see, and the author id behind a public profile.
    virtual QList<wendl::AreaPost> visibleAreaPosts() const = 0;
    virtual QString areaAuthorId(const wendl::PeerProfile &profile) const = 0;
    // Reports a public post to the nearby devices.
    virtual QCoro::Task<> flagArea(QString postId) = 0;
};

} // namespace wendloper

#pragma once

// What the SOS banner and the SOS delivery notice need of the transport, beside the safety
// service's own view of it: the public posts and the groups with their changes, and whom a
// received SOS may be shown from.

#include "service/safety/safety_transport.h"
#include "transport/ports/transport_ports.h"

#include "mesh/area/public_area.h"

#include <QList>
#include <QProperty>
#include <QString>

namespace wendloper {

class SosTransport {
public:
    virtual ~SosTransport() = default;

    // The transport as the safety services see it.
    virtual SafetyTransport &safety() = 0;

    virtual QBindable<QList<wendl::AreaPost>> bindableAreaPosts() = 0;
    virtual QBindable<QList<PrivateGroup>> bindableGroups() = 0;

    virtual QList<wendl::AreaPost> visibleAreaPosts() const = 0;
    virtual QList<SafetyGroup> groups() const = 0;
    virtual bool isOwnAreaPost(const wendl::AreaPost &post) const = 0;
    virtual bool groupPermitted(const QString &groupId) const = 0;
    virtual bool hasKnownIdentity(const QString &peerId) const = 0;
    virtual bool isAuthorizedContact(const QString &peerId) const = 0;
};

} // namespace wendloper

#pragma once

// What the finding pages need of the transport: the contacts and which of them may take part in
// finding.

#include "identity/peer_profile.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace wendloper {

class FindingPagesTransport {
public:
    virtual ~FindingPagesTransport() = default;

    virtual QList<wendl::PeerProfile> knownContacts() const = 0;
    // The fingerprint of a verified contact that may take part in finding; none otherwise.
    virtual std::optional<QString> findingFingerprint(const QString &peerId) const = 0;
};

// The chat page's way to the search page, registered by the application: the element that tells
// whether the entry for `peer` is shown (a `shown` property with its `shownChanged` signal, owned
// by the caller), and the page itself.
struct FindingSearchRoutes {
    std::function<QObject *(QObject *context, QString peer)> entry;
    std::function<void(QObject *context, QString name, QString peer)> open;
};

// The emergency page's way to the lost page, registered by the application: the element that
// tells whether the entry is shown (as above, owned by the caller), and the page itself.
struct FindingLostRoutes {
    std::function<QObject *(QObject *context)> entry;
    std::function<void(QObject *context)> open;
};

} // namespace wendloper

#pragma once

// What the finding pages need of the transport: the contacts and which of them may take part in
// finding.

#include "identity/peer_profile.h"

#include <QList>
#include <QString>

#include <optional>

namespace wendloper {

class FindingPagesTransport {
public:
    virtual ~FindingPagesTransport() = default;

    virtual QList<wendl::PeerProfile> knownContacts() const = 0;
    // The fingerprint of a verified contact that may take part in finding; none otherwise.
    virtual std::optional<QString> findingFingerprint(const QString &peerId) const = 0;
};

} // namespace wendloper

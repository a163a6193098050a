#pragma once

#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace wendl {

class DiscoveryIdentity;

// A read-only view of the contact records a DiscoveryIdentity holds, for the recognition
// protocols outside the own radio (LAN admission, Bitchat recognition). It changes nothing and
// lives no longer than the discovery identity it views.
class ContactSecrets {
public:
    using ContactFilter = std::function<bool(const QString &contactId)>;

    explicit ContactSecrets(const DiscoveryIdentity &discovery) : discovery_(discovery) {}

    // The current alias and the device's private identity id.
    const MeshIdentity &currentAlias() const;
    QString privateId() const;

    // Contacts that may be recognised now and pass the filter, in record order.
    std::vector<QString> eligible(const ContactFilter &filter) const;
    bool allowsRecognition(const QString &contactId) const;
    // The shared recognition secret of a known contact.
    std::optional<QByteArray> secret(const QString &contactId) const;
    // The contact's private identity id, from its stored key map.
    std::optional<QString> keyFingerprint(const QString &contactId) const;
    std::optional<PeerProfile> profile(const QString &contactId) const;
    // The public profile with no rotating tags.
    PeerProfile untaggedProfile(const PeerProfile &own) const;

private:
    const DiscoveryIdentity &discovery_;
};

} // namespace wendl

#pragma once

#include "core/ordered_map.h"
#include "identity/contact_secrets.h"
#include "identity/peer_profile.h"

#include <QByteArrayView>
#include <QCborMap>
#include <QString>

#include <optional>

namespace wendl {

// How contacts find each other on the LAN: the profile shown to one contact, the service
// announcement attributes, and the admission proof of a connection, all over the recognition
// secrets of a discovery identity.
class LanDiscovery {
public:
    using ContactFilter = ContactSecrets::ContactFilter;

    static constexpr qsizetype lanNonceLength = 32;
    static constexpr qsizetype lanProofLength = 16;

    struct LanAdmitted {
        QString alias;
        QString contactId;
    };

    explicit LanDiscovery(ContactSecrets secrets) : secrets_(secrets) {}
    explicit LanDiscovery(const DiscoveryIdentity &discovery) : secrets_(discovery) {}

    // The public profile for one LAN peer: no rotating tags, only that contact's tag.
    PeerProfile lanProfile(const PeerProfile &own, const QString &contactId) const;
    // The service-announcement text attributes. StateError "Discovery TXT exceeds its budget".
    static OrderedMap<QString, QString> lanAttributes(const PeerProfile &profile);
    // {"from", "to", "proof"}, or nothing when the contact may not be recognised or the inputs
    // are malformed.
    std::optional<QCborMap> lanAdmission(const QString &contactId, const QString &remoteAlias,
                                         QByteArrayView nonce) const;
    std::optional<LanAdmitted> verifyLanAdmission(QByteArrayView nonce, const QCborMap &admission,
                                                  const ContactFilter &filter) const;

private:
    ContactSecrets secrets_;
};

} // namespace wendl

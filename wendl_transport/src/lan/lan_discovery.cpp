/*
 * Prepares what one contact may learn on the LAN and checks the proof that comes back. The
 * sender's admission and the receiver's check both go through lanAdmissionCode with the same five
 * values, each side filling in its own view of them. The message does not name a contact, so the
 * receiver finds the sender by trying the secrets of the eligible contacts. Nothing is stored
 * between calls.
 */
#include "lan/lan_discovery.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "lan/lan_admission.h"
#include "lan/lan_attributes.h"
#include "identity/discovery_identity.h"

#include <QCborValue>

namespace wendl {

PeerProfile LanDiscovery::lanProfile(const PeerProfile &own, const QString &contactId) const
{
    // Starts from the profile without tags, so a contact that may not be recognised, or has no
    // secret, gets none at all.
    PeerProfile profile = secrets_.untaggedProfile(own);
    profile.socialProfile.reset();
    profile.supportsSocialProfile = false;
    if (secrets_.allowsRecognition(contactId)) {
        if (const auto secret = secrets_.secret(contactId)) {
            // The tag is computed over the id of the profile being returned, so it belongs to the
            // alias shown beside it.
            profile.recognition = {DiscoveryIdentity::recognitionTag(*secret, profile.id)};
        }
    }
    return profile;
}

OrderedMap<QString, QString> LanDiscovery::lanAttributes(const PeerProfile &profile)
{
    return LanAttributes::of(profile);
}

std::optional<QCborMap> LanDiscovery::lanAdmission(const QString &contactId,
                                                   const QString &remoteAlias,
                                                   QByteArrayView nonce) const
{
    // The nonce must have its exact length and the alias must be 64 lowercase hex digits before a
    // secret is looked up.
    if (!secrets_.allowsRecognition(contactId) || nonce.size() != lanNonceLength
        || !isLowerHex(remoteAlias, 64)) {
        return std::nullopt;
    }
    const auto secret = secrets_.secret(contactId);
    const auto receiverId = secrets_.keyFingerprint(contactId);
    if (!secret || !receiverId) {
        return std::nullopt;
    }
    const QString ownAlias = secrets_.currentAlias().id();
    QCborMap admission;
    admission.insert(QStringLiteral("from"), ownAlias);
    admission.insert(QStringLiteral("to"), remoteAlias);
    // The receiver's private id enters the proof but not the map. The receiver uses its own id, so
    // the proof matches only if the fingerprint known here equals it.
    admission.insert(QStringLiteral("proof"),
                     lanAdmissionCode(*secret, ownAlias, *receiverId, remoteAlias, nonce));
    return admission;
}

std::optional<LanDiscovery::LanAdmitted>
LanDiscovery::verifyLanAdmission(QByteArrayView nonce, const QCborMap &admission,
                                 const ContactFilter &filter) const
{
    const QString ownAlias = secrets_.currentAlias().id();
    const QCborValue to = admission.value(QStringLiteral("to"));
    const QCborValue from = admission.value(QStringLiteral("from"));
    const QCborValue proof = admission.value(QStringLiteral("proof"));
    // Form and addressee are checked before any code is computed. An admission made for an alias
    // that is no longer the current one fails here.
    if (!to.isString() || to.toString() != ownAlias || nonce.size() != lanNonceLength
        || !from.isString() || !isLowerHex(from.toString(), 64) || !proof.isByteArray()
        || proof.toByteArray().size() != lanProofLength) {
        return std::nullopt;
    }
    const QString sender = from.toString();
    const QByteArray received = proof.toByteArray();
    const QString privateId = secrets_.privateId();
    // The first contact whose secret yields the received code is the sender; contacts without a
    // secret are passed over.
    for (const QString &contactId : secrets_.eligible(filter)) {
        const auto secret = secrets_.secret(contactId);
        if (!secret) {
            continue;
        }
        // The roles are mirrored: the sender's remote alias is the own alias here, and its
        // receiver id is the own private id.
        const QByteArray expected = lanAdmissionCode(*secret, sender, privateId, ownAlias, nonce);
        if (crypto::constantTimeEquals(expected, received)) {
            return LanAdmitted{sender, contactId};
        }
    }
    return std::nullopt;
}

} // namespace wendl

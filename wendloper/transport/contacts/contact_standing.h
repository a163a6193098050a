#pragma once

// Contact permission and consent: the contacts a completed pairing left behind (their known and
// verified fingerprints), who may be reached under the contact restriction, whose conversation is
// consented now, the revisions that tell a captured port it is stale, the user's recognition
// choices and the devices the user declined. Owns those tables; the rest of the service asks here.

#include "transport/ports/transport_context.h"

#include "core/timestamp.h"
#include "identity/peer_profile.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QProperty>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace wendloper {

// Whatever a feature port captured of a peer's standing; a fresh record that differs means the
// port is no longer current.
struct AccessRevision {
    QString account;
    std::int64_t peerRevision = 0;
    QString identityId;
    std::int64_t accessGeneration = 0;
    std::int64_t verificationRevision = 0;

    friend bool operator==(const AccessRevision &, const AccessRevision &) = default;
};

// What the standing reads of the rest of the service.
class ContactStandingPort {
public:
    virtual ~ContactStandingPort() = default;

    // The pairing revision, read through its signal so that a binding that asks follows pairing changes.
    virtual std::int64_t pairingRevision() const = 0;
};

class ContactStanding : public std::enable_shared_from_this<ContactStanding> {
public:
    // Consent of a newly paired contact without a recognition deadline.
    static constexpr wendl::Micros kConsentLifetime = std::chrono::seconds(86'400);

    ContactStanding(TransportContext context, ContactStandingPort &port);

    // The predicates every decision about a person passes through.
    bool restrictedContacts() const;
    bool _contactPermitted(const QString &peerId) const;
    bool isAuthorizedContact(const QString &peerId) const;
    bool hasKnownIdentity(const QString &peerId) const;
    bool hasVerifiedIdentity(const QString &peerId) const;
    // Blocking is not tested here.
    bool hasConversationConsent(const QString &peerId) const;
    QList<wendl::PeerProfile> knownContacts() const;
    QSet<QString> knownContactIds() const;
    QStringList authorizedContactIds() const;
    AccessRevision findingAccessRevision(const QString &peerId) const;

    // What a completed pairing leaves behind. StateError "Pairing revoked" / "Peer identity changed".
    QCoro::Task<> _rememberContact(QString peerId, QString fingerprint, std::int64_t revision);
    // Moves a consented contact's consent to the activity time plus a day when that is later.
    void recordLocalMessage(const QString &peerId, wendl::Timestamp time);

    // The fingerprints, peer id to the one learnt at pairing; empty for an unknown peer.
    QMap<QString, QString> knownIdentities() const { return knownIdentities_.value(); }
    QMap<QString, QString> verifiedIdentities() const { return verifiedIdentities_.value(); }
    QString knownFingerprint(const QString &peerId) const { return knownIdentities_.value().value(peerId); }
    QString verifiedFingerprint(const QString &peerId) const { return verifiedIdentities_.value().value(peerId); }
    QBindable<QMap<QString, QString>> bindableKnownIdentities() { return &knownIdentities_; }
    QBindable<QMap<QString, QString>> bindableVerifiedIdentities() { return &verifiedIdentities_; }
    // At start-up: the contacts and pins the discovery identity holds.
    void restoreIdentities(const QMap<QString, QString> &known, const QMap<QString, QString> &verified);
    void forgetVerifiedIdentity(const QString &peerId);
    // Removes the verified and known identities and the conversation consent.
    void forgetIdentities(const QString &peerId);

    // Conversation consent until a time.
    std::optional<wendl::Timestamp> consentUntil(const QString &peerId) const;
    const QHash<QString, wendl::Timestamp> &conversationConsents() const { return _conversationConsents; }
    void setConsentUntil(const QString &peerId, wendl::Timestamp until);
    void endConversationConsent(const QString &peerId);

    // Per-peer revisions (absent = 0), raised when the peer loses access or its verification
    // changes, and the generation raised when communication or the contact restriction changes.
    std::int64_t accessRevision(const QString &peerId) const { return _peerAccessRevisions.value(peerId, 0); }
    std::int64_t verificationRevision(const QString &peerId) const { return _verificationRevisions.value(peerId, 0); }
    const QHash<QString, std::int64_t> &accessRevisions() const { return _peerAccessRevisions; }
    const QHash<QString, std::int64_t> &verificationRevisions() const { return _verificationRevisions; }
    void bumpAccessRevision(const QString &peerId);
    void bumpVerificationRevision(const QString &peerId);
    std::int64_t accessGeneration() const { return _accessGeneration; }
    void bumpAccessGeneration();
    // Raised by every change of a consent, a revision or the generation, so that a watcher of a
    // contact's standing can follow the tables above.
    QBindable<std::int64_t> bindableStandingChanges() { return &standingChanges_; }

    // The user's recognition choices, peer id to on or off; a contact without one is recognised.
    QMap<QString, bool> recognition() const { return recognition_.value(); }
    QBindable<QMap<QString, bool>> bindableRecognition() { return &recognition_; }
    bool recognitionEnabled(const QString &peerId) const { return recognition_.value().value(peerId, true); }
    // None removes the entry.
    void setRecognitionEntry(const QString &peerId, std::optional<bool> enabled);

    // The devices and contacts the user declined or disconnected.
    bool declined(const QString &peerId) const { return _declinedPeers.contains(peerId); }
    const QSet<QString> &declinedPeers() const { return _declinedPeers; }
    void decline(const QString &peerId) { _declinedPeers.insert(peerId); }
    void forgetDecline(const QString &peerId) { _declinedPeers.remove(peerId); }

private:
    TransportContext context_;
    ContactStandingPort &port_;

    QProperty<QMap<QString, QString>> knownIdentities_;
    QProperty<QMap<QString, QString>> verifiedIdentities_;
    QHash<QString, wendl::Timestamp> _conversationConsents;
    QHash<QString, std::int64_t> _peerAccessRevisions;
    QHash<QString, std::int64_t> _verificationRevisions;
    std::int64_t _accessGeneration = 0;
    QProperty<QMap<QString, bool>> recognition_;
    QSet<QString> _declinedPeers;
    QProperty<std::int64_t> standingChanges_{0};

    void standingChanged() { standingChanges_ = standingChanges_.value() + 1; }
};

} // namespace wendloper

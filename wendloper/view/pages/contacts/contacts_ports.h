#pragma once

// What the contact pages need of the transport: the contacts and their identities, the changes
// to them, and the pairing, verification and recognition actions.

#include "identity/peer_profile.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QProperty>
#include <QString>

#include <cstdint>

namespace wendloper {

class ContactsTransport {
public:
    virtual ~ContactsTransport() = default;

    virtual QBindable<QMap<QString, QString>> bindableKnownIdentities() = 0;
    virtual QBindable<QMap<QString, QString>> bindableVerifiedIdentities() = 0;
    virtual QBindable<QMap<QString, bool>> bindableRecognition() = 0;
    virtual QBindable<std::int64_t> bindablePairingRevision() = 0;

    // Contacts with a known identity that are not blocked, in the transport's order.
    virtual QList<wendl::PeerProfile> knownContacts() const = 0;
    virtual bool hasKnownIdentity(const QString &peerId) const = 0;
    virtual bool hasVerifiedIdentity(const QString &peerId) const = 0;
    virtual bool hasConversationConsent(const QString &peerId) const = 0;
    virtual bool isAuthorizedContact(const QString &peerId) const = 0;
    virtual bool recognitionEnabled(const QString &peerId) const = 0;

    virtual QCoro::Task<> setRecognition(QString peerId, bool enabled) = 0;
    virtual QCoro::Task<> resetPairing(QString peerId) = 0;
    virtual QCoro::Task<> clearVerification(QString peerId) = 0;
};

} // namespace wendloper

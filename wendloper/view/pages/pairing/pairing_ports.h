/*
 * An abstract port between the pairing views and the transport. State is offered as bindable
 * properties that views subscribe to, questions about one peer are answered at once by const
 * methods, and longer work returns a task to await. The views here subscribe to a property and,
 * when it changes, ask again instead of keeping a copy of the state.
 */
#pragma once

// What the pairing pages (the connection panel, in-person adding, the pairing dialogs and the
// verification badge) need of the transport.

#include "transport/ble/ble_mesh_transport.h"
#include "transport/ports/peer_connection_request.h"

#include "identity/peer_profile.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QProperty>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace wendloper {

// The views here find it through the app services and store only weak pointers, so an
// implementation may go away while a page is open.
class PairingTransport {
public:
    virtual ~PairingTransport() = default;

    // The connection panel.
    virtual QBindable<BleStatus> bindableBleStatus() = 0;
    virtual QBindable<bool> bindableHosting() = 0;
    virtual QBindable<int> bindableConnectedLanSessions() = 0;
    virtual QBindable<bool> bindableWebClientAvailable() = 0;
    virtual QBindable<bool> bindableConnectionBusy() = 0;
    virtual QBindable<QStringList> bindableLocalAddresses() = 0;
    virtual QBindable<bool> bindableHostingUnavailable() = 0;
    virtual QBindable<bool> bindableIdentityPersisted() = 0;
    virtual QBindable<bool> bindableLocalDiscoveryOff() = 0;
    virtual QCoro::Task<> startBluetooth() = 0;
    virtual QCoro::Task<> startHosting() = 0;
    // Connects to a typed address; false when nothing answered.
    virtual QCoro::Task<bool> connect(QString address) = 0;

    // Requests, contacts and identities.
    virtual QBindable<QList<PeerConnectionRequest>> bindableConnectionRequests() = 0;
    virtual QBindable<std::int64_t> bindablePairingRevision() = 0;
    // The verification badge uses this map and the next only as change signals and takes its
    // answers from hasKnownIdentity and hasVerifiedIdentity. An implementation must therefore keep
    // the maps and those methods in step.
    virtual QBindable<QMap<QString, QString>> bindableKnownIdentities() = 0;
    virtual QBindable<QMap<QString, QString>> bindableVerifiedIdentities() = 0;
    // Holds peer ids. A peer listed here counts as pending, both for the verification offer and
    // for the badge.
    virtual QBindable<QStringList> bindableVerificationRequests() = 0;
    virtual QList<wendl::PeerProfile> knownContacts() const = 0;
    virtual bool isAuthorizedContact(const QString &peerId) const = 0;
    virtual bool hasConversationConsent(const QString &peerId) const = 0;
    virtual bool hasKnownIdentity(const QString &peerId) const = 0;
    virtual bool hasVerifiedIdentity(const QString &peerId) const = 0;
    // Checked before the verification offer is shown, not again after the user's answer.
    virtual bool isSecureReady(const QString &peerId) const = 0;
    virtual bool pairingInProgress() const = 0;
    // A failure travels as an exception through the task; explainVerification catches it and shows
    // the notice.
    virtual QCoro::Task<> requestVerification(QString peerId) = 0;

    // Adding in person: communication starts, then the addition window opens; its generation
    // ends it.
    virtual QCoro::Task<> start() = 0;
    virtual std::int64_t beginInPersonAddition() = 0;
    virtual QBindable<QList<wendl::PeerProfile>> bindableInPersonPeers() = 0;
    virtual QBindable<bool> bindableInPersonActive() = 0;
    virtual QList<wendl::PeerProfile> inPersonPeers() const = 0;
    virtual bool inPersonAdditionActive() const = 0;
    virtual std::optional<wendl::PeerProfile> resolveDiscovery(const QString &aliasId) const = 0;
    virtual QCoro::Task<bool> requestInPersonPeer(QString alias) = 0;
    // Takes the number from beginInPersonAddition, or nothing when the caller has none.
    virtual void endInPersonAddition(std::optional<std::int64_t> generation) = 0;
};

} // namespace wendloper

#pragma once

// What device finding uses of the transport service: the contact port through which controls go
// out and come in, the contact checks grants depend on, presence, the Bluetooth finding leases and
// the protocol clock.

#include "core/json.h"
#include "core/timestamp.h"
#include "features/finding/finding_control.h"
#include "identity/peer_profile.h"
#include "mesh/mesh_direct_ingress.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class BleFindingRoleLease;
class BleFindingScanLease;
class BleFindingSignalLease;
class FindingPresenceLease;

// One contact's finding channel, made by the transport and bound to the contact's access at that
// moment: once `allowed` answers false it stays false, and `send` refuses from then on.
struct FindingContactPort {
    using StillWanted = std::function<bool()>;

    QString peer;
    // The contact's verified fingerprint when the port was made (64 lower-case hexadecimal
    // characters); empty when none was known.
    QString fingerprint;
    std::function<bool()> allowed;
    // Completes when the control was handed over. StateError "Finding contact retired", "Finding
    // route unavailable", "Finding operation retired", "Finding direct send retired".
    std::function<QCoro::Task<>(wendl::FindingControl control, StillWanted stillWanted)> send;
    // The direct link the control that made the port arrived on, or none.
    std::shared_ptr<const wendl::MeshDirectIngress> ingress;
};

class FindingTransport {
public:
    using Receiver = std::function<QCoro::Task<>(FindingContactPort port, wendl::FindingControl control)>;

    virtual ~FindingTransport() = default;

    // StateError "Finding receiver already owned or unavailable".
    virtual std::function<QCoro::Task<>()> attachFindingReceiver(Receiver receiver) = 0;
    virtual FindingContactPort findingContactPort(const QString &peerId) const = 0;
    virtual std::optional<QString> findingFingerprint(const QString &peerId) const = 0;
    // StateError "Finding verified directory unavailable".
    virtual std::optional<QString> findingStandingFingerprint(const QString &peerId) const = 0;

    virtual QList<wendl::PeerProfile> knownContacts() const = 0;
    virtual QSet<QString> knownContactIds() const = 0;
    virtual QStringList authorizedContactIds() const = 0;
    virtual bool hasVerifiedIdentity(const QString &peerId) const = 0;
    virtual bool hasConversationConsent(const QString &peerId) const = 0;

    virtual bool findingForeground() const = 0;
    // StateError "Finding presence unavailable".
    virtual std::shared_ptr<FindingPresenceLease> openFindingPresence(std::function<bool()> live) = 0;
    virtual void refreshFindingPresence() = 0;
    // None without a Bluetooth transport; StateError "Finding roles full", "Finding role unavailable".
    virtual std::shared_ptr<BleFindingRoleLease> openFindingRole(const FindingContactPort &port, bool seeker,
                                                                 std::function<bool()> live) = 0;
    // None without a Bluetooth transport; StateError "Finding scans full", "Finding scan unavailable".
    virtual std::shared_ptr<BleFindingScanLease> openFindingScan(std::function<bool()> live) = 0;
    virtual std::shared_ptr<BleFindingSignalLease> captureFindingSignal(const FindingContactPort &port,
                                                                        std::function<bool()> authorized) = 0;
    // Its changed() signal fires whenever a Bluetooth signal reading changes; none without a
    // Bluetooth transport.
    virtual QObject *findingSignalChanges() const = 0;

    virtual wendl::Timestamp protocolNow() const = 0;
};

} // namespace wendloper

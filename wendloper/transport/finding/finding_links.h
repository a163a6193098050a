#pragma once

// Finding on the transport: the contact rules and fingerprints, the contact ports with their three
// delivery roads, the attached receiver, the Bluetooth role, scan and signal leases, and the
// presence leases with the announcement interval they set.

#include "service/finding/finding_transport.h"
#include "transport/ble/power_schedule.h"
#include "transport/finding/finding_leases.h"
#include "transport/ports/transport_context.h"
#include "transport/ports/transport_feature_types.h"

#include "core/json.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class MeshDirectIngress;
class MeshIdentity;
} // namespace wendl

namespace wendloper {

class BleFindingRoleLease;
class BleFindingScanLease;
class BleFindingSignalLease;
class BleMeshTransport;
class ContactStanding;
class FeaturePorts;
class FindingPresenceLease;

// What the finding links read and ask of the rest of the service.
class FindingLinksPort {
public:
    virtual ~FindingLinksPort() = default;

    // Open, communication allowed, a consented and permitted contact that is not blocked.
    virtual bool floorContactAllowed(const QString &peerId) const = 0;
    virtual bool disposing() const = 0;
    virtual bool identityReady() const = 0;
    // The window is in the foreground and a UI is attached.
    virtual bool foreground() const = 0;
    // None without a Bluetooth LE transport.
    virtual BleMeshTransport *ble() const = 0;
    // The schedule in force, else the one the current links resolve to.
    virtual PowerSchedule powerSchedule() const = 0;
    virtual bool relayPerformance() const = 0;
    // The routes' transient send while `current` holds, and their sealing of a mesh packet.
    virtual QCoro::Task<> sendTransient(QString peerId, QByteArray packet, std::function<bool()> current) = 0;
    virtual QCoro::Task<QByteArray> sealMesh(QString peerId, QByteArray packet, const wendl::MeshIdentity *sealer) = 0;
};

class FindingLinks final : public FindingTransport, public std::enable_shared_from_this<FindingLinks> {
public:
    FindingLinks(TransportContext context, FindingLinksPort &port, ContactStanding &contacts,
                 std::shared_ptr<FeaturePorts> features);
    FindingLinks(const FindingLinks &) = delete;
    FindingLinks &operator=(const FindingLinks &) = delete;

    // The floor rule and a verified fingerprint that is still the known one.
    bool contactAllowed(const QString &peerId) const;
    FindingContactPort findingContactPort(const QString &peerId) const override;
    std::optional<QString> findingFingerprint(const QString &peerId) const override;
    // StateError "Finding verified directory unavailable".
    std::optional<QString> findingStandingFingerprint(const QString &peerId) const override;
    // StateError "Finding receiver already owned or unavailable".
    AsyncDetach attachFindingReceiver(FindingTransport::Receiver receiver) override;
    // An incoming "finding" payload of a permitted, unblocked, consented contact. FormatError from
    // the control's parse; StateError "Direct finding ingress unavailable" and the binding's.
    QCoro::Task<> receive(QString peerId, wendl::Json payload, std::shared_ptr<const wendl::MeshDirectIngress> ingress);

    // The contact standing's answers.
    QList<wendl::PeerProfile> knownContacts() const override;
    QSet<QString> knownContactIds() const override;
    QStringList authorizedContactIds() const override;
    bool hasVerifiedIdentity(const QString &peerId) const override;
    bool hasConversationConsent(const QString &peerId) const override;
    wendl::Timestamp protocolNow() const override { return context_.now(); }

    // The Bluetooth LE transport whose changed() signal finding follows; none without one.
    QObject *findingSignalChanges() const override;
    std::shared_ptr<BleFindingSignalLease> captureFindingSignal(const FindingContactPort &port,
                                                                std::function<bool()> authorized) override;
    std::shared_ptr<BleFindingRoleLease> openFindingRole(const FindingContactPort &port, bool seeker,
                                                         std::function<bool()> live) override;
    bool findingForeground() const override;
    std::shared_ptr<BleFindingScanLease> openFindingScan(std::function<bool()> live) override;
    // StateError "Finding presence unavailable".
    std::shared_ptr<FindingPresenceLease> openFindingPresence(std::function<bool()> live) override;
    void refreshFindingPresence() override;

    // Closed at shutdown, with every presence lease held.
    void close() { leases_.close(); }

private:
    // A port whose `allowed` also needs `live` and, with an ingress, that direct link.
    FindingContactPort makeContactPort(const QString &peerId, std::function<bool()> live,
                                       std::shared_ptr<const wendl::MeshDirectIngress> ingress = nullptr) const;
    // The router issued the ingress for a Bluetooth link, still owns it and it is current.
    bool ingressLive(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress) const;

    TransportContext context_;
    FindingLinksPort &port_;
    ContactStanding &contacts_;
    const std::shared_ptr<FeaturePorts> features_;
    // Contact ports record their ingress from const calls.
    mutable FindingLeases leases_;
};

} // namespace wendloper

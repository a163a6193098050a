#include "app/graph/finding_runtime_wiring.h"

#include "service/safety/sos_sender_service.h"
#include "transport/ble/ble_finding_leases.h"
#include "transport/hub/transport_service.h"

namespace wendloper {

namespace {

class SignalHold final : public FindingSignalHold {
public:
    explicit SignalHold(std::shared_ptr<BleFindingSignalLease> lease) : lease_(std::move(lease)) {}
    std::optional<wendl::FindingSignalReading> reading() override { return lease_->reading(); }
    bool renew(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress) override { return lease_->renew(ingress); }
    void close() override { lease_->close(); }

private:
    std::shared_ptr<BleFindingSignalLease> lease_;
};

} // namespace

void bindFindingTransport(FindingRuntimeInputs &inputs, TransportService &service)
{
    inputs.transport = &service;
    inputs.accessRevision = [&service](const QString &peer) {
        const AccessRevision access = service.findingAccessRevision(peer);
        return QVariant(QStringList{access.account, QString::number(access.peerRevision), access.identityId,
                                    QString::number(access.accessGeneration),
                                    QString::number(access.verificationRevision)});
    };
    inputs.identityId = [&service] { return service.meshIdentityId(); };
    inputs.transportClosed = [&service] { return service.closed(); };
    inputs.openRole = [&service](const FindingContactPort &port, bool seeker, std::function<bool()> live) {
        const std::shared_ptr<BleFindingRoleLease> role = service.openFindingRole(port, seeker, std::move(live));
        return FindingRuntimeInputs::Closer([role] {
            if (role) {
                role->close();
            }
        });
    };
    inputs.openScan = [&service](std::function<bool()> live) {
        const std::shared_ptr<BleFindingScanLease> scan = service.openFindingScan(std::move(live));
        return FindingRuntimeInputs::Closer([scan] {
            if (scan) {
                scan->close();
            }
        });
    };
    inputs.captureSignal = [&service](const FindingContactPort &port,
                                      std::function<bool()> authorized) -> std::shared_ptr<FindingSignalHold> {
        const std::shared_ptr<BleFindingSignalLease> lease = service.captureFindingSignal(port, std::move(authorized));
        return lease ? std::make_shared<SignalHold>(lease) : nullptr;
    };
    inputs.senderBound = [&service, database = inputs.database](const SosSenderService &sender) {
        return sender.database() == database &&
               sender.transportService() == static_cast<const SafetyTransport *>(&service);
    };
    inputs.watch = [&service](std::function<void()> onChange) {
        std::vector<std::unique_ptr<QPropertyNotifier>> notifiers;
        notifiers.emplace_back(new QPropertyNotifier(service.bindableKnownIdentities().addNotifier(onChange)));
        notifiers.emplace_back(new QPropertyNotifier(service.bindableVerifiedIdentities().addNotifier(onChange)));
        notifiers.emplace_back(new QPropertyNotifier(service.bindablePairingRevision().addNotifier(onChange)));
        return notifiers;
    };
}

} // namespace wendloper

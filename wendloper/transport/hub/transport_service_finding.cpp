// Finding on the transport: forwards to the finding links, and what the links read of the service.

#include "transport/hub/transport_service.h"

#include "transport/finding/finding_links.h"
#include "transport/routes/envelope_routes.h"
#include "transport/stack/transport_stack.h"

namespace wendloper {

class TransportService::ServiceFindingPort final : public FindingLinksPort {
public:
    explicit ServiceFindingPort(TransportService &service) : service_(service) {}

    bool floorContactAllowed(const QString &peerId) const override { return service_._floorContactAllowed(peerId); }
    bool disposing() const override { return service_.stack_->disposing(); }
    bool identityReady() const override { return service_.stack_->identityReady(); }
    bool foreground() const override { return service_.stack_->uiForeground() && service_._hasUi(); }
    BleMeshTransport *ble() const override { return service_.stack_->ble(); }
    PowerSchedule powerSchedule() const override
    {
        const TransportStack &stack = *service_.stack_;
        return stack.powerSchedule().value_or(PowerSchedule::resolve(true, stack.bleLinkCountValue() > 0));
    }
    bool relayPerformance() const override { return service_.stack_->relayPerformance(); }
    QCoro::Task<> sendTransient(QString peerId, QByteArray packet, std::function<bool()> current) override
    {
        return service_.routes_->_sendTransientApplication(std::move(peerId), std::move(packet), std::move(current));
    }
    QCoro::Task<QByteArray> sealMesh(QString peerId, QByteArray packet, const wendl::MeshIdentity *sealer) override
    {
        return service_.routes_->_sealMeshApplication(std::move(peerId), std::move(packet), sealer);
    }

private:
    TransportService &service_;
};

void TransportService::makeFindingLinks()
{
    findingPort_ = std::make_unique<ServiceFindingPort>(*this);
    finding_ = std::make_shared<FindingLinks>(makeContext(), *findingPort_, *contacts_, features_);
}

FindingContactPort TransportService::findingContactPort(const QString &peerId) const
{
    return finding_->contactPort(peerId);
}

std::optional<QString> TransportService::findingFingerprint(const QString &peerId) const
{
    return finding_->fingerprint(peerId);
}

std::optional<QString> TransportService::findingStandingFingerprint(const QString &peerId) const
{
    return finding_->standingFingerprint(peerId);
}

AsyncDetach TransportService::attachFindingReceiver(FindingTransport::Receiver receiver)
{
    return finding_->attachReceiver(std::move(receiver));
}

QObject *TransportService::findingSignalChanges() const
{
    return finding_->signalChanges();
}

std::shared_ptr<BleFindingSignalLease> TransportService::captureFindingSignal(const FindingContactPort &port,
                                                                              std::function<bool()> authorized)
{
    return finding_->captureSignal(port, std::move(authorized));
}

std::shared_ptr<BleFindingRoleLease> TransportService::openFindingRole(const FindingContactPort &port, bool seeker,
                                                                       std::function<bool()> live)
{
    return finding_->openRole(port, seeker, std::move(live));
}

bool TransportService::findingForeground() const
{
    return finding_->foreground();
}

std::shared_ptr<BleFindingScanLease> TransportService::openFindingScan(std::function<bool()> live)
{
    return finding_->openScan(std::move(live));
}

std::shared_ptr<FindingPresenceLease> TransportService::openFindingPresence(std::function<bool()> live)
{
    return finding_->openPresence(std::move(live));
}

void TransportService::refreshFindingPresence()
{
    finding_->refreshPresence();
}

} // namespace wendloper

#pragma once

// The ground the service's ports for its parts stand on: the service and the contacts' standing;
// and what a bound peer leaves behind and brings, which the local sessions and the pairing ask
// alike.

#include "transport/hub/transport_service_ports.h"
#include "transport/peers/peer_directory.h"

namespace wendloper {

template<typename Port>
class TransportService::Assembly::ServicePort : public Port {
protected:
    ServicePort(TransportService &service, ContactStanding &contacts) : service_(service), contacts_(contacts)
    {
    }

    TransportService &service_;
    ContactStanding &contacts_;
};

template<typename Port>
class TransportService::Assembly::ServiceRecordingPort : public ServicePort<Port> {
public:
    void forgetFileResume(const QString &peerId) override
    {
        this->service_.files_->forgetResume(peerId);
    }
    QCoro::Task<> rememberFeatures(wendl::SecureSession *session) override
    {
        return this->service_._rememberFeatures(session);
    }
    QCoro::Task<> rememberContact(QString peerId, QString fingerprint, std::int64_t revision) override
    {
        return this->contacts_._rememberContact(std::move(peerId), std::move(fingerprint), revision);
    }
    QCoro::Task<> promoteDiscovery(QString aliasId, QString contactId) override
    {
        return this->service_.peers_->_promoteDiscovery(std::move(aliasId), std::move(contactId));
    }
    QCoro::Task<> refreshPeers() override { return this->service_.peers_->_refreshPeers(); }

protected:
    using ServicePort<Port>::ServicePort;
};

} // namespace wendloper

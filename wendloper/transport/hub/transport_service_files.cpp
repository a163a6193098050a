// The file control's port, and the revoker of incoming files the message service sets.

#include "transport/hub/transport_service_ports.h"

#include "transport/files/file_control.h"
#include "transport/features/feature_ports.h"
#include "transport/lanes/fast_lanes.h"

namespace wendloper {

class TransportService::Assembly::ServiceFilesPort final : public FileControlPort {
public:
    explicit ServiceFilesPort(TransportStack &stack) : stack_(stack) {}

    const wendl::ProtocolClock *clock() const override { return stack_.clock(); }

private:
    TransportStack &stack_;
};

void TransportService::Assembly::makeFileControl(TransportService &service)
{
    service.filesPort_ = std::make_unique<ServiceFilesPort>(*service.stack_);
    service.files_ = std::make_shared<FileControl>(makeContext(service), *service.filesPort_, *service.contacts_,
                                                   *service.lanes_, *service.routes_, service.features_);
}

void TransportService::setIncomingFileRevoker(std::function<QCoro::Task<>(QString peerId)> revoke)
{
    files_->setIncomingFileRevoker(std::move(revoke));
}

std::function<QCoro::Task<>(QString peerId)> TransportService::incomingFileRevoker() const
{
    return files_->incomingFileRevoker();
}

} // namespace wendloper

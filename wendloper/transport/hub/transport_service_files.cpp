// The file control's port, and the file control handed to the start-up wiring.

#include "transport/hub/transport_service_ports.h"

#include "transport/files/file_control.h"
#include "transport/features/feature_ports.h"
#include "transport/lanes/fast_lanes.h"

namespace wendloper {

// Supplies the file control with the protocol clock, read from the stack on each call, and hands
// the finished control to callers.
class TransportService::Assembly::ServiceFilesPort final : public FileControlPort {
public:
    explicit ServiceFilesPort(TransportStack &stack) : stack_(stack) {}

    const wendl::ProtocolClock *clock() const override { return stack_.clock(); }

private:
    TransportStack &stack_;
};

void TransportService::Assembly::makeFileControl(TransportService &service)
{
    // Unlike the lanes' port, this one takes the stack itself. The stack, standing, lanes and
    // routes must all be made before this runs.
    service.filesPort_ = std::make_unique<ServiceFilesPort>(*service.stack_);
    service.files_ = std::make_shared<FileControl>(makeContext(service), *service.filesPort_, *service.contacts_,
                                                   *service.lanes_, *service.routes_, service.features_);
}

FileControl &TransportService::fileControl() const
{
    return *files_;
}

} // namespace wendloper

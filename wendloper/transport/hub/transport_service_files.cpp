// The file members the messaging service calls: forwards to the file control.

#include "transport/hub/transport_service.h"

#include "transport/files/file_control.h"
#include "transport/features/feature_ports.h"
#include "transport/lanes/fast_lanes.h"

namespace wendloper {

class TransportService::ServiceFilesPort final : public FileControlPort {
public:
    explicit ServiceFilesPort(TransportStack &stack) : stack_(stack) {}

    const wendl::ProtocolClock *clock() const override { return stack_.clock(); }

private:
    TransportStack &stack_;
};

void TransportService::makeFileControl()
{
    filesPort_ = std::make_unique<ServiceFilesPort>(*stack_);
    files_ = std::make_shared<FileControl>(makeContext(), *filesPort_, *contacts_, *lanes_, *routes_,
                                           features_);
}

QCoro::Task<std::optional<wendl::FileChunkInventory>>
TransportService::requestFileInventory(QString peerId, QString uniqueId, qint64 fileSize, QString fileHash)
{
    return files_->requestFileInventory(std::move(peerId), std::move(uniqueId), fileSize, std::move(fileHash));
}

QCoro::Task<bool> TransportService::supportsLargeFileTransfers(QString peerId)
{
    return files_->supportsLargeFileTransfers(std::move(peerId));
}

QCoro::Task<> TransportService::notifyLargeFileReady(QString peerId, QString uniqueId)
{
    return files_->notifyLargeFileReady(std::move(peerId), std::move(uniqueId));
}

QCoro::Task<> TransportService::cancelFileTransfer(QString peerId, QString uniqueId)
{
    return files_->cancelFileTransfer(std::move(peerId), std::move(uniqueId));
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

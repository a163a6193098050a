#pragma once

// The batch side of the SOS sender as its callers name it: dispatching, ending and finding an SOS.

#include "service/safety/sos_sender_service.h"

namespace wendloper::SosBatchCoordinator {

inline QCoro::Task<SosBatch> dispatch(SosSenderService &sender, std::optional<wendl::SharedLocation> location,
                                      bool publicCopy, QList<PrivateTarget> recipients, QString text,
                                      std::function<bool()> canAdmit = {})
{
    return sender.dispatch(std::move(location), publicCopy, std::move(recipients), std::move(text),
                           std::move(canAdmit));
}

inline QCoro::Task<> closeBatch(SosSenderService &sender, QString batchId, wendl::AuthorUpdateStatus status,
                                QString text)
{
    return sender.closeBatch(std::move(batchId), status, std::move(text));
}

inline std::optional<SosBatch> batchForReference(const SosSenderService &sender, const QString &reference)
{
    return sender.batchForReference(reference);
}

} // namespace wendloper::SosBatchCoordinator

// History deletes and the connection and device rows.

#include "service/storage/database_service.h"

namespace wendloper {

QCoro::Task<> DatabaseService::deleteMessage(QString uniqueId, ArrivalErasure erasure)
{
    auto pending =
        withMessageMutation([&]() { return history_.deleteMessage(uniqueId, erasure, arrivalIngress_.store); });
    // Awaiting here, instead of returning the task, keeps uniqueId and erasure alive for the
    // lambda that captured them by reference. Until the delete ends the change counts as active,
    // so messageRevision() gives none.
    co_await std::move(pending);
}

QCoro::Task<> DatabaseService::deleteConversation(QString firstId, QString secondId, ArrivalErasure erasure)
{
    auto pending = withMessageMutation(
        [&]() { return history_.deleteConversation(firstId, secondId, erasure, arrivalIngress_.store); });
    co_await std::move(pending);
}

QCoro::Task<std::int64_t> DatabaseService::deleteAllMessages(ArrivalErasure erasure)
{
    // The Bitchat history is retired first; the public generation stays advanced when the
    // transaction fails.
    auto pending = withBitchatHistoryErasure([&]() -> QCoro::Task<std::int64_t> {
        // The mutation nests inside the erasure, so a closed database raises before either
        // generation moves. Otherwise public 3 and Bitchat 7 become 4 and 8 before the delete is
        // called, and work that captured the old values is stale even if the delete fails.
        co_return co_await withMessageMutation([&]() {
            retirePublicHistory();
            return history_.deleteAllMessages(erasure, arrivalIngress_.store);
        });
    });
    co_return co_await std::move(pending);
}

QCoro::Task<> DatabaseService::saveConnection(QString deviceId, QString endpointId, QString endpointName)
{
    // Passes the store's task straight back without withMessageMutation(), so connection rows
    // leave the message revision alone.
    return peers_.saveConnection(std::move(deviceId), std::move(endpointId), std::move(endpointName));
}

QCoro::Task<> DatabaseService::updateConnection(QString endpointId, QString oldDeviceId, QString newDeviceId)
{
    return peers_.updateConnection(std::move(endpointId), std::move(oldDeviceId), std::move(newDeviceId));
}

QCoro::Task<> DatabaseService::removeConnection(QString endpointId)
{
    return peers_.removeConnection(std::move(endpointId));
}

QCoro::Task<> DatabaseService::upsertDeviceInfo(Device device)
{
    return peers_.upsertDeviceInfo(std::move(device));
}

} // namespace wendloper

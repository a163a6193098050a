#pragma once

// Receives what arrives on an accepted nearby-connections endpoint: bytes that belong to a nearby
// secure session go to that session; everything else is the older direct path, where files and
// progress go to the message service and bytes are either a block notice or a message. A block
// notice is logged and dropped: it comes unsigned from a link without a secure session, naming its
// sender only by the peer's own endpoint name, so it may not block anyone. Blocking between
// contacts travels inside their secure sessions.

#include "service/core/logging_service.h"
#include "service/messaging/nearby_connection_service.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace wendloper {

class ConnectionService;
class NearbySessions;

class PayloadManager {
public:
    static constexpr const char *kBlockNoticeType = "blacklist_notification";

    // The message service's entries of the direct path; an empty one is counted and logged.
    struct MessageEntries {
        std::function<QCoro::Task<>(QString sender, QByteArray bytes)> onReceiveMessage;
        std::function<QCoro::Task<>(QString sender, std::int64_t payloadId, QString fileLocation)> onReceiveFilePayload;
        std::function<QCoro::Task<>(QString sender, NearbyTransferUpdate update)> onFileTransferUpdate;
    };

    // Every reference must outlive the manager.
    struct Collaborators {
        NearbySessions &sessions;
        ConnectionService &connections;
        MessageEntries messages;
        Logger log;
    };

    explicit PayloadManager(Collaborators collaborators);

    QCoro::Task<> handleIncomingPayload(QString endpointId, NearbyPayload payload);
    QCoro::Task<> handleTransferUpdate(QString endpointId, NearbyTransferUpdate update);

    // The two handlers for the facility; they reach the manager only while it lives.
    NearbyPayloadHandlers handlers();

    // Whether `bytes` is a JSON object whose "type" is "blacklist_notification".
    static bool isBlockNotice(const QByteArray &bytes);

private:
    // Runs `handle` on the manager while it lives; a failure is logged after `failed` and stops here.
    static QCoro::Task<> handleWhileAlive(std::weak_ptr<PayloadManager *> self, const char *failed,
                                          std::function<QCoro::Task<>(PayloadManager &manager)> handle);
    // The connection service's device for the endpoint, else the transport's radio device.
    std::optional<QString> senderOf(const QString &endpointId) const;
    void countUnattached(const char *entry);

    Collaborators c_;
    int unattached_ = 0;
    std::shared_ptr<PayloadManager *> self_;
};

} // namespace wendloper

#pragma once

// The connection half of the nearby-connections facility (Android only; the desktop registers
// none): accepting and rejecting initiated connections, the payloads that arrive on an accepted
// endpoint, and the four connection events the facility reports.

#include "service/messaging/nearby_service.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>

namespace wendloper {

// One payload the facility delivers on an accepted endpoint.
struct NearbyPayload {
    enum class Kind { bytes, file, other };

    std::int64_t id = 0;
    Kind kind = Kind::other;
    // For bytes payloads.
    QByteArray bytes;
    // For file payloads: where the facility stored the file.
    QString fileLocation;
};

// The facility's progress report for one payload.
struct NearbyTransferUpdate {
    enum class Status { inProgress, success, failure, canceled };

    std::int64_t payloadId = 0;
    Status status = Status::inProgress;
    std::int64_t bytesTransferred = 0;
    std::int64_t totalBytes = 0;
};

// What the facility calls with the payloads and progress of an accepted endpoint.
struct NearbyPayloadHandlers {
    std::function<QCoro::Task<>(QString endpointId, NearbyPayload payload)> onPayload;
    std::function<QCoro::Task<>(QString endpointId, NearbyTransferUpdate update)> onTransferUpdate;
};

// The four connection events of the facility: an endpoint was found, a connection was initiated,
// an attempt ended, an endpoint disconnected.
struct NearbyEventHandlers {
    std::function<void(const QString &endpointId, const QString &endpointName, const QString &serviceId)>
        onEndpointFound;
    std::function<void(const QString &endpointId, const NearbyConnectionInfo &info)> onConnectionInitiated;
    std::function<QCoro::Task<>(QString endpointId, NearbyConnectionStatus status)> onConnectionResult;
    std::function<void(const QString &endpointId)> onDisconnected;
};

class NearbyConnectionService : public NearbyService {
public:
    // Accepts an initiated connection; the handlers receive what then arrives on it.
    virtual QCoro::Task<> acceptConnection(QString endpointId, NearbyPayloadHandlers handlers) = 0;
    virtual QCoro::Task<> rejectConnection(QString endpointId) = 0;
};

} // namespace wendloper

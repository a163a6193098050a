#pragma once

// The nearby-connections link service (Android only; the desktop registers none): the transport's
// nearby sessions and the older per-device key exchange send through it.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace wendloper {

// What the nearby-connections service reports when a connection is initiated.
struct NearbyConnectionInfo {
    QString endpointName;
    bool isIncomingConnection = false;
};

enum class NearbyConnectionStatus { connected, rejected, failed };

// The handlers a connection request hands the nearby-connections service.
struct NearbyConnectionHandlers {
    std::function<void(const QString &endpointId, const NearbyConnectionInfo &info)> onConnectionInitiated;
    std::function<QCoro::Task<>(QString endpointId, NearbyConnectionStatus status)> onConnectionResult;
    std::function<void(const QString &endpointId)> onDisconnected;
};

class NearbyService {
public:
    virtual ~NearbyService() = default;
    // Completes when the endpoint has taken the bytes payload.
    virtual QCoro::Task<> sendBytesPayload(QString endpointId, QByteArray bytes) = 0;
    virtual QCoro::Task<> disconnectFromEndpoint(QString endpointId) = 0;
    // Asks the endpoint for a connection under this device's `endpointName`.
    virtual QCoro::Task<> requestConnection(QString endpointName, QString endpointId,
                                            NearbyConnectionHandlers handlers) = 0;
    // Whether the link to the endpoint is connected and was authenticated by both users (its
    // connection token confirmed on both devices). False for an unknown endpoint.
    virtual bool linkAuthenticated(const QString &endpointId) const = 0;
};

} // namespace wendloper

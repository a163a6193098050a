#pragma once

// What private messaging asks of the neighbouring peer services: blocking, registered
// connections and connection health (contact restriction is the shell's ContactRestriction). Each holds only the members messaging calls.

#include "service/core/app_lifecycle.h"
#include "service/shell/shell_ports.h"

#include "core/json.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace wendloper {

class BlockList {
public:
    virtual ~BlockList() = default;
    virtual bool isBlacklisted(const QString &peerId) const = 0;
};

// The registry of live connections; a lifecycle service of the graph.
class ConnectionService : public AppLifecycle {
    Q_OBJECT

public:
    ~ConnectionService() override = default;
    // The endpoint registered for the device, or none.
    virtual std::optional<QString> getEndpointId(const QString &deviceId) const = 0;
    // The device registered under the endpoint, or none.
    virtual std::optional<QString> getDeviceId(const QString &endpointId) const = 0;
    virtual QCoro::Task<> registerConnection(QString endpointId, QString deviceId, QString endpointName) = 0;
    // Never fails.
    virtual QCoro::Task<> unregisterConnection(QString deviceId) = 0;
    virtual void markDeviceAsReadyForHeartbeat(const QString &deviceId) = 0;
    virtual bool isReady(const QString &deviceId) const = 0;
    // The connected device ids in registration order.
    virtual QStringList getConnectedDevices() const = 0;

Q_SIGNALS:
    // A device's connection was registered.
    void deviceReady(const QString &deviceId);
    void deviceLost(const QString &deviceId);
};

class ConnectionHealthManager {
public:
    virtual ~ConnectionHealthManager() = default;
    // A heartbeat map with "type" and "timestamp".
    virtual void handleIncomingMessage(const QString &deviceId, const wendl::Json &heartbeat) = 0;
    virtual void markAlive(const QString &deviceId) = 0;
    virtual void markDeviceReady(const QString &deviceId) = 0;
};

} // namespace wendloper

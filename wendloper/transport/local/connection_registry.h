#pragma once

// The registry of live connections: which device is connected under which endpoint id, a little
// information about each connection, and which devices are ready for heartbeats. Registrations
// and losses are announced as deviceReady / deviceLost and recorded in the connections table,
// which is written and never read back: the maps start empty at every start.

#include "service/core/logging_service.h"
#include "service/messaging/messaging_peers.h"

#include "core/async.h"
#include "core/json.h"
#include "core/ordered_map.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace wendloper {

class AppServices;
class DatabaseService;

class ConnectionRegistry final : public ConnectionService {
    Q_OBJECT

public:
    static constexpr const char *kRemovalFailed = "Connection removal could not be saved: ";

    // Reads the logging and database services from the registry at first use.
    explicit ConnectionRegistry(AppServices &services);
    ~ConnectionRegistry() override;

    void onInit() override;
    // Closes, then waits for every database write still running.
    QCoro::Task<> onClose() override;

    // Records the pair and announces deviceReady once the row is written and the pair still
    // holds. The database error ("Failed to save connection: ...") reaches the caller.
    QCoro::Task<> registerConnection(QString endpointId, QString deviceId, QString endpointName) override;
    // Forgets the device's connection and announces deviceLost at once; never fails.
    QCoro::Task<> unregisterConnection(QString deviceId) override;
    // Moves an endpoint from a temporary device id to the real one; not ready, no event.
    void updateMapping(const QString &endpointId, const QString &oldDeviceId, const QString &newDeviceId);
    void markDeviceAsReadyForHeartbeat(const QString &deviceId) override;
    bool isReady(const QString &deviceId) const override { return readyDevices_.contains(deviceId); }

    std::optional<QString> getEndpointId(const QString &deviceId) const override;
    std::optional<QString> getDeviceId(const QString &endpointId) const override;
    // The connected device ids in registration order.
    QStringList getConnectedDevices() const override;
    // {"endpointName", "authToken": null, "isIncoming": false}, or none.
    std::optional<wendl::Json> connectionInfo(const QString &deviceId) const;

private:
    const Logger &log();
    DatabaseService &database();
    void cacheMapping(const QString &endpointId, const QString &deviceId);
    void removeEndpoint(const QString &endpointId);
    wendl::Future<void> track(QCoro::Task<> write);

    AppServices &services_;
    std::optional<Logger> log_;
    DatabaseService *database_ = nullptr;
    wendl::OrderedMap<QString, QString> deviceByEndpoint_;
    wendl::OrderedMap<QString, QString> endpointByDevice_;
    wendl::OrderedMap<QString, wendl::Json> connectionInfo_;
    QSet<QString> readyDevices_;
    std::shared_ptr<std::vector<wendl::Future<void>>> pendingWrites_ =
        std::make_shared<std::vector<wendl::Future<void>>>();
};

} // namespace wendloper

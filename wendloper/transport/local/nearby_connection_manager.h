#pragma once

// Asks the nearby-connections facility for connections to endpoints and drops them again, naming
// this device with its nearby endpoint name. Without the facility (the desktop) every request
// fails with "Nearby requires Android" and is logged; neither operation fails to its caller.

#include "model/device.h"
#include "service/core/logging_service.h"
#include "transport/ports/transport_ports.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QProperty>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace wendloper {

class ConnectionService;

// The device service as the nearby connection manager reads it.
class DeviceService {
public:
    virtual ~DeviceService() = default;
    // This device's persistent id.
    virtual QString deviceId() const = 0;
    // The nearby-connections facility; none on the desktop.
    virtual NearbyService *nearbyService() const = 0;
};

// The loading overlay of the screen that asked for a connection.
struct NearbyRequestScreen {
    std::function<void()> showLoading;
    std::function<void()> hideLoading;
};

class NearbyConnectionManager {
public:
    static constexpr wendl::Micros kRequestTimeout = std::chrono::seconds(15);
    // A request blocks another one to the same endpoint for this long.
    static constexpr wendl::Micros kRepeatBlock = std::chrono::seconds(30);

    using ResultCallback = std::function<void(const QString &endpointId, NearbyConnectionStatus status)>;
    using DisconnectCallback = std::function<void(const QString &endpointId)>;

    struct Collaborators {
        DeviceService &devices;
        TransportLogin &login;
        ConnectionService &connections;
        // The displayed devices.
        QProperty<QList<Device>> &deviceList;
        wendl::TimeSource &time;
        Logger log;
    };

    explicit NearbyConnectionManager(Collaborators collaborators);
    ~NearbyConnectionManager();
    NearbyConnectionManager(const NearbyConnectionManager &) = delete;
    NearbyConnectionManager &operator=(const NearbyConnectionManager &) = delete;

    // Does nothing while a request to the endpoint is under way or blocked; never fails.
    QCoro::Task<> requestDevice(QString endpointId, ResultCallback onResult, DisconnectCallback onDisconnect,
                                NearbyRequestScreen screen);
    // Disconnects the device's endpoint and forgets its connection; without a mapped endpoint
    // only the local records go. Never fails.
    QCoro::Task<> disconnectDevice(QString deviceId, std::function<void()> refreshDeviceList);

    // The facility's connection events. Their handling (naming the endpoint, preparing, starting
    // and dropping its session) is not part of this manager yet.
    void onConnectionInitiated(const QString &endpointId, const NearbyConnectionInfo &info);
    QCoro::Task<> onConnectionResult(QString endpointId, NearbyConnectionStatus status);
    void onDisconnected(const QString &endpointId);

    bool requestPending(const QString &endpointId) const { return requested_.contains(endpointId); }

private:
    // The profile part of this device's endpoint name; the age is never included.
    QString profileText() const;
    NearbyConnectionHandlers handlersFor(ResultCallback onResult, DisconnectCallback onDisconnect);

    Collaborators c_;
    QSet<QString> requested_;
    std::map<QString, std::unique_ptr<wendl::Timer>> repeatTimers_;
    // Handlers held by the facility reach the manager only while it lives.
    std::shared_ptr<NearbyConnectionManager *> self_;
};

} // namespace wendloper

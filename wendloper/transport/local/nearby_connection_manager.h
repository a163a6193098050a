#pragma once

// The nearby-connection layer: asks the nearby-connections facility for connections to endpoints
// and drops them again, naming this device with its nearby endpoint name, and reacts to the
// facility's events: it names each endpoint's device from the endpoint name, keeps the devices
// controller's nearby list current and has the transport prepare, start or drop the secure session
// over the endpoint. Without the facility (the desktop) every request, accept and reject fails
// with "Nearby requires Android" and is logged; no operation fails to its caller.

#include "model/device.h"
#include "service/messaging/nearby_connection_service.h"
#include "transport/local/device_service.h"
#include "service/core/logging_service.h"
#include "transport/ports/transport_ports.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QProperty>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace wendloper {

class BlacklistService;
class ConnectionRegistry;
class ConnectionService;
class NearbySessions;
class PayloadManager;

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
        NearbySessions &sessions;
        BlacklistService &blacklist;
        // The devices controller's pending endpoint-lost timers by endpoint id.
        std::map<QString, std::unique_ptr<wendl::Timer>> &endpointLostTimers;
        // Moves an endpoint from a temporary id to the real one; none: temporary ids stay.
        ConnectionRegistry *registry = nullptr;
        // Receives the payloads of accepted endpoints; none: they are dropped.
        std::function<PayloadManager *()> payloads = {};
        // Stores a found device's information (not awaited; a failure is logged).
        std::function<QCoro::Task<>(Device)> storeDeviceInfo = {};
        // Shows the user-nearby notification.
        std::function<void(const Device &)> onUserNearby = {};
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

    // The facility's connection events; failures are logged, never passed on.
    void onEndpointFound(const QString &endpointId, const QString &endpointName, const QString &serviceId);
    void onConnectionInitiated(const QString &endpointId, const NearbyConnectionInfo &info);
    QCoro::Task<> acceptConnection(QString deviceId, QString endpointId, NearbyConnectionInfo info);
    QCoro::Task<> onConnectionResult(QString endpointId, NearbyConnectionStatus status);
    void onDisconnected(const QString &endpointId);

    // The four event callbacks, reaching the manager only while it lives.
    NearbyEventHandlers eventHandlers();

    bool requestPending(const QString &endpointId) const { return requested_.contains(endpointId); }

private:
    struct NamedEndpoint {
        QString displayPart;
        // From the name, or the endpoint's temporary id when the name carries none.
        QString deviceId;
        bool temporary = false;
    };
    NamedEndpoint nameEndpoint(const QString &endpointId, const QString &endpointName) const;
    // A listed nearby device whose secure session has since become ready is shown connected.
    void markConnected(const QString &deviceId);
    QCoro::Task<> rejectConnection(QString endpointId);
    // Removes every listed device for which `drop` holds.
    void removeDevices(const std::function<bool(const Device &)> &drop);
    // The profile part of this device's endpoint name; the age is never included.
    QString profileText() const;
    NearbyConnectionHandlers handlersFor(ResultCallback onResult, DisconnectCallback onDisconnect);

    Collaborators c_;
    QSet<QString> requested_;
    QHash<QString, NearbyConnectionInfo> connectionInfo_;
    std::map<QString, std::unique_ptr<wendl::Timer>> repeatTimers_;
    // Handlers held by the facility reach the manager only while it lives.
    std::shared_ptr<NearbyConnectionManager *> self_;
    QMetaObject::Connection readySubscription_;
};

} // namespace wendloper

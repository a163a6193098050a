#pragma once

// The device-id service of the nearby-connection layer: the chains of device-id changes kept in
// "device_mapping.db" beside the main database (so that a peer first known under a temporary id
// can be followed to its real id), the nearby-connections facility with the four event callbacks
// handed to it and the transport's nearby radio arbiter, and the local device id. The devices controller creates it at its start and
// disposes it when it closes.

#include "repository/database_connection.h"
#include "service/core/logging_service.h"
#include "service/messaging/nearby_connection_service.h"

#include "core/ordered_map.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

class Database;
class DatabaseService;
class NearbyRadioArbiter;
class SqliteConnection;

class DeviceService {
public:
    static constexpr int kMappingSchemaVersion = 1;
    static constexpr const char *kMappingFileName = "device_mapping.db";
    static constexpr const char *kNearbyUnsupported = "Nearby requires Android";

    struct Collaborators {
        // The main database, beside whose file the mappings are kept; none: they stay in memory.
        DatabaseService *database;
        // Opens the mapping file at its version (the database platform's open).
        DatabaseConnection::FileOpener openFile;
        // The id of the current mesh identity.
        std::function<QString()> deviceId;
        // The facility; none on the desktop.
        NearbyConnectionService *nearby = nullptr;
        NearbyEventHandlers callbacks;
        // Stamps the mapping rows.
        const wendl::TimeSource &time;
        Logger log;
        // Whether the nearby radio is in manual use; the transport's, none without a transport.
        std::shared_ptr<NearbyRadioArbiter> radioArbiter = nullptr;
    };

    // The service once the first open of the mapping database is over, whether it worked or not.
    static QCoro::Task<std::unique_ptr<DeviceService>> create(Collaborators collaborators);
    ~DeviceService();
    DeviceService(const DeviceService &) = delete;
    DeviceService &operator=(const DeviceService &) = delete;

    // The newest id of the chain that starts at `deviceId`; a cycle ends at the first id met again.
    QString resolveDeviceId(const QString &deviceId) const;
    // Records that a peer changed ids; never fails (failures are logged).
    QCoro::Task<> updateDeviceIdMapping(QString oldDeviceId, QString newDeviceId);
    // Marks every mapping of `oldDeviceId` inactive; never fails.
    QCoro::Task<> deactivateMapping(QString oldDeviceId);

    QString deviceId() const { return c_.deviceId(); }
    // UnsupportedError "Nearby requires Android" where the platform has no facility.
    NearbyConnectionService &nearby() const;
    bool hasNearby() const { return c_.nearby != nullptr; }
    const NearbyEventHandlers &callbacks() const { return c_.callbacks; }
    const std::shared_ptr<NearbyRadioArbiter> &radioArbiter() const { return c_.radioArbiter; }
    // Closes the mapping file when the service opened it (never the main database).
    QCoro::Task<> dispose();

    // old id -> new id of the active rows.
    const wendl::OrderedMap<QString, QString> &activeMappings() const { return active_; }

private:
    explicit DeviceService(Collaborators collaborators);
    QCoro::Task<> openDatabase();
    // The mapping database, opened first when none is held; StateError when it cannot be.
    QCoro::Task<std::shared_ptr<Database>> heldDatabase();

    Collaborators c_;
    std::shared_ptr<Database> database_;
    bool ownsDatabase_ = false;
    wendl::OrderedMap<QString, QString> active_;
    // Freed tasks still running see that the service went.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper

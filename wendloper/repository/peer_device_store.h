#pragma once

#include "model/device.h"
#include "repository/sqlite_connection.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace wendloper {

class DatabaseConnection;

// The connections rows (the device bound to each link endpoint) and the device_info rows (the
// last known profile of a device). Secrets are never stored: auth_token and shared_key stay NULL.
// Failures are DatabaseException with the operation's text.
class PeerDeviceStore {
public:
    PeerDeviceStore(DatabaseConnection &connection, const wendl::TimeSource &time)
        : connection_(connection), time_(time)
    {
    }

    // Inserts or replaces the endpoint's row.
    QCoro::Task<> saveConnection(QString deviceId, QString endpointId, QString endpointName);
    // Rebinds the endpoint's row when it is bound to `oldDeviceId`; otherwise nothing changes.
    QCoro::Task<> updateConnection(QString endpointId, QString oldDeviceId, QString newDeviceId);
    QCoro::Task<> removeConnection(QString endpointId);
    QCoro::Task<> upsertDeviceInfo(Device device);

private:
    QCoro::Task<> write(QString failure, QString sql, SqliteValues values);
    QString nowLocal() const { return time_.now().toIsoLocalShort(); }

    DatabaseConnection &connection_;
    const wendl::TimeSource &time_;
};

} // namespace wendloper

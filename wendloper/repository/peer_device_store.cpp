/*
 * Keeps the link connections and the last known device profiles in two tables. Each public
 * coroutine builds one statement with its values and passes it to write(), which runs it on the
 * shared DatabaseConnection and adds the operation's own text to a failure. The methods do not
 * group their statements into a transaction.
 */
#include "repository/peer_device_store.h"

#include "repository/database_connection.h"

namespace wendloper {

// The parameters are taken by value so that they live in the coroutine frame. The lambda refers to
// them there, which holds because the run is awaited before the frame ends.
QCoro::Task<> PeerDeviceStore::write(QString failure, QString sql, SqliteValues values)
{
    auto statement = [&](SqliteConnection &c) { c.run(sql, values); };
    QCoro::Task<> run = connection_.run(DatabaseFailure::prefixed(std::move(failure)), statement);
    co_await std::move(run);
}

QCoro::Task<> PeerDeviceStore::saveConnection(QString deviceId, QString endpointId, QString endpointName)
{
    // Read once, so both time columns get the same value. Replacing a row writes it anew, so
    // created_at starts again too.
    const QString now = nowLocal();
    auto pending = write(QStringLiteral("Failed to save connection: "),
                   QStringLiteral("INSERT OR REPLACE INTO connections (endpoint_id, device_id, endpoint_name, "
                                  "last_known_endpoint_name, auth_token, shared_key, is_incoming, created_at, "
                                  "updated_at) VALUES (?, ?, ?, ?, NULL, NULL, 0, ?, ?)"),
                   {endpointId, deviceId, endpointName, endpointName, now, now});
    co_await std::move(pending);
}

// Matching the old device as well keeps a late call from overwriting a newer binding; no matching
// row is not an error.
QCoro::Task<> PeerDeviceStore::updateConnection(QString endpointId, QString oldDeviceId, QString newDeviceId)
{
    auto pending = write(QStringLiteral("Failed to update connection: "),
                   QStringLiteral("UPDATE connections SET device_id = ?, updated_at = ? "
                                  "WHERE endpoint_id = ? AND device_id = ?"),
                   {newDeviceId, nowLocal(), endpointId, oldDeviceId});
    co_await std::move(pending);
}

// An endpoint without a row completes normally.
QCoro::Task<> PeerDeviceStore::removeConnection(QString endpointId)
{
    auto pending = write(QStringLiteral("Failed to remove connection: "),
                   QStringLiteral("DELETE FROM connections WHERE endpoint_id = ?"), {endpointId});
    co_await std::move(pending);
}

// The whole row is replaced, so no column keeps an earlier value.
QCoro::Task<> PeerDeviceStore::upsertDeviceInfo(Device device)
{
    auto pending = write(QStringLiteral("Failed to upsert device info: "),
                   QStringLiteral("INSERT OR REPLACE INTO device_info (device_id, username, age, gender, "
                                  "last_updated) VALUES (?, ?, ?, ?, ?)"),
                   {device.id, device.username, std::int64_t(device.age), genderName(device.gender), nowLocal()});
    co_await std::move(pending);
}

} // namespace wendloper

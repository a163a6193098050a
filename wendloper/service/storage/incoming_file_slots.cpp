#include "service/storage/incoming_file_slots.h"

#include "repository/database.h"

#include "files/file_chunk_inventory.h"

namespace wendloper {

namespace {

// The oldest slot record (then the smallest id) among those whose file row matches `where`.
std::optional<QString> oldestSlot(SqliteConnection &connection, const QString &where,
                                  const std::vector<SqliteValue> &values)
{
    SqliteStatement statement = connection.prepare(
        QStringLiteral("SELECT r.id FROM feature_records r JOIN incoming_files f ON f.id = r.id "
                       "WHERE r.namespace = ? AND ") +
        where + QStringLiteral(" ORDER BY r.updated ASC, r.id ASC LIMIT 1"));
    statement.bind(1, IncomingFileSlots::kNamespace);
    for (std::size_t index = 0; index < values.size(); ++index) {
        statement.bind(int(index) + 2, values[index]);
    }
    if (!statement.step()) {
        return std::nullopt;
    }
    return statement.text(0);
}

void dropSlot(SqliteConnection &connection, const QString &fileId)
{
    SqliteStatement &remove = connection.cached(
        QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ?"));
    remove.bind(1, IncomingFileSlots::kNamespace).bind(2, fileId);
    remove.run();
}

} // namespace

QString incomingFileDomainName(IncomingFileDomain domain)
{
    switch (domain) {
    case IncomingFileDomain::privateDomain:
        return QStringLiteral("IncomingFileDomain.private");
    case IncomingFileDomain::group:
        return QStringLiteral("IncomingFileDomain.group");
    case IncomingFileDomain::publicDomain:
        return QStringLiteral("IncomingFileDomain.public");
    }
    Q_UNREACHABLE();
}

std::set<QString> IncomingFileSlots::active(DatabaseTransaction &transaction, wendl::Timestamp now)
{
    SqliteConnection &connection = transaction.connection();
    const std::int64_t nowMillis = now.millis();
    SqliteStatement &lapse = connection.cached(QStringLiteral(
        "DELETE FROM feature_records WHERE namespace = ? AND (updated <= ? OR updated > ? "
        "OR id NOT IN (SELECT id FROM incoming_files))"));
    lapse.bind(1, kNamespace).bind(2, nowMillis - kIncomingFileSlotIdleMillis).bind(3, nowMillis);
    lapse.run();

    SqliteStatement &held = connection.cached(QStringLiteral(
        "SELECT id FROM feature_records WHERE namespace = ? "
        "UNION SELECT id FROM incoming_files WHERE size > ?"));
    held.bind(1, kNamespace).bind(2, std::int64_t(wendl::kSmallFileLimit));
    std::set<QString> ids;
    while (held.step()) {
        ids.insert(held.text(0));
    }
    held.reset();
    return ids;
}

std::int64_t IncomingFileSlots::bufferedBytes(DatabaseTransaction &transaction)
{
    // Kept by the schema's triggers with every chunk and file row change.
    SqliteStatement &buffered =
        transaction.connection().cached(QStringLiteral("SELECT bytes FROM incoming_chunk_bytes WHERE id = 0"));
    const std::int64_t bytes = buffered.step() ? buffered.int64(0) : 0;
    buffered.reset();
    return bytes;
}

namespace {

// The record of a file that holds its slot, written in place: a replace would rewrite its index
// entry on every chunk, and a record that already holds these values (chunks within one
// millisecond) is not written again.
void writeSlot(SqliteConnection &connection, const QString &fileId, wendl::Timestamp now)
{
    SqliteStatement &write = connection.cached(QStringLiteral(
        "INSERT INTO feature_records (namespace, id, data, updated) VALUES (?, ?, '{}', ?) "
        "ON CONFLICT(namespace, id) DO UPDATE SET data = excluded.data, updated = excluded.updated "
        "WHERE data IS NOT excluded.data OR updated IS NOT excluded.updated"));
    write.bind(1, IncomingFileSlots::kNamespace).bind(2, fileId).bind(3, now.millis());
    write.run();
}

void checkBudget(DatabaseTransaction &transaction, const IncomingFileClaimOptions &options)
{
    if (options.newBytes > 0 &&
        IncomingFileSlots::bufferedBytes(transaction) + options.newBytes > kIncomingBufferedChunkLimit) {
        throw IncomingFileCapacityReached();
    }
}

} // namespace

bool IncomingFileSlots::keepHeld(DatabaseTransaction &transaction, const QString &fileId, wendl::Timestamp now,
                                 const ClaimOptions &options)
{
    SqliteConnection &connection = transaction.connection();
    const std::int64_t nowMillis = now.millis();
    // Held as active would find it, and with no lapsed record of its own for active to drop.
    SqliteStatement &held = connection.cached(QStringLiteral(
        "SELECT 1 FROM incoming_files f WHERE f.id = ?2 AND NOT EXISTS (SELECT 1 FROM feature_records r "
        "WHERE r.namespace = ?1 AND r.id = ?2 AND (r.updated <= ?3 OR r.updated > ?4)) AND (f.size > ?5 OR "
        "EXISTS (SELECT 1 FROM feature_records r WHERE r.namespace = ?1 AND r.id = ?2))"));
    held.bind(1, kNamespace)
        .bind(2, fileId)
        .bind(3, nowMillis - kIncomingFileSlotIdleMillis)
        .bind(4, nowMillis)
        .bind(5, std::int64_t(wendl::kSmallFileLimit));
    const bool holds = held.step();
    held.reset();
    if (!holds) {
        return false;
    }
    checkBudget(transaction, options);
    if (options.progress) {
        writeSlot(connection, fileId, now);
    }
    return true;
}

std::set<QString> IncomingFileSlots::claim(DatabaseTransaction &transaction, const QString &fileId,
                                           wendl::Timestamp now, ClaimOptions options)
{
    SqliteConnection &connection = transaction.connection();
    std::set<QString> holders = active(transaction, now);
    const bool held = holders.contains(fileId);

    // Private and group files displace area voice files, never the reverse.
    if (!held && int(holders.size()) >= kIncomingFileSlotCount &&
        options.replacingDomain != IncomingFileDomain::publicDomain) {
        if (std::optional<QString> publicSlot = oldestSlot(
                connection, QStringLiteral("f.domain = ?"),
                {std::int64_t(IncomingFileDomain::publicDomain)})) {
            dropSlot(connection, *publicSlot);
            holders.erase(*publicSlot);
        }
    }
    // A new small file of a sender displaces that sender's older small file of the same domain.
    if (!held && int(holders.size()) >= kIncomingFileSlotCount && options.replacingSender) {
        if (std::optional<QString> ownSlot = oldestSlot(
                connection, QStringLiteral("f.sender = ? AND f.domain = ? AND f.size <= ?"),
                {*options.replacingSender, std::int64_t(options.replacingDomain),
                 std::int64_t(wendl::kSmallFileLimit)})) {
            dropSlot(connection, *ownSlot);
            holders.erase(*ownSlot);
        }
    }
    if (!held && int(holders.size()) >= kIncomingFileSlotCount) {
        throw IncomingFileCapacityReached();
    }
    checkBudget(transaction, options);
    // A claim without progress does not keep a slot alive; only new chunks do.
    if (!held || options.progress) {
        writeSlot(connection, fileId, now);
    }
    holders.insert(fileId);
    return holders;
}

} // namespace wendloper

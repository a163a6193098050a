/*
 * Brings an older database file to the current schema, then repairs the data in it. upgrade() is
 * the entry and fixes the order: message and connection columns first, then the regular schema
 * creation, then the steps that fill or rewrite values. A messages table from before version 14 is
 * copied into a new one, with copyExpression() supplying the SQL for each column; later ones only
 * gain columns. Most steps look at the columns present as well as the version.
 */
#include "repository/database_migrations.h"

#include "repository/bitchat_tables.h"
#include "repository/database_schema.h"
#include "repository/incoming_file_store.h"
#include "repository/sqlite_connection.h"

#include "core/timestamp.h"

#include <QHash>
#include <QSet>

#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace wendloper {

namespace {

// Rows read per round in normalizeMessageTimes(), which bounds the changes held in memory.
constexpr int kTimePage = 256;

// Columns renamed in earlier versions: the new name and the older one.
const std::pair<const char *, const char *> kRenamedColumns[] = {
    {"toDeviceId", "toId"},
    {"fromDeviceId", "fromId"},
    {"toDisplayName", "toUsername"},
    {"fromDisplayName", "fromUsername"},
};

// The values are SQL text, not plain values: the empty-string default is the two characters '' and
// so is not empty here. An empty result therefore means that the column has no default and may
// stay NULL.
QString rebuildDefault(const QString &column)
{
    static const QHash<QString, QString> defaults = {
        {QStringLiteral("sent"), QStringLiteral("0")},
        {QStringLiteral("isDelivered"), QStringLiteral("0")},
        {QStringLiteral("isRead"), QStringLiteral("0")},
        {QStringLiteral("retryCount"), QStringLiteral("0")},
        {QStringLiteral("sos"), QStringLiteral("0")},
        {QStringLiteral("ptt"), QStringLiteral("0")},
        {QStringLiteral("pttPlayed"), QStringLiteral("0")},
        {QStringLiteral("toDeviceId"), QStringLiteral("''")},
        {QStringLiteral("fromDeviceId"), QStringLiteral("''")},
        {QStringLiteral("toDisplayName"), QStringLiteral("''")},
        {QStringLiteral("fromDisplayName"), QStringLiteral("''")},
        {QStringLiteral("createdAt"), QStringLiteral("''")},
        {QStringLiteral("updatedAt"), QStringLiteral("''")},
        {QStringLiteral("status"), QStringLiteral("'pending'")},
        {QStringLiteral("messageType"), QStringLiteral("'text'")},
        {QStringLiteral("dateTime"), QStringLiteral("'1970-01-01T00:00:00.000Z'")},
    };
    return defaults.value(column);
}

// The new table's columns drive the copy, so an old column is lost unless it keeps its name or is
// listed as an older name in kRenamedColumns. Names and expressions are built in the same order,
// which pairs them in the INSERT.
void rebuildMessages(SqliteConnection &connection, const QStringList &oldColumns)
{
    DatabaseSchema::createMessageTable(connection, QStringLiteral("messages_v14"));
    QStringList columns = connection.tableColumns(QStringLiteral("messages_v14"));
    QStringList expressions;
    for (const QString &column : columns) {
        expressions.append(DatabaseMigrations::copyExpression(column, oldColumns));
    }
    connection.execute(QStringLiteral("INSERT INTO messages_v14 (") + columns.join(QStringLiteral(", ")) +
                       QStringLiteral(") SELECT ") + expressions.join(QStringLiteral(", ")) +
                       QStringLiteral(" FROM messages"));
    // The old table has to go before its name can be reused. SQLite drops its indexes with it, so
    // indexes on messages must be created after this point.
    connection.execute(QStringLiteral("DROP TABLE messages"));
    connection.execute(QStringLiteral("ALTER TABLE messages_v14 RENAME TO messages"));
}

// `present` must describe the table as it is now, because adding a column that exists is an error.
// NOT NULL columns carry a default, without which SQLite refuses to add them.
void addMissingMessageColumns(SqliteConnection &connection, const QSet<QString> &present)
{
    const std::pair<const char *, const char *> added[] = {
        {"ptt", "INTEGER NOT NULL DEFAULT 0"},
        {"pttPlayed", "INTEGER NOT NULL DEFAULT 0"},
        {"express", "INTEGER"},
        {"sos", "INTEGER NOT NULL DEFAULT 0"},
        {"conversationId", "TEXT"},
        {"groupData", "TEXT"},
        {"location", "TEXT"},
        {"arrival", "TEXT"},
        {"fileHash", "TEXT"},
        {"sosUpdateRef", "TEXT"},
        {"sosUpdateStatus", "TEXT"},
        {"sosFinalStatus", "TEXT"},
        {"sosFinalAt", "TEXT"},
    };
    for (const auto &[name, definition] : added) {
        if (!present.contains(QString::fromLatin1(name))) {
            connection.execute(QStringLiteral("ALTER TABLE messages ADD COLUMN %1 %2")
                                   .arg(QString::fromLatin1(name), QString::fromLatin1(definition)));
        }
    }
}

void addMissingConnectionColumns(SqliteConnection &connection)
{
    QStringList present = connection.tableColumns(QStringLiteral("connections"));
    // No columns means no such table, and there is nothing to alter.
    if (present.isEmpty()) {
        return;
    }
    const std::pair<const char *, const char *> added[] = {
        {"last_known_endpoint_name", "TEXT"},
        {"auth_token", "TEXT"},
        {"shared_key", "TEXT"},
        {"is_incoming", "INTEGER NOT NULL DEFAULT 0"},
        {"created_at", "TEXT NOT NULL DEFAULT ''"},
        {"updated_at", "TEXT NOT NULL DEFAULT ''"},
    };
    for (const auto &[name, definition] : added) {
        if (!present.contains(QString::fromLatin1(name))) {
            connection.execute(QStringLiteral("ALTER TABLE connections ADD COLUMN %1 %2")
                                   .arg(QString::fromLatin1(name), QString::fromLatin1(definition)));
        }
    }
}

// Sets domain to 1 for files whose id is the uniqueId of a message with group data. The messages
// table must already have its groupData column, and other files keep the value they have.
void markGroupFiles(SqliteConnection &connection)
{
    if (!connection.tableColumns(QStringLiteral("incoming_files")).contains(QStringLiteral("domain"))) {
        connection.execute(QStringLiteral(
            "ALTER TABLE incoming_files ADD COLUMN domain INTEGER NOT NULL DEFAULT 0"));
    }
    connection.execute(QStringLiteral(
        "UPDATE incoming_files SET domain = 1 WHERE EXISTS (SELECT 1 FROM messages AS m "
        "WHERE m.uniqueId = incoming_files.id AND m.groupData IS NOT NULL)"));
}

// Gives every partial file the map of the chunks it already holds.
void addChunkMaps(SqliteConnection &connection)
{
    if (!connection.tableColumns(QStringLiteral("incoming_files")).contains(QStringLiteral("chunkMap"))) {
        connection.execute(QStringLiteral("ALTER TABLE incoming_files ADD COLUMN chunkMap BLOB NOT NULL DEFAULT x''"));
    }
    // Maps are built from empty and written after the scan, replacing a stored map rather than
    // merging with it. A file without a usable chunk is not updated.
    std::map<QString, QByteArray> maps;
    // Offsets outside the file or off the 6144 step are ignored. For a size of 10000, offsets 0
    // and 6144 count, while 12288 and 5000 do not.
    connection.forEach(QStringLiteral("SELECT c.id, c.offset FROM incoming_chunks c JOIN incoming_files f ON f.id = c.id "
                                      "WHERE c.offset >= 0 AND c.offset < f.size AND c.offset % 6144 = 0"),
                       {}, [&](const SqliteStatement &row) {
                           IncomingFileStore::setChunkBit(maps[row.text(0)], row.int64(1));
                       });
    for (const auto &[id, map] : maps) {
        connection.run(QStringLiteral("UPDATE incoming_files SET chunkMap = ? WHERE id = ?"), {map, id});
    }
}

} // namespace

// Returns an SQL expression for one column of the rebuilt table. It is valid only in a SELECT over
// the table named messages, since the duplicate test refers to that name.
QString DatabaseMigrations::copyExpression(const QString &column, const QStringList &oldColumns)
{
    if (column == QLatin1String("uniqueId")) {
        if (oldColumns.contains(column)) {
            // Makes the ids unique while changing as few as possible. If rows 3 and 9 both hold
            // "abc", row 3 keeps it and row 9 becomes "abc-legacy-9"; an empty one in row 7
            // becomes "legacy-7".
            return QStringLiteral(
                "CASE WHEN uniqueId IS NULL OR uniqueId = '' THEN 'legacy-' || id "
                "WHEN id != (SELECT MIN(x.id) FROM messages x WHERE x.uniqueId = messages.uniqueId) "
                "THEN uniqueId || '-legacy-' || id ELSE uniqueId END");
        }
        return QStringLiteral("'legacy-' || id");
    }

    // Source columns in order of preference, the current name before the older one.
    QStringList candidates;
    if (oldColumns.contains(column)) {
        candidates.append(column);
    }
    bool renamed = false;
    for (const auto &[current, older] : kRenamedColumns) {
        if (column == QLatin1String(current)) {
            renamed = true;
            if (oldColumns.contains(QString::fromLatin1(older))) {
                candidates.append(QString::fromLatin1(older));
            }
        }
    }

    QString fallback = rebuildDefault(column);
    // With no source column, a missing sos gives 0 and a missing location gives NULL.
    if (candidates.isEmpty()) {
        return fallback.isEmpty() ? QStringLiteral("NULL") : fallback;
    }
    // NULLIF makes an empty string count as missing, so the older column can step in. With
    // toDeviceId '' and toId 'x' the result is 'x'; if both are empty or NULL it is ''.
    if (renamed) {
        QStringList parts;
        for (const QString &candidate : candidates) {
            parts.append(QStringLiteral("NULLIF(%1, '')").arg(candidate));
        }
        return QStringLiteral("COALESCE(") + parts.join(QStringLiteral(", ")) +
               QStringLiteral(", '')");
    }
    // Without a default the value is copied as it is, NULL included.
    if (fallback.isEmpty()) {
        return candidates.first();
    }
    // A NULL from the old table would break a NOT NULL column, so status becomes COALESCE(status,
    // 'pending').
    return QStringLiteral("COALESCE(%1, %2)").arg(candidates.first(), fallback);
}

void DatabaseMigrations::upgrade(SqliteConnection &connection, int oldVersion)
{
    // Read before anything is created, so that an empty list still tells that the old file had no
    // messages table.
    QStringList messageColumns = connection.tableColumns(QStringLiteral("messages"));
    QSet<QString> present(messageColumns.begin(), messageColumns.end());

    // The two branches exclude each other: version 13 is rebuilt, version 14 gets columns added. A
    // rebuilt table is made by the current schema routine and needs no additions.
    if (!present.isEmpty() && oldVersion < 14) {
        rebuildMessages(connection, messageColumns);
    }
    if (!present.isEmpty() && oldVersion > 13) {
        addMissingMessageColumns(connection, present);
    }
    addMissingConnectionColumns(connection);

    // The steps below alter and query tables without testing that they exist, so they must stay
    // after this call.
    DatabaseSchema::create(connection);

    if (oldVersion < 29) {
        BitchatTables::upgradeVoice(connection);
    }
    if (oldVersion < 27) {
        markGroupFiles(connection);
    }
    if (oldVersion < 30) {
        addChunkMaps(connection);
    }

    // Version 19 has both columns normalized, version 20 only createdAt, and version 21 or later
    // neither.
    QStringList times;
    if (oldVersion < 20) {
        times.append(QStringLiteral("dateTime"));
    }
    if (oldVersion < 21) {
        times.append(QStringLiteral("createdAt"));
    }
    if (!times.isEmpty()) {
        normalizeMessageTimes(connection, times);
    }

    // Older versions kept session secrets here; they are never read again.
    connection.execute(QStringLiteral("UPDATE connections SET shared_key = NULL"));
}

// Rewrites stored times in the one UTC form that toIsoUtc() produces. Column names go into the SQL
// as they are, so callers must pass fixed names of existing columns. Text already in that form is
// not written again, which makes a repeated run harmless.
void DatabaseMigrations::normalizeMessageTimes(SqliteConnection &connection,
                                               const QStringList &columns)
{
    SqliteStatement page = connection.prepare(QStringLiteral("SELECT id, ") +
                                              columns.join(QStringLiteral(", ")) +
                                              QStringLiteral(" FROM messages WHERE id > ? "
                                                             "ORDER BY id ASC LIMIT ?"));
    std::vector<SqliteStatement> updates;
    for (const QString &column : columns) {
        updates.push_back(connection.prepare(QStringLiteral("UPDATE messages SET %1 = ? WHERE id = ?")
                                                 .arg(column)));
    }

    struct Change {
        std::int64_t id;
        int column;
        QString value;
    };
    // Starting at the smallest integer lets negative ids be read too. Each page continues after
    // the last id seen, and the updates leave ids alone, so no row is skipped or read twice.
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        page.reset();
        page.bind(1, after);
        page.bind(2, kTimePage);
        // Changes are collected first and written once the page is read to its end, so no row is
        // updated under a SELECT that is still stepping.
        std::vector<Change> changes;
        int rows = 0;
        while (page.step()) {
            ++rows;
            after = page.int64(0);
            for (int index = 0; index < columns.size(); ++index) {
                // Result column 0 is the id, so the times start at 1.
                SqliteValue stored = page.value(index + 1);
                const QString *text = std::get_if<QString>(&stored);
                // NULL and values that are not text stay as they are, as does text that does not
                // parse.
                if (!text) {
                    continue;
                }
                std::optional<wendl::Timestamp> parsed = wendl::Timestamp::parseIso(*text);
                if (!parsed) {
                    continue;
                }
                QString normal = parsed->toIsoUtc();
                if (normal != *text) {
                    changes.push_back({after, index, normal});
                }
            }
        }
        // The end shows only as an empty page: 600 messages take pages of 256, 256 and 88 rows,
        // then a fourth with none.
        if (rows == 0) {
            return;
        }
        for (const Change &change : changes) {
            SqliteStatement &update = updates[std::size_t(change.column)];
            update.reset();
            update.bind(1, change.value);
            update.bind(2, change.id);
            update.run();
        }
    }
}

} // namespace wendloper

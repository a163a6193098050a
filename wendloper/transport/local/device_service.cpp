/*
 * Keeps a table of old to new device ids in a small SQLite file next to the main database and
 * mirrors its active rows in `active_`, which alone answers lookups. Creation opens the file and
 * loads the rows; a later change is written to the database first and reaches `active_` only once
 * that write has succeeded. Without a main database the map in memory is the whole store. The
 * coroutines that use members after a suspension copy `alive_` beforehand, since the service may
 * be destroyed while they wait and its destructor clears that shared flag.
 */
#include "transport/local/device_service.h"

#include "repository/database.h"
#include "repository/sqlite_connection.h"
#include "service/storage/database_service.h"

#include "core/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace wendloper {

namespace {

const QString kMemoryPath = QStringLiteral(":memory:");

constexpr const char *kCreateTable =
    "CREATE TABLE IF NOT EXISTS device_mappings (id INTEGER PRIMARY KEY AUTOINCREMENT, old_device_id TEXT NOT "
    "NULL, new_device_id TEXT NOT NULL, mapping_date TEXT NOT NULL, is_active INTEGER DEFAULT 1)";

void createMappingTables(SqliteConnection &connection)
{
    connection.execute(QString::fromLatin1(kCreateTable));
    connection.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_old_device_id ON device_mappings(old_device_id)"));
    connection.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_new_device_id ON device_mappings(new_device_id)"));
}

// Matches by old id alone, so rows that are already inactive are updated again too: with one
// active and two inactive rows for an id, the statement touches three.
int deactivate(SqliteConnection &connection, const QString &oldDeviceId)
{
    return connection.run(QStringLiteral("UPDATE device_mappings SET is_active = 0 WHERE old_device_id = ?"),
                          {oldDeviceId});
}

// Works only inside a catch block; elsewhere std::current_exception() gives a null pointer.
QString describeCurrent()
{
    return wendl::describeException(std::current_exception());
}

} // namespace

DeviceService::DeviceService(Collaborators collaborators) : c_(std::move(collaborators)) {}

DeviceService::~DeviceService()
{
    *alive_ = false;
}

QCoro::Task<std::unique_ptr<DeviceService>> DeviceService::create(Collaborators collaborators)
{
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<DeviceService> service(new DeviceService(std::move(collaborators)));
    QCoro::Task<> opening = service->openDatabase();
    co_await std::move(opening);
    co_return service;
}

NearbyConnectionService &DeviceService::nearby() const
{
    if (!c_.nearby) {
        wendl::raise<wendl::UnsupportedError>(kNearbyUnsupported);
    }
    return *c_.nearby;
}

QCoro::Task<> DeviceService::openDatabase()
{
    // Local copies, because `this` may be gone after a suspension: the flag tells whether members
    // may still be touched, and the logger lets the catch blocks report without reading `c_`.
    const std::shared_ptr<bool> alive = alive_;
    const Logger log = c_.log;
    if (!c_.database) {
        co_return;
    }
    try {
        QCoro::Task<std::shared_ptr<Database>> reading = c_.database->database();
        std::shared_ptr<Database> main = co_await std::move(reading);
        if (!*alive) {
            co_return;
        }
        // A database in memory has no directory in which a second file could stand, so the mapping
        // table goes into the main database itself.
        if (main->path() == kMemoryPath) {
            // The main database's own table; nothing to load and nothing of ours to close.
            QCoro::Task<> creating =
                main->run([](SqliteConnection &connection) { connection.execute(QString::fromLatin1(kCreateTable)); });
            co_await std::move(creating);
            if (*alive) {
                database_ = main;
                ownsDatabase_ = false;
            }
            co_return;
        }
        // A main database at /data/app/main.db puts the mappings at /data/app/device_mapping.db.
        const QString path = QFileInfo(main->path()).dir().filePath(QLatin1String(kMappingFileName));
        DatabaseOpenSteps steps;
        steps.version = kMappingSchemaVersion;
        steps.onCreate = createMappingTables;
        std::shared_ptr<Database> opened = c_.openFile(path, steps);
        // Held before the rows are loaded: if loading fails, later writes still have their
        // database and heldDatabase() does not open it a second time.
        database_ = opened;
        ownsDatabase_ = true;
    } catch (const std::exception &) {
        log.error(QStringLiteral("Error initializing device mapping database: ") + describeCurrent());
        co_return;
    }

    std::shared_ptr<Database> database = database_;
    try {
        QCoro::Task<std::vector<std::pair<QString, QString>>> loading =
            database->run([](SqliteConnection &connection) {
                return connection.all(QStringLiteral("SELECT old_device_id, new_device_id FROM device_mappings "
                                                     "WHERE is_active = 1 ORDER BY id"),
                                      {}, [](const SqliteStatement &row) {
                                          return std::pair<QString, QString>(row.text(0), row.text(1));
                                      });
            });
        const std::vector<std::pair<QString, QString>> rows = co_await std::move(loading);
        if (!*alive) {
            co_return;
        }
        active_.clear();
        // Rows come in id order, so if an old id had two active rows, the one with the higher id
        // would win.
        for (const auto &[oldId, newId] : rows) {
            active_[oldId] = newId;
        }
        log.debug(QStringLiteral("Loaded %1 device mappings").arg(active_.size()));
    } catch (const std::exception &) {
        log.error(QStringLiteral("Error loading device mappings: ") + describeCurrent());
    }
}

QString DeviceService::resolveDeviceId(const QString &deviceId) const
{
    // With A -> B and B -> C, A resolves to C. With A -> B and B -> A, the walk from A visits A
    // and B, meets A again and returns A. An id without a mapping comes back unchanged and logs
    // nothing.
    QString current = deviceId;
    QSet<QString> visited;
    QStringList chain{deviceId};
    for (auto next = active_.find(current); next != active_.end() && !visited.contains(current);
         next = active_.find(current)) {
        visited.insert(current);
        current = next->second;
        chain.append(current);
    }
    if (visited.isEmpty()) {
        return deviceId;
    }
    c_.log.debug(QStringLiteral("Resolved device id chain: ") + chain.join(QStringLiteral(" -> ")));
    return current;
}

QCoro::Task<std::shared_ptr<Database>> DeviceService::heldDatabase()
{
    // Gives a failed first open another try at the time of a write, instead of leaving the
    // mappings unwritable until the service is created anew.
    if (!database_) {
        const std::shared_ptr<bool> alive = alive_;
        QCoro::Task<> opening = openDatabase();
        co_await std::move(opening);
        // The flag is tested first, so that `database_` is not read from a destroyed service.
        if (!*alive || !database_) {
            wendl::raise<wendl::StateError>("Device mapping database unavailable");
        }
    }
    std::shared_ptr<Database> database = database_;
    co_return database;
}

QCoro::Task<> DeviceService::updateDeviceIdMapping(QString oldDeviceId, QString newDeviceId)
{
    const std::shared_ptr<bool> alive = alive_;
    const Logger log = c_.log;
    if (!c_.database) {
        active_.erase(oldDeviceId);
        active_[oldDeviceId] = newDeviceId;
        co_return;
    }
    try {
        QCoro::Task<std::shared_ptr<Database>> holding = heldDatabase();
        std::shared_ptr<Database> database = co_await std::move(holding);
        const QString now = c_.time.now().toIsoLocalShort();
        // The ids and the time are captured by value, so the work does not depend on the service
        // or on references into it.
        QCoro::Task<int> writing = database->run([oldDeviceId, newDeviceId, now](SqliteConnection &connection) {
            // Switching the old rows off and the chosen one on belong together: a stop between the
            // two would leave the id without an active mapping.
            SqliteTransaction transaction(connection);
            const int deactivated = deactivate(connection, oldDeviceId);
            const std::optional<std::int64_t> existing =
                connection.first(QStringLiteral("SELECT id FROM device_mappings WHERE old_device_id = ? AND "
                                                "new_device_id = ? ORDER BY id LIMIT 1"),
                                 {oldDeviceId, newDeviceId}, [](const SqliteStatement &row) { return row.int64(0); });
            // A pair seen before is revived rather than inserted again. After A -> B, A -> C and A
            // -> B once more there are two rows, the first active again with its original
            // mapping_date.
            if (existing) {
                connection.run(QStringLiteral("UPDATE device_mappings SET is_active = 1 WHERE id = ?"), {*existing});
            } else {
                connection.run(QStringLiteral("INSERT INTO device_mappings (old_device_id, new_device_id, "
                                              "mapping_date, is_active) VALUES (?, ?, ?, 1)"),
                               {oldDeviceId, newDeviceId, now});
            }
            transaction.commit();
            return deactivated;
        });
        const int deactivated = co_await std::move(writing);
        if (!*alive) {
            co_return;
        }
        log.debug(QStringLiteral("Deactivated %1 device mappings").arg(deactivated));
        active_.erase(oldDeviceId);
        active_[oldDeviceId] = newDeviceId;
    } catch (const std::exception &) {
        log.error(QStringLiteral("Error handling device ID change: ") + describeCurrent());
    }
}

// Rows stay in the table with the flag cleared, so the same pair can be revived later. Mappings
// that lead to this id remain: with A -> B and B -> C, deactivating B makes A resolve to B.
QCoro::Task<> DeviceService::deactivateMapping(QString oldDeviceId)
{
    const std::shared_ptr<bool> alive = alive_;
    const Logger log = c_.log;
    if (!c_.database) {
        active_.erase(oldDeviceId);
        co_return;
    }
    try {
        QCoro::Task<std::shared_ptr<Database>> holding = heldDatabase();
        std::shared_ptr<Database> database = co_await std::move(holding);
        QCoro::Task<int> writing = database->run(
            [oldDeviceId](SqliteConnection &connection) { return deactivate(connection, oldDeviceId); });
        const int deactivated = co_await std::move(writing);
        if (!*alive) {
            co_return;
        }
        log.debug(QStringLiteral("Deactivated %1 device mappings").arg(deactivated));
        active_.erase(oldDeviceId);
    } catch (const std::exception &) {
        log.error(QStringLiteral("Error deactivating mapping: ") + describeCurrent());
    }
}

QCoro::Task<> DeviceService::dispose()
{
    // The member is emptied before the wait, so a second call finds nothing to close.
    std::shared_ptr<Database> database = std::exchange(database_, nullptr);
    if (database && ownsDatabase_) {
        QCoro::Task<> closing = database->close();
        co_await std::move(closing);
    }
}

} // namespace wendloper

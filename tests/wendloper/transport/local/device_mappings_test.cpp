/*
 * Checks how device ids are read from endpoint names, how temporary ids are made, and how a change
 * from an old id to a new one is stored and followed. The device service keeps active mappings in
 * memory for resolving and writes them to a table, in a file beside the main database or in the
 * main database itself when that is not a file. The tests compare both sides: resolve asks the
 * service, while rows reads the file through a connection of its own. The last test joins the
 * parts, moving a temporary id in the registry and in the mappings at once.
 */
#include "transport/local/connection_registry.h"
#include "transport/local/device_id_manager.h"
#include "transport/local/device_service.h"

#include "platform/database_platform.h"
#include "repository/database.h"
#include "repository/sqlite_connection.h"
#include "service/core/app_services.h"
#include "service/storage/database_service.h"

#include "core/time_source.h"
#include "support/async_test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;

TEST(DeviceIdManager, EndpointNamesSplitIntoDisplayPartIdAndProfile)
{
    // The id is optional because a name without "@" has no id at all, while a name that ends in
    // "@" has an empty one.
    struct Case {
        const char *name;
        const char *display;
        std::optional<const char *> id;
        const char *username;
        int age;
        Gender gender;
    };
    // The first "@" ends the display part, so "a@b@c" gives "a" and "b@c". The display part is a
    // profile only from three fields on: "Alice|29" has two and stays whole as the username with
    // age 0 and gender other. With three fields, an unreadable age becomes 0 and an unknown gender
    // letter becomes unspecified, and fields after the third are ignored.
    const std::vector<Case> cases = {
        {"Alice|29|F@3fa9", "Alice|29|F", "3fa9", "Alice", 29, Gender::female},
        {"Bob|41|M@x", "Bob|41|M", "x", "Bob", 41, Gender::male},
        {"Cy|7|O@x", "Cy|7|O", "x", "Cy", 7, Gender::other},
        {"Alice|x|Q@1", "Alice|x|Q", "1", "Alice", 0, Gender::unspecified},
        {"Alice|29|F|extra|more@1", "Alice|29|F|extra|more", "1", "Alice", 29, Gender::female},
        {"Alice@1", "Alice", "1", "Alice", 0, Gender::other},
        {"Alice|29", "Alice|29", std::nullopt, "Alice|29", 0, Gender::other},
        {"Alice|29|F@", "Alice|29|F", "", "Alice", 29, Gender::female},
        {"a@b@c", "a", "b@c", "a", 0, Gender::other},
        {"", "", std::nullopt, "", 0, Gender::other},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        const QString name = QString::fromUtf8(each.name);
        EXPECT_EQ(DeviceIdManager::extractDisplayName(name), QString::fromUtf8(each.display));
        const std::optional<QString> id = DeviceIdManager::extractDeviceIdFromName(name);
        EXPECT_EQ(id.has_value(), each.id.has_value());
        // Guards the dereference: when just one side has an id, the check above has already
        // recorded the failure.
        if (id && each.id) {
            EXPECT_EQ(*id, QString::fromUtf8(*each.id));
        }
        const NearbyDisplayName parsed = DeviceIdManager::parseDisplayName(DeviceIdManager::extractDisplayName(name));
        EXPECT_EQ(parsed.username, QString::fromUtf8(each.username));
        EXPECT_EQ(parsed.age, each.age);
        EXPECT_EQ(parsed.gender, each.gender);
    }
}

TEST(DeviceIdManager, TemporaryIdsAreTheFirstSixDigitsOfTheEndpointsSha256)
{
    // Computed apart with Python's hashlib over the UTF-8 bytes.
    const std::vector<std::pair<QString, QString>> vectors = {
        {QStringLiteral("endpoint-1"), QStringLiteral("temp_6e9679")},
        {QStringLiteral("ABCD"), QStringLiteral("temp_e12e11")},
        {QStringLiteral("\u00e9p"), QStringLiteral("temp_b49c22")},
    };
    // Asked twice for the same endpoint, because a peer met again without an id must get the same
    // temporary id.
    for (const auto &[endpoint, expected] : vectors) {
        EXPECT_EQ(DeviceIdManager::generateTemporaryId(endpoint), expected);
        EXPECT_EQ(DeviceIdManager::generateTemporaryId(endpoint), expected);
        EXPECT_TRUE(DeviceIdManager::isTemporary(expected));
    }
    EXPECT_FALSE(DeviceIdManager::isTemporary(QStringLiteral("3fa9")));
    // The underscore is part of the prefix: "tempo" starts with "temp" but is no temporary id.
    EXPECT_FALSE(DeviceIdManager::isTemporary(QStringLiteral("tempo")));
}

// The mapping service over a real main database file in a temporary folder.
class DeviceMappingsTest : public ::testing::Test {
protected:
    // The device service is not created here, so that a test can first prepare the folder or do
    // without the service. A test that needs it calls open().
    DeviceMappingsTest()
    {
        const QString path = folder.path();
        database = std::make_unique<DatabaseService>(
            databaseConnection(factory(), [path]() -> QCoro::Task<QString> { co_return path; }), time);
        services.add<LoggingService>(std::make_shared<LoggingService>(false));
        services.add<DatabaseService>(unowned(*database));
    }

    ~DeviceMappingsTest() override
    {
        // Null in tests that never call open(). The service goes first, since it was created on
        // the database that is closed last here.
        if (devices) {
            run(devices->dispose());
        }
        run(registry.onClose());
        run(wendl::toTask(database->close()));
    }

    static std::shared_ptr<const DatabaseFactory> factory()
    {
        // Initialized once and shared by the tests of this fixture.
        static std::shared_ptr<const DatabaseFactory> shared = run(initializeDatabasePlatform());
        return shared;
    }

    Logger logger()
    {
        // Keeps what is logged above debug level, so an empty list means that nothing went wrong
        // loudly enough to be reported. The callback points at this fixture, so copies of the
        // logger write to the same list.
        return Logger(QStringLiteral("DeviceService"), true, [this](LogLevel level, const QString &entry) {
            if (level != LogLevel::debug) {
                logged.append(entry);
            }
        });
    }

    std::unique_ptr<DeviceService> create(DatabaseService *main)
    {
        // Held by value in the opener, so the factory lives as long as the service may still open
        // its file. The same opener serves the first try and later ones.
        std::shared_ptr<const DatabaseFactory> opener = factory();
        return run(DeviceService::create(DeviceService::Collaborators{
            main, [opener](const QString &path, const DatabaseOpenSteps &steps) { return opener->open(path, steps); },
            [] { return QStringLiteral("own"); }, nullptr, {}, time, logger()}));
    }

    void open() { devices = create(database.get()); }

    void map(const char *from, const char *to)
    {
        run(devices->updateDeviceIdMapping(QString::fromLatin1(from), QString::fromLatin1(to)));
    }

    QString resolve(const char *id) const { return devices->resolveDeviceId(QString::fromLatin1(id)); }

    // The mapping file lies in the folder of the main database, under a fixed name.
    QString mappingPath() const { return QDir(folder.path()).filePath(QStringLiteral("device_mapping.db")); }

    // The rows of the mapping file as "old>new:active", in row order.
    QStringList rows() const
    {
        // A second connection to the same file sees what the service has really written, not what
        // it holds in memory. Opening, reading and closing happen within this call.
        std::unique_ptr<SqliteConnection> connection = SqliteConnection::open(mappingPath());
        QStringList out;
        connection->forEach(QStringLiteral("SELECT old_device_id, new_device_id, is_active FROM device_mappings ORDER BY id"),
                            {}, [&out](const SqliteStatement &row) {
                                out.append(row.text(0) + QLatin1Char('>') + row.text(1) + QLatin1Char(':') +
                                           QString::number(row.int64(2)));
                            });
        return out;
    }

    // Declared first and so destroyed last: the folder is removed after the fixture's destructor
    // has closed the files in it.
    QTemporaryDir folder;
    wendl::ManualTimeSource time;
    std::unique_ptr<DatabaseService> database;
    AppServices services;
    ConnectionRegistry registry{services};
    std::unique_ptr<DeviceService> devices;
    QStringList logged;
};

TEST_F(DeviceMappingsTest, ChainsResolveToTheirNewestIdAndCyclesStopAtTheFirstRepeat)
{
    open();
    EXPECT_EQ(resolve("unmapped"), QStringLiteral("unmapped"));
    map("A", "B");
    // A now leads to B and B to C. Resolving follows the chain to its end, so A gives C although
    // no row says A>C.
    map("B", "C");
    EXPECT_EQ(resolve("A"), QStringLiteral("C"));
    EXPECT_EQ(resolve("B"), QStringLiteral("C"));
    // Closes the ring A, B, C, A. From A the walk passes B and C and meets A again, so A resolves
    // to itself, and C does likewise. Without the stop at a repeat the walk would never end.
    map("C", "A");
    EXPECT_EQ(resolve("A"), QStringLiteral("A"));
    EXPECT_EQ(resolve("C"), QStringLiteral("C"));
    // A ring is not reported as a warning or an error.
    EXPECT_TRUE(logged.isEmpty()) << logged.join(QLatin1Char('\n')).toStdString();
}

TEST_F(DeviceMappingsTest, ANewTargetDeactivatesTheOldRowAndAnOldTargetIsReactivatedInPlace)
{
    open();
    map("A", "B");
    // An id has at most one active target. The row for B is switched off rather than deleted, and
    // a new row for C is added.
    map("A", "C");
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("A>B:0"), QStringLiteral("A>C:1")}));
    EXPECT_EQ(resolve("A"), QStringLiteral("C"));
    // Going back to B switches its old row on again. There are still two rows, in the same order
    // by id, so no third one was inserted.
    map("A", "B");
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("A>B:1"), QStringLiteral("A>C:0")}));
    EXPECT_EQ(resolve("A"), QStringLiteral("B"));

    // Deactivating A without a new target leaves both rows at 0, and A resolves to itself again,
    // as an unmapped id does.
    run(devices->deactivateMapping(QStringLiteral("A")));
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("A>B:0"), QStringLiteral("A>C:0")}));
    EXPECT_EQ(resolve("A"), QStringLiteral("A"));

    // The file's own schema.
    std::unique_ptr<SqliteConnection> connection = SqliteConnection::open(mappingPath());
    // The version and the column order are checked on the file itself, so a change to the table
    // shows here even when the service still works with it.
    EXPECT_EQ(connection->userVersion(), 1);
    EXPECT_EQ(connection->integer(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                                                 "('idx_old_device_id', 'idx_new_device_id')")),
              2);
    EXPECT_EQ(connection->tableColumns(QStringLiteral("device_mappings")),
              (QStringList{QStringLiteral("id"), QStringLiteral("old_device_id"), QStringLiteral("new_device_id"),
                           QStringLiteral("mapping_date"), QStringLiteral("is_active")}));
}

TEST_F(DeviceMappingsTest, ARestartLoadsTheActiveMappings)
{
    open();
    map("A", "B");
    map("A", "C");
    map("X", "Y");
    run(devices->deactivateMapping(QStringLiteral("X")));
    // The first service must be disposed by hand: the assignment below destroys it only after the
    // second one has been created on the same file.
    run(devices->dispose());
    devices = create(database.get());
    EXPECT_EQ(resolve("A"), QStringLiteral("C"));
    EXPECT_EQ(resolve("X"), QStringLiteral("X"));
    // Four changes leave one active row, A>C. A>B was replaced, X>Y was deactivated, and inactive
    // rows are not loaded.
    EXPECT_EQ(devices->activeMappings().size(), 1u);
}

TEST_F(DeviceMappingsTest, AnInMemoryMainDatabaseHoldsTheTableAndIsNotClosed)
{
    // A main database that is not a file: no mapping file is made beside anything.
    std::shared_ptr<Database> memory = std::make_shared<Database>(SqliteConnection::openInMemory(), QStringLiteral(":memory:"));
    // The opener ignores its path and hands out the shared in-memory database. The test keeps its
    // own pointer, so it can look at the database after the service is gone.
    DatabaseService inMemory(std::make_unique<DatabaseConnection>(
                                 [memory](const QString &, const DatabaseOpenSteps &) { return memory; },
                                 []() -> QCoro::Task<QString> { co_return QString(); }),
                             time);
    std::unique_ptr<DeviceService> service = create(&inMemory);
    run(service->updateDeviceIdMapping(QStringLiteral("A"), QStringLiteral("B")));
    EXPECT_EQ(service->resolveDeviceId(QStringLiteral("A")), QStringLiteral("B"));
    // The service borrowed this database for its table. Disposing it must leave the connection
    // open, since other users of the main database would lose it too.
    run(service->dispose());
    EXPECT_TRUE(memory->isOpen());
    // The row is read from the main database itself, which shows that the mapping table was made
    // there.
    const std::int64_t count = run(memory->run([](SqliteConnection &connection) {
        return connection.integer(QStringLiteral("SELECT count(*) FROM device_mappings WHERE is_active = 1"));
    }));
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(QFileInfo::exists(mappingPath()));
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());
    run(memory->close());
    run(wendl::toTask(inMemory.close()));
}

TEST_F(DeviceMappingsTest, AFileThatCannotBeOpenedIsLoggedAndOpenedAgainAtTheNextChange)
{
    // A directory under the file's name makes SQLite fail to open it, without any need to change
    // permissions.
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("device_mapping.db")));
    open();
    // Creating the service does not throw. It logs the failure once and goes on with an empty map,
    // so ids resolve to themselves.
    ASSERT_EQ(logged.size(), 1);
    EXPECT_TRUE(logged[0].contains(QStringLiteral("Error initializing device mapping database: "))) << logged[0].toStdString();
    EXPECT_EQ(resolve("A"), QStringLiteral("A"));

    // Still unopenable: the change is logged and the map stays as it was.
    map("A", "B");
    EXPECT_TRUE(logged.last().contains(QStringLiteral("Error handling device ID change: "))) << logged.last().toStdString();
    EXPECT_EQ(resolve("A"), QStringLiteral("A"));

    // rmdir removes an empty directory only, so this also shows that the failed tries left nothing
    // inside.
    ASSERT_TRUE(QDir(folder.path()).rmdir(QStringLiteral("device_mapping.db")));
    // The change itself opens the file again. The service that failed at its start recovers
    // without being created anew, and the refused change from before was not queued: the file
    // holds one row.
    map("A", "B");
    EXPECT_EQ(resolve("A"), QStringLiteral("B"));
    EXPECT_EQ(rows(), QStringList{QStringLiteral("A>B:1")});
}

TEST_F(DeviceMappingsTest, UpdatingATemporaryIdMovesItsEndpointAndRecordsTheChange)
{
    open();
    // Writes to the same list as the service's own logger, so the sizes below count the entries of
    // both.
    const Logger log = logger();
    const QString temporary = DeviceIdManager::generateTemporaryId(QStringLiteral("ep"));
    // The old id lacks the temporary prefix, so the call ends with a warning before the registry
    // or the mappings are asked.
    run(DeviceIdManager::updateTemporaryId(QStringLiteral("real"), QStringLiteral("other"), *devices, registry, log));
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ(logged[0], QStringLiteral("[warning] DeviceService: Attempted to update non-temporary ID: real"))
        << logged[0].toStdString();
    // The id has the right form, but the registry knows no endpoint for it. The call must stop
    // before it records the mapping; otherwise the id would resolve to a device to which no
    // connection was moved.
    run(DeviceIdManager::updateTemporaryId(temporary, QStringLiteral("real"), *devices, registry, log));
    ASSERT_EQ(logged.size(), 2);
    EXPECT_TRUE(logged[1].contains(QStringLiteral("Could not find endpoint for temporary ID: ") + temporary));
    EXPECT_EQ(resolve("real"), QStringLiteral("real"));
    EXPECT_TRUE(devices->activeMappings().empty());

    run(registry.registerConnection(QStringLiteral("radio:ep"), temporary, QStringLiteral("Bo|30|M@")));
    // With an endpoint registered, both sides change: the registry moves radio:ep to "real", and
    // the mapping lets later lookups of the temporary id find "real".
    run(DeviceIdManager::updateTemporaryId(temporary, QStringLiteral("real"), *devices, registry, log));
    EXPECT_EQ(registry.getDeviceId(QStringLiteral("radio:ep")), QStringLiteral("real"));
    EXPECT_EQ(registry.getEndpointId(temporary), std::nullopt);
    EXPECT_EQ(devices->resolveDeviceId(temporary), QStringLiteral("real"));
    // Exactly one row, so the two refused calls wrote nothing.
    EXPECT_EQ(rows(), QStringList{temporary + QStringLiteral(">real:1")});
}

} // namespace
} // namespace wendloper

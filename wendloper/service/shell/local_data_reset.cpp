/*
 * Erases the local data in a way that survives interruption. request() stores a flag and restarts
 * the services; recoverBeforeStartup() sees the flag, runs the four erase steps in order, clears
 * the remaining preferences and removes the flag last. A failure surfaces as an exception, which
 * ends the run with the flag still set, so the next start begins again from the first step. The
 * free functions below supply the directories and the erase work for files, database and secrets.
 */
#include "service/shell/local_data_reset.h"

#include "platform/database_platform.h"
#include "platform/preference_store.h"
#include "service/attachments/attachment_directories.h"
#include "service/storage/database_service.h"
#include "platform/path_entry.h"

#include "core/errors.h"
#include "identity/identity_persistence.h"
#include "platform/secure_store.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace wendloper {
namespace {

const QString kDeviceMappingFile = QStringLiteral("device_mapping.db");

// Deletes `path` with everything in it. Links are removed, never followed.
bool removeTree(const QString &path)
{
    // An absent path counts as success, which lets a repeated erase pass over what an earlier run
    // already deleted. A link to a directory takes the link branch, so its target is untouched.
    switch (entryKind(path)) {
    case EntryKind::absent:
        return true;
    case EntryKind::directory:
        // Qt removes the links inside a directory without following them.
        return QDir(path).removeRecursively();
    case EntryKind::regularFile:
    case EntryKind::link:
    case EntryKind::other:
        return QFile::remove(path);
    }
    Q_UNREACHABLE();
    return false;
}

DirectoryProvider fixedDirectory(QString directory)
{
    // Wraps a known path in the provider form that the attachment code asks for; the coroutine has
    // nothing to wait for.
    return [directory]() -> QCoro::Task<QString> { co_return directory; };
}

void eraseDirectory(const QString &path)
{
    // Turns a failed deletion into an exception, because a quiet false would let recovery go on
    // and remove the flag.
    if (!removeTree(path)) {
        throw wendl::StateError(QStringLiteral("Local files could not be erased"));
    }
}

} // namespace

LocalDataReset::LocalDataReset(PreferenceStore &preferences, Step eraseDiscovery, Step eraseFiles,
                               Step eraseDatabase, Step eraseSecrets)
    : preferences_(preferences), eraseDiscovery_(std::move(eraseDiscovery)), eraseFiles_(std::move(eraseFiles)),
      eraseDatabase_(std::move(eraseDatabase)), eraseSecrets_(std::move(eraseSecrets))
{
}

wendl::Future<void> LocalDataReset::request(Restart restart)
{
    // Calls made during a run share it, so the `restart` of a later concurrent call is not used.
    return request_.run([this, restart = std::move(restart)] { return runRequest(restart); });
}

wendl::Future<void> LocalDataReset::recoverBeforeStartup()
{
    return recovery_.run([this] { return recover(); });
}

bool LocalDataReset::pending() const
{
    return preferences_.contains(QLatin1String(kPendingKey));
}

QCoro::Task<> LocalDataReset::runRequest(Restart restart)
{
    const QString pendingKey = QLatin1String(kPendingKey);
    const bool saved = co_await preferences_.setBool(pendingKey, true);
    // Without a stored flag the restart would erase nothing, so the services are left running.
    if (!saved) {
        throw wendl::StateError(QStringLiteral("Reset request could not be saved"));
    }
    wendl::Future<void> restarted = restart();
    co_await restarted;
}

QCoro::Task<> LocalDataReset::recover()
{
    // pending() answers from the store's cache, so the cache is refreshed before the flag is
    // trusted.
    co_await preferences_.reload();
    if (!pending()) {
        co_return;
    }
    // A step that throws skips all that follows, and the next start repeats the earlier steps too.
    // That is why each must accept that its data is already gone.
    co_await eraseDiscovery_();
    co_await eraseFiles_();
    co_await eraseDatabase_();
    co_await eraseSecrets_();
    const QString pendingKey = QLatin1String(kPendingKey);
    // Loops over a list taken beforehand, since the store's keys change with each removal.
    const QStringList keys = preferences_.keys();
    for (const QString &key : keys) {
        // With keys a, flag and b, first a and b are removed and then the flag. If b fails, the
        // flag is still there to trigger another run.
        if (key == pendingKey) {
            continue;
        }
        const bool removed = co_await preferences_.remove(key);
        if (!removed) {
            throw wendl::StateError(QStringLiteral("Local settings could not be erased"));
        }
    }
    // Must stay the last change: removed any earlier, an interruption would leave data behind with
    // nothing to resume the erase.
    const bool completed = co_await preferences_.remove(pendingKey);
    if (!completed) {
        throw wendl::StateError(QStringLiteral("Reset completion could not be saved"));
    }
}

// ---- locations and erase steps ----

LocalDataLocations LocalDataLocations::standard()
{
    LocalDataLocations locations;
    // Qt builds the data, cache and configuration paths from the organisation and application
    // names, so these must be set before this call.
    locations.supportDirectory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    locations.cacheDirectory = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    locations.documentsDirectory = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    locations.configDirectory = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    return locations;
}

QString LocalDataLocations::recordingsDirectory() const
{
    return normalisedPath(joinPath(supportDirectory, QStringLiteral("WendloperRecordings")));
}

// Used both for the recording location and for the erase; a change here moves the two together.
QString audioDirectoryIn(const QString &directory)
{
    return normalisedPath(joinPath(directory, QStringLiteral("WendloperAudio")));
}

QCoro::Task<QString> audioRecordingDirectory()
{
    co_return audioDirectoryIn(LocalDataLocations::standard().cacheDirectory);
}

QCoro::Task<> eraseOwnedFiles(QString cacheDirectory, QString attachmentDirectory)
{
    // Attachments go first; if that throws, the audio directory is left for the next run.
    eraseDirectory(attachmentDirectory);
    eraseDirectory(audioDirectoryIn(cacheDirectory));
    co_return;
}

QCoro::Task<> eraseLocalFiles(LocalDataLocations locations)
{
    AttachmentDirectoryOptions options;
    // Fixed providers make the attachment lookup work from `locations`, so the erase stays within
    // the directories the caller passed.
    options.documents = fixedDirectory(locations.documentsDirectory);
    options.support = fixedDirectory(locations.supportDirectory);
    QCoro::Task<AttachmentDirectories> resolving = resolveAttachmentDirectories(options);
    const AttachmentDirectories directories = co_await resolving;
    QCoro::Task<> erasing = eraseOwnedFiles(locations.cacheDirectory, directories.directory);
    co_await erasing;
    eraseDirectory(locations.recordingsDirectory());
    // The legacy location is only ever a copy source; its files are erased with everything else
    // so that a reset leaves none of the user's attachments behind.
    if (directories.needsMigration()) {
        eraseDirectory(directories.legacyDirectory);
    }
}

QCoro::Task<> eraseLocalDatabase(QString directory)
{
    std::shared_ptr<DatabaseFactory> factory = co_await initializeDatabasePlatform();
    const QDir dir(directory);
    // Both databases lie directly in `directory`. Recovery runs before the services are built, so
    // no service of the new graph has them open.
    factory->deleteDatabase(dir.filePath(DatabaseService::fileName()));
    factory->deleteDatabase(dir.filePath(kDeviceMappingFile));
}

QCoro::Task<> eraseLocalSecrets(wendl::SecureStore &store)
{
    const QString key = QLatin1String(wendl::IdentityPersistence::storageKey);
    co_await store.remove(key);
}

} // namespace wendloper

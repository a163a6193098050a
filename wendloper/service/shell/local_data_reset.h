#pragma once

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace wendl {
class SecureStore;
}

namespace wendloper {

class PreferenceStore;

// The application runtime's replacement of the whole service graph, registered for the screens
// that start over (the reset's restart).
class ServiceReplacement {
public:
    virtual ~ServiceReplacement() = default;
    virtual wendl::Future<void> replaceServices() = 0;
};

// Erases every piece of local data in two phases: request() saves a durable pending flag and
// restarts the services; recoverBeforeStartup(), which the runtime runs before it builds any
// service graph, performs the erase while the flag is set and removes the flag last. An erase
// that was interrupted (the process ended, a step failed) is finished at the next start.
class LocalDataReset {
public:
    static constexpr const char *kPendingKey = "local_data_reset_pending_v1";

    using Step = std::function<QCoro::Task<>()>;
    using Restart = std::function<wendl::Future<void>()>;

    // The steps run in this order: the platform discovery state, the files, the database and the
    // secrets. Each tolerates finding its data already gone. `preferences` must outlive the reset.
    LocalDataReset(PreferenceStore &preferences, Step eraseDiscovery, Step eraseFiles, Step eraseDatabase,
                   Step eraseSecrets);
    LocalDataReset(const LocalDataReset &) = delete;
    LocalDataReset &operator=(const LocalDataReset &) = delete;

    // Saves the flag and awaits `restart` (the runtime's replaceServices). StateError "Reset
    // request could not be saved" when the flag could not be stored; nothing else happens then.
    // Concurrent calls share one run.
    wendl::Future<void> request(Restart restart);
    // Erases everything when the flag is set. A failure leaves the flag set. Concurrent calls
    // share one run.
    wendl::Future<void> recoverBeforeStartup();
    // Whether the flag holds a value, as the store currently caches it.
    bool pending() const;

private:
    QCoro::Task<> runRequest(Restart restart);
    QCoro::Task<> recover();

    PreferenceStore &preferences_;
    Step eraseDiscovery_;
    Step eraseFiles_;
    Step eraseDatabase_;
    Step eraseSecrets_;
    wendl::SharedTask<void> request_;
    wendl::SharedTask<void> recovery_;
};

// Where the local data lives.
struct LocalDataLocations {
    // The application support directory: the database, the device mappings, the attachment and
    // recordings directories.
    QString supportDirectory;
    // The application cache directory: the recorded-audio directory.
    QString cacheDirectory;
    // The user's documents directory: the legacy attachment copy.
    QString documentsDirectory;
    // The application configuration directory: the settings file.
    QString configDirectory;

    // The platform's directories.
    static LocalDataLocations standard();

    // The monitor recordings directory "WendloperRecordings".
    QString recordingsDirectory() const;
    QString databaseDirectory() const { return supportDirectory; }
};

// The recorded-audio directory "WendloperAudio" inside `directory`.
QString audioDirectoryIn(const QString &directory);
// The recorded-audio directory of the platform's application cache directory: where the
// microphone records.
QCoro::Task<QString> audioRecordingDirectory();

// Deletes the attachment directory, the recorded-audio directory, the recordings directory and
// the legacy attachment copy, each with everything in it.
QCoro::Task<> eraseLocalFiles(LocalDataLocations locations);
// The deletion step of eraseLocalFiles for the directories of this system's own files.
QCoro::Task<> eraseOwnedFiles(QString cacheDirectory, QString attachmentDirectory);
// Deletes "wendloper.db" and "device_mapping.db" in `directory` with their "-wal", "-shm" and
// "-journal" companions; a missing file is no error.
QCoro::Task<> eraseLocalDatabase(QString directory);
// Deletes the mesh identity secret, and nothing else, from `store`.
QCoro::Task<> eraseLocalSecrets(wendl::SecureStore &store);

} // namespace wendloper

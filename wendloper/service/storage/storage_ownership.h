#pragma once

#include "service/storage/storage_ownership_errors.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace wendloper {

// One held exclusive lock on a lock file. Held until release() succeeds or the process ends.
class StorageOwnership {
public:
    virtual ~StorageOwnership() = default;
    virtual bool isHeld() const = 0;
    // Gives the lock back; does nothing when nothing is held. A failed close throws
    // FileSystemError("Cannot release attachment storage") and the lock stays recorded, so a
    // later release tries again.
    virtual QCoro::Task<> release() = 0;
};

// Takes the exclusive lock of the lock file at `path` (created when missing, never deleted, its
// contents never touched). Not reentrant: a second acquisition, also from this process, throws
// StorageAlreadyOwned. ArgumentError("path") for a path with a NUL character;
// FileSystemError("Cannot own attachment storage") when the file cannot be opened.
QCoro::Task<std::unique_ptr<StorageOwnership>> acquireStorageOwnership(QString path);

} // namespace wendloper

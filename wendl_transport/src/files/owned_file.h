#pragma once

#include "files/owned_file_native.h"

#include <QString>

class QFile;

namespace wendl {

struct OwnedFileOpen {
    OwnedFileStatus status = OwnedFileStatus::failed;
    // With `opened`: a descriptor the caller owns (hand it to QFile::open with AutoCloseHandle).
    int descriptor = -1;
    // With `failed`: the system's description.
    QString error;
};

// Opens the file at `path` without following links and checks the opened file itself, so a link
// swapped in after a path check is never followed: neither the file's name nor its directory's
// last segment may be a link (O_NOFOLLOW; reparse points on Windows), and the descriptor must be
// a regular file (fstat). A pipe never blocks the open. Safe to call on a worker.
OwnedFileOpen openOwnedFile(const QString &path, OwnedAccess access = OwnedAccess::read);

// Opens any file at `path` for reading, following links (a file the user picked may be one).
// Safe to call on a worker.
OwnedFileOpen openPickedFile(const QString &path);

// Opens `file` (unbuffered) on the file at `path` under the rule of openOwnedFile. Throws
// StateError("Unowned attachment") for a link or an entry that is not a regular file, and
// StateError("Attachment unavailable") for a missing file or another failure.
void openOwned(QFile &file, const QString &path, OwnedAccess access = OwnedAccess::read);

} // namespace wendl

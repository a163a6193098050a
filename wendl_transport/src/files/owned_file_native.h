#pragma once

// The system side of openOwnedFile and openPickedFile (owned_file.h), free of Qt so that the
// Windows variant builds against the Win32 API alone.

#include <string>

namespace wendl {

enum class OwnedFileStatus {
    opened,
    absent,
    // A link (in the file's own name or its directory's), or an entry that is not a regular file.
    notRegular,
    failed,
};

enum class OwnedAccess {
    read,
    readWrite,
    // Read and write, created (owner-only) when missing, never truncated.
    create,
};

namespace native {

struct OpenResult {
    OwnedFileStatus status = OwnedFileStatus::failed;
    int descriptor = -1;
    // With `failed`: the system's error number (errno, or GetLastError on Windows).
    int error = 0;
};

// `directory` is absolute; `name` is one segment.
OpenResult openOwned(const std::u16string &directory, const std::u16string &name, OwnedAccess access);
OpenResult openPicked(const std::u16string &path);
std::string describeError(int error);

} // namespace native
} // namespace wendl

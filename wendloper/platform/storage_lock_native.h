#pragma once

// Exclusive lock files, at the operating-system level. Plain C++ so that the Windows side
// compiles without Qt.

#include <cstdint>
#include <string>

namespace wendloper::native {

struct LockFileOpen {
    enum class Outcome {
        acquired,
        alreadyOwned, // another holder has the file open (also one in this process)
        failed,
    };
    Outcome outcome = Outcome::failed;
    std::intptr_t handle = -1; // valid only when acquired
    std::uint32_t errorCode = 0; // the system's error code when failed
};

// Opens (creating when missing) the file at the UTF-16 `path` and takes an exclusive,
// non-blocking, non-reentrant lock on it: flock(LOCK_EX | LOCK_NB) on Linux, CreateFileW with
// share mode 0 on Windows. The file's contents are never read or written.
LockFileOpen openLockFile(const std::u16string &path);

// Closes a handle from openLockFile, which releases the lock. False with the system's error
// code in `errorCode` when the close failed; the handle is then still open.
bool closeLockFile(std::intptr_t handle, std::uint32_t &errorCode);

} // namespace wendloper::native

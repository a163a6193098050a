/*
 * Holds a lock by keeping the file open without sharing: the open handle is the lock, and closing
 * it gives the lock up.
 */
#include "platform/storage_lock_native.h"

#include <windows.h>

#include <vector>

namespace wendloper::native {

LockFileOpen openLockFile(const std::u16string &path)
{
    // A NUL-terminated wide copy; it is freed on every path out of this function.
    std::vector<wchar_t> wide(path.begin(), path.end());
    wide.push_back(L'\0');
    LockFileOpen result;
    // OPEN_ALWAYS also accepts a file that already exists, so one left behind with no open handle
    // does not block the lock.
    HANDLE handle = ::CreateFileW(wide.data(), GENERIC_READ | GENERIC_WRITE, 0 /* no sharing */, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        result.errorCode = error;
        // These mean that the file is held elsewhere; other errors, such as a missing folder, say
        // nothing about an owner.
        result.outcome = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION
                             ? LockFileOpen::Outcome::alreadyOwned
                             : LockFileOpen::Outcome::failed;
        return result;
    }
    result.outcome = LockFileOpen::Outcome::acquired;
    result.handle = reinterpret_cast<std::intptr_t>(handle);
    return result;
}

bool closeLockFile(std::intptr_t handle, std::uint32_t &errorCode)
{
    if (!::CloseHandle(reinterpret_cast<HANDLE>(handle))) {
        errorCode = ::GetLastError();
        return false;
    }
    return true;
}

} // namespace wendloper::native

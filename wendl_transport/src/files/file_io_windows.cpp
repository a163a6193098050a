#include "files/file_io.h"

#include <io.h>

#include <algorithm>
#include <windows.h>

namespace wendl {
namespace {

HANDLE handleOf(int descriptor)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
}

OVERLAPPED at(std::int64_t offset)
{
    OVERLAPPED position {};
    position.Offset = DWORD(std::uint64_t(offset) & 0xFFFFFFFFu);
    position.OffsetHigh = DWORD(std::uint64_t(offset) >> 32);
    return position;
}

} // namespace

std::int64_t readAt(int descriptor, std::int64_t offset, char *data, std::int64_t count)
{
    const HANDLE handle = handleOf(descriptor);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    std::int64_t filled = 0;
    while (filled < count) {
        OVERLAPPED position = at(offset + filled);
        DWORD got = 0;
        const DWORD ask = DWORD(std::min<std::int64_t>(count - filled, 1 << 30));
        if (!::ReadFile(handle, data + filled, ask, &got, &position)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        filled += got;
    }
    return filled;
}

bool writeAt(int descriptor, std::int64_t offset, const char *data, std::int64_t count)
{
    const HANDLE handle = handleOf(descriptor);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::int64_t written = 0;
    while (written < count) {
        OVERLAPPED position = at(offset + written);
        DWORD put = 0;
        const DWORD ask = DWORD(std::min<std::int64_t>(count - written, 1 << 30));
        if (!::WriteFile(handle, data + written, ask, &put, &position) || put == 0) {
            return false;
        }
        written += put;
    }
    return true;
}

void closeDescriptor(int descriptor)
{
    ::_close(descriptor);
}

std::int64_t lengthOf(int descriptor)
{
    LARGE_INTEGER size {};
    return ::GetFileSizeEx(handleOf(descriptor), &size) ? std::int64_t(size.QuadPart) : -1;
}

} // namespace wendl

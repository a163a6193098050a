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

OVERLAPPED at(qint64 offset)
{
    OVERLAPPED position {};
    position.Offset = DWORD(quint64(offset) & 0xFFFFFFFFu);
    position.OffsetHigh = DWORD(quint64(offset) >> 32);
    return position;
}

} // namespace

qint64 readAt(int descriptor, qint64 offset, char *data, qint64 count)
{
    const HANDLE handle = handleOf(descriptor);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    qint64 filled = 0;
    while (filled < count) {
        OVERLAPPED position = at(offset + filled);
        DWORD got = 0;
        const DWORD ask = DWORD(std::min<qint64>(count - filled, 1 << 30));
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

bool writeAt(int descriptor, qint64 offset, const char *data, qint64 count)
{
    const HANDLE handle = handleOf(descriptor);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    qint64 written = 0;
    while (written < count) {
        OVERLAPPED position = at(offset + written);
        DWORD put = 0;
        const DWORD ask = DWORD(std::min<qint64>(count - written, 1 << 30));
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

qint64 lengthOf(int descriptor)
{
    LARGE_INTEGER size {};
    return ::GetFileSizeEx(handleOf(descriptor), &size) ? qint64(size.QuadPart) : -1;
}

} // namespace wendl

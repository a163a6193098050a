/*
 * Positioned file access through ReadFile and WriteFile on the system handle behind a C runtime
 * descriptor. Each call carries its own offset in an OVERLAPPED, and moveRange repeats calls until
 * the range is done, the file ends or a call fails.
 */
#include "files/file_io.h"
#include "files/file_io_range.h"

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
    // The offset is split into two 32-bit halves: 5 GiB (0x140000000) gives Offset 0x40000000 and
    // OffsetHigh 1.
    OVERLAPPED position {};
    position.Offset = DWORD(std::uint64_t(offset) & 0xFFFFFFFFu);
    position.OffsetHigh = DWORD(std::uint64_t(offset) >> 32);
    return position;
}

// At most 1 GiB per call, so the count fits a DWORD.
DWORD ask(std::int64_t remaining)
{
    return DWORD(std::min<std::int64_t>(remaining, 1 << 30));
}

} // namespace

std::int64_t readAt(int descriptor, std::int64_t offset, char *data, std::int64_t count)
{
    const HANDLE handle = handleOf(descriptor);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    // A range of 2.5 GiB takes at least three calls, of 1 GiB, 1 GiB and 0.5 GiB.
    return file_io::moveRange(count, [&](std::int64_t done) -> std::int64_t {
        OVERLAPPED position = at(offset + done);
        DWORD got = 0;
        if (!::ReadFile(handle, data + done, ask(count - done), &got, &position)) {
            // With an explicit offset, reading at the end of the file fails with this error; as 0
            // it ends the loop and keeps the bytes read so far.
            return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : file_io::failed;
        }
        return got;
    });
}

std::int64_t readCachedAt(int, std::int64_t, char *, std::int64_t)
{
    // No read here promises not to wait on the disk.
    return -1;
}

bool writeAt(int descriptor, std::int64_t offset, const char *data, std::int64_t count)
{
    const HANDLE handle = handleOf(descriptor);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    // A write that moves nothing ends the range short, so it fails.
    return file_io::moveRange(count, [&](std::int64_t done) -> std::int64_t {
        OVERLAPPED position = at(offset + done);
        DWORD put = 0;
        if (!::WriteFile(handle, data + done, ask(count - done), &put, &position)) {
            return file_io::failed;
        }
        return put;
    }) == count;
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

/*
 * Builds a FileStatus from two handle queries and converts between Windows file times and
 * nanoseconds since 1970. The two conversion helpers must stay inverse to each other, as times are
 * read through one and written through the other.
 */
#include "files/file_status.h"

#include <io.h>
#include <windows.h>

namespace wendl {
namespace {

// File times count 100 ns steps since 1601-01-01; ours count nanoseconds since 1970-01-01.
constexpr std::int64_t kEpochSteps = 116'444'736'000'000'000;

std::int64_t nanoseconds(std::int64_t steps)
{
    return (steps - kEpochSteps) * 100;
}

std::int64_t steps(std::int64_t nanoseconds)
{
    // Anything below 100 ns is dropped: 250 ns becomes 2 steps, which read back as 200 ns.
    return nanoseconds / 100 + kEpochSteps;
}

HANDLE handleOf(int descriptor)
{
    const intptr_t handle = ::_get_osfhandle(descriptor);
    return handle == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

} // namespace

std::optional<FileStatus> fileStatusOf(int descriptor)
{
    const HANDLE handle = handleOf(descriptor);
    BY_HANDLE_FILE_INFORMATION identity {};
    FILE_BASIC_INFO times {};
    // Both queries must succeed: the first gives identity and size, the second the change time,
    // which the first does not report. If either fails there is no status at all, rather than one
    // with zeros that could compare equal to another.
    if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &identity)
        || !::GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof(times))) {
        return std::nullopt;
    }
    return FileStatus{identity.dwVolumeSerialNumber,
                      (std::uint64_t(identity.nFileIndexHigh) << 32) | identity.nFileIndexLow,
                      (std::int64_t(identity.nFileSizeHigh) << 32) | std::int64_t(identity.nFileSizeLow),
                      nanoseconds(times.LastWriteTime.QuadPart), nanoseconds(times.ChangeTime.QuadPart)};
}

bool setFileModifiedTime(int descriptor, std::int64_t modifiedNs)
{
    const HANDLE handle = handleOf(descriptor);
    // Zero leaves a time as it is.
    FILE_BASIC_INFO times {};
    times.LastWriteTime.QuadPart = steps(modifiedNs);
    return handle != INVALID_HANDLE_VALUE
        && ::SetFileInformationByHandle(handle, FileBasicInfo, &times, sizeof(times)) != 0;
}

std::int64_t fileClockNowNs()
{
    FILETIME now {};
    ::GetSystemTimePreciseAsFileTime(&now);
    return nanoseconds((std::int64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

} // namespace wendl

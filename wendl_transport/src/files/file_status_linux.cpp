/*
 * Reads a descriptor's identity, size and times with fstat, and sets its modification time,
 * converting between timespec and one nanosecond count.
 */
#include "files/file_status.h"

#include <sys/stat.h>
#include <time.h>

namespace wendl {
namespace {

std::int64_t nanoseconds(const timespec &time)
{
    return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

std::optional<FileStatus> fileStatusOf(int descriptor)
{
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return std::nullopt;
    }
    return FileStatus{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino), std::int64_t(status.st_size),
                      nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

bool setFileModifiedTime(int descriptor, std::int64_t modifiedNs)
{
    // UTIME_OMIT leaves the access time alone. The system stamps the change time itself, so a
    // FileStatus taken before this call no longer equals one taken after it.
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(modifiedNs / 1'000'000'000), long(modifiedNs % 1'000'000'000)}};
    return ::futimens(descriptor, times) == 0;
}

std::int64_t fileClockNowNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

} // namespace wendl

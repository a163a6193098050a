#pragma once

// What a file-status cache compares to tell that a file is the one a digest was taken of: its
// identity, size and times as the system reports them for an open descriptor.

#include <cstdint>
#include <optional>

namespace wendl {

struct FileStatus {
    // The device and inode (on Windows the volume serial number and the file index).
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    // Nanoseconds since the Unix epoch: the last change of the contents, and of the contents or
    // the metadata (on Windows the change time of the basic information).
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const FileStatus &) const = default;
};

// The coarsest step assumed of a file timestamp. Time stamps come from a coarse clock (a kernel
// tick; FAT keeps two seconds), so a write in the same step as an earlier one can leave the
// times unchanged.
inline constexpr std::int64_t kFileTimeGranularityNs = 2'000'000'000;

// The status of an open descriptor; nothing when the system cannot say.
std::optional<FileStatus> fileStatusOf(int descriptor);
// Sets only the modification time of an open descriptor; false when the system refuses.
bool setFileModifiedTime(int descriptor, std::int64_t modifiedNs);
// Now, on the clock file times are taken from, in nanoseconds since the Unix epoch.
std::int64_t fileClockNowNs();

// Whether a digest taken of a file whose status was `recorded` (read after `digestStartedNs`, before
// the file was read) still holds for a file whose status is now `current`: the same status, with a
// modification time older than that start by more than a timestamp step, so that no later write
// could have kept it.
inline bool fileDigestStillHolds(const FileStatus &recorded, std::int64_t digestStartedNs, const FileStatus &current)
{
    return recorded == current && recorded.modifiedNs < digestStartedNs - kFileTimeGranularityNs;
}

} // namespace wendl

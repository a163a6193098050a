#pragma once

// The free space of a volume, at the operating-system level. Plain C++ so that the Windows side
// compiles without Qt.

#include <cstdint>
#include <string>

namespace wendloper::native {

struct VolumeSpace {
    bool ok = false;
    std::uint64_t freeForCaller = 0; // bytes the calling user may still write
    std::uint64_t total = 0;         // the volume's size
};

// The space of the volume holding the UTF-16 `path`: statvfs on Linux, GetDiskFreeSpaceExW on
// Windows. `ok` is false when the query failed.
VolumeSpace queryVolumeSpace(const std::u16string &path);

} // namespace wendloper::native

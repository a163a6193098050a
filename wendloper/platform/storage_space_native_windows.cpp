/*
 * Asks the system how many bytes are free and how many there are in all on the volume of a path.
 */
#include "platform/storage_space_native.h"

#include <windows.h>

#include <vector>

namespace wendloper::native {

VolumeSpace queryVolumeSpace(const std::u16string &path)
{
    std::vector<wchar_t> wide(path.begin(), path.end());
    wide.push_back(L'\0');
    ULARGE_INTEGER freeForCaller{};
    ULARGE_INTEGER total{};
    VolumeSpace space;
    if (!::GetDiskFreeSpaceExW(wide.data(), &freeForCaller, &total, nullptr)) {
        return space;
    }
    // Set only after success, so zeros from a failed query are not taken for a full volume.
    space.ok = true;
    space.freeForCaller = freeForCaller.QuadPart;
    space.total = total.QuadPart;
    return space;
}

} // namespace wendloper::native

/*
 * Creates folders through the standard filesystem library and leaves rights alone.
 */
#include "platform/private_folder_native.h"

#include <filesystem>
#include <system_error>

namespace wendloper::native {

bool makePrivateFolder(const std::u16string &path)
{
    if (path.empty()) {
        return false;
    }
    const std::filesystem::path folder(path);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // This check alone decides the result, so an error from the creation needs no separate test.
    return std::filesystem::is_directory(folder, error);
}

FolderNarrowing narrowFolderToOwner(const std::u16string &)
{
    return {};
}

} // namespace wendloper::native

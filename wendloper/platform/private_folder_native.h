#pragma once

// The user's own folders, at the operating-system level. Plain C++ so that the Windows side
// compiles without Qt.

#include <cstdint>
#include <string>

namespace wendloper::native {

// Creates the folder at the UTF-16 `path` with every missing parent. On Linux each folder it makes
// is its user's alone (0700); on Windows it takes the rights its parent hands down. True when a
// folder stands at `path` afterwards.
bool makePrivateFolder(const std::u16string &path);

struct FolderNarrowing {
    enum class Outcome {
        untouched, // absent, not a folder, or already the owner's alone
        narrowed,
        failed,
    };
    Outcome outcome = Outcome::untouched;
    std::uint32_t previousMode = 0; // the folder's rights before (Linux)
};

// On Linux, takes every right of the group and of others from the existing folder at `path`.
// Windows keeps the rights of the profile folders and touches nothing.
FolderNarrowing narrowFolderToOwner(const std::u16string &path);

} // namespace wendloper::native

#pragma once

#include <optional>
#include <string>

namespace wendloper::platform {

// A file chosen in the operating system's own open dialog.
struct NativePickedFile {
    std::u16string path;
    std::u16string name;
};

enum class NativePickKind { anyFile, image };

// Whether this platform has an open dialog of its own; where it has none, Qt's dialog is used.
bool hasNativeFilePicker();
// Opens the system's modal open dialog for one file; nothing when the user cancelled.
std::optional<NativePickedFile> pickNativeFile(NativePickKind kind, const std::u16string &title);

} // namespace wendloper::platform

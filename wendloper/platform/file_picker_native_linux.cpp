#include "platform/file_picker_native.h"

namespace wendloper::platform {

// Linux desktops have no one system dialog: Qt's dialog speaks to the desktop's portal.
bool hasNativeFilePicker()
{
    return false;
}

std::optional<NativePickedFile> pickNativeFile(NativePickKind, const std::u16string &)
{
    return std::nullopt;
}

} // namespace wendloper::platform

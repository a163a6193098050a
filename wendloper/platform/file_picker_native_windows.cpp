#include "platform/file_picker_native.h"

#include <windows.h>
#include <commdlg.h>

#include <vector>

namespace wendloper::platform {

bool hasNativeFilePicker()
{
    return true;
}

std::optional<NativePickedFile> pickNativeFile(NativePickKind kind, const std::u16string &title)
{
    // Long paths: the buffer holds the longest path the extended form allows.
    std::vector<wchar_t> buffer(32768, L'\0');
    const std::wstring caption(title.begin(), title.end());
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = GetActiveWindow();
    dialog.lpstrFile = buffer.data();
    dialog.nMaxFile = DWORD(buffer.size());
    dialog.lpstrTitle = caption.empty() ? nullptr : caption.c_str();
    // Each filter is a name and a pattern list, the whole ended by an empty pair.
    static const wchar_t kImages[] = L"Images\0*.jpg;*.jpeg;*.png;*.gif;*.webp;*.bmp;*.heic\0\0";
    static const wchar_t kAll[] = L"All files\0*.*\0\0";
    dialog.lpstrFilter = kind == NativePickKind::image ? kImages : kAll;
    dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
    if (!GetOpenFileNameW(&dialog)) {
        return std::nullopt;
    }
    NativePickedFile picked;
    picked.path.assign(buffer.data(), buffer.data() + wcslen(buffer.data()));
    const std::size_t nameAt = dialog.nFileOffset < picked.path.size() ? dialog.nFileOffset : 0;
    picked.name = picked.path.substr(nameAt);
    return picked;
}

} // namespace wendloper::platform

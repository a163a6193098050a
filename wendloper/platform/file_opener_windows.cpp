// The shell's file associations: ShellExecuteW opens the file with its registered program.

#include "file_opener_native.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <string>

namespace wendloper::native {

bool openLocalFile(const std::u16string &path)
{
    try {
        const std::wstring target(path.begin(), path.end());
        const HINSTANCE result = ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        // Values above 32 mean the shell started the program.
        return reinterpret_cast<std::intptr_t>(result) > 32;
    } catch (...) {
        return false;
    }
}

} // namespace wendloper::native

/*
 * Looks up the recording-permission export by name in the running executable itself, so the same
 * name exported by a DLL is not found.
 */
#include "recording_permission_export.h"

#include <windows.h>

namespace wendloper::platform {

RecordingPermissionExport findRecordingPermissionExport()
{
    HMODULE program = GetModuleHandleW(nullptr);
    if (program == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<RecordingPermissionExport>(
        reinterpret_cast<void *>(GetProcAddress(program, "wendl_windows_recording_permission_v1")));
}

} // namespace wendloper::platform

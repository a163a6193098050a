#include "recording_permission_export.h"

#include <dlfcn.h>

namespace wendloper::platform {

RecordingPermissionExport findRecordingPermissionExport()
{
    // The program exports it; a library of the same name loaded later does not count.
    return reinterpret_cast<RecordingPermissionExport>(dlsym(RTLD_DEFAULT, "wendl_windows_recording_permission_v1"));
}

} // namespace wendloper::platform

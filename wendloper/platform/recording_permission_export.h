#pragma once

// The program's recording-permission export, found in the running program (no Qt here: the
// Windows side builds without it).

#include <cstddef>

namespace wendloper::platform {

using RecordingPermissionExport = void (*)(const void *messenger, void *out, std::size_t outSize);

// The export of the program this library runs in; none when the program has none.
RecordingPermissionExport findRecordingPermissionExport();

} // namespace wendloper::platform

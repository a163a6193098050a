#pragma once

// Whether the program's tray shows the recording mark a recording relies on: asked by a recorder
// before it records, through the recording permission the runner registered for its messenger.

#include "model/monitor_recording.h"
#include "platform/recording_permission_export.h"

#include <functional>
#include <memory>

namespace wendloper {

class LocalRecordingIndication;

class RecordingPermissionLookup {
public:
    using Check = std::function<bool(const LocalRecordingIndication &indication, MonitorRecordingKind kind)>;

    // Answers through `check` (tests give one over their runner's state).
    explicit RecordingPermissionLookup(Check check);

    // The runner's permission for `messenger`, found through the program's export; none in a
    // process without the export.
    static std::shared_ptr<RecordingPermissionLookup> forProgram(const void *messenger);
    // The same over a given export; none without one.
    static std::shared_ptr<RecordingPermissionLookup> overExport(platform::RecordingPermissionExport lookup,
                                                                 const void *messenger);

    // The mark of `indication` is shown for `kind` and the user is in front of the program; false
    // for an indication that no longer holds.
    bool permits(LocalRecordingIndication &indication, MonitorRecordingKind kind) const;

private:
    Check check_;
};

} // namespace wendloper

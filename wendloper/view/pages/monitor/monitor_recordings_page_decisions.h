#pragma once

// What the recordings screen shows, decided from plain inputs: the progress bar, the failure line
// with its Retry, the empty and unreadable notes, each row's Play and Delete, Show more, and the
// Retry of a failed leave.

#include "model/monitor_recording.h"

#include <QString>

namespace wendloper {

class AppLocalizations;

struct MonitorRecordingsPageInputs {
    bool preparing = false;
    bool controller = false;
    bool loading = false;
    bool controllerError = false;
    bool failed = false;
    bool leaving = false;
    bool previewOpen = false;
    // Deletions running on this screen.
    int deleting = 0;
    int entries = 0;
    int unreadable = 0;
    bool moreAvailable = false;
};

struct MonitorRecordingsPageView {
    bool progress = false;
    // Empty when no failure is shown.
    QString failure;
    bool retryEnabled = false;
    QString emptyNote;
    QString unreadableNote;
    bool showMore = false;
    bool showMoreEnabled = false;
    bool leaveRetry = false;
};

struct MonitorRecordingRowActions {
    bool play = false;
    bool playEnabled = false;
    bool deleteEnabled = false;
};

MonitorRecordingsPageView decideMonitorRecordingsPage(const MonitorRecordingsPageInputs &inputs,
                                                      const AppLocalizations &texts);
// `deletingThis`: this row's deletion runs.
MonitorRecordingRowActions decideMonitorRecordingRow(const MonitorRecordingsPageInputs &inputs,
                                                     MonitorRecordingState state, bool deletingThis);

} // namespace wendloper

/*
 * Derives the list screen's notes and buttons, and each row's actions, from one snapshot of
 * inputs, keeping no state. Loading and preparing count alike as busy, which disables Retry and
 * Show more and holds back the empty note.
 */
#include "view/pages/monitor/monitor_recordings_page_decisions.h"

#include "l10n/generated/app_localizations.h"

namespace wendloper {

MonitorRecordingsPageView decideMonitorRecordingsPage(const MonitorRecordingsPageInputs &inputs,
                                                      const AppLocalizations &texts)
{
    MonitorRecordingsPageView view;
    const bool busy = inputs.preparing || inputs.loading;
    view.progress = busy;
    if (inputs.failed || inputs.controllerError) {
        view.failure = texts.babyMonitorRecordError();
        view.retryEnabled = !busy;
    }
    // Zero entries mean an empty archive only once loading has ended without a failure.
    if (!busy && inputs.entries == 0 && !inputs.failed && !inputs.controllerError) {
        view.emptyNote = texts.babyMonitorNoRecordings();
    }
    if (inputs.unreadable > 0) {
        view.unreadableNote = texts.babyMonitorRecordUnreadable();
    }
    view.showMore = inputs.controller && inputs.moreAvailable;
    view.showMoreEnabled = view.showMore && !busy;
    // Retry for the list may be enabled at the same time; the page's retry() looks at this flag
    // first.
    view.leaveRetry = inputs.leaving && inputs.failed;
    return view;
}

MonitorRecordingRowActions decideMonitorRecordingRow(const MonitorRecordingsPageInputs &inputs,
                                                     MonitorRecordingState state, bool deletingThis)
{
    MonitorRecordingRowActions row;
    row.play = state == MonitorRecordingState::ready || state == MonitorRecordingState::retained;
    // Play waits for every deletion on the screen, Delete only for that of its own row: with one
    // running, other rows can still be deleted.
    row.playEnabled = row.play && inputs.deleting == 0 && !inputs.leaving && !inputs.previewOpen;
    row.deleteEnabled = !deletingThis && !inputs.leaving && !inputs.previewOpen;
    return row;
}

} // namespace wendloper

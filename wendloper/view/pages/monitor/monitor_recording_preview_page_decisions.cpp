/*
 * Reduces one snapshot of the preview's inputs to everything the screen shows, keeping no state
 * between calls. The busy, failure and playable conditions are worked out first, and later fields
 * build on them; the waiting line also depends on the player decision made just before it. Leaving
 * takes away the player, Keep and Delete and offers its own Retry instead.
 */
#include "view/pages/monitor/monitor_recording_preview_page_decisions.h"

#include "l10n/generated/app_localizations.h"
#include "view/widgets/babyphone/recording_labels.h"

#include <algorithm>

namespace wendloper {

MonitorRecordingPreviewPageView decideMonitorRecordingPreviewPage(const MonitorRecordingPreviewPageInputs &inputs,
                                                                  const AppLocalizations &texts)
{
    using std::chrono::microseconds;
    MonitorRecordingPreviewPageView view;
    const bool busy = inputs.preparing || inputs.busy;
    const bool failureShown = inputs.failed || inputs.controllerError;
    const bool playable = inputs.selected && (*inputs.selected == MonitorRecordingState::ready
                                              || *inputs.selected == MonitorRecordingState::retained);
    view.progress = busy;
    // An idle screen with no selected recording counts as a failure too, even when no failure flag
    // is set.
    if (failureShown || (!inputs.leaving && !busy && !inputs.selected)) {
        view.failure = texts.babyMonitorRecordError();
        view.retry = !busy && !inputs.leaving;
    }
    view.leaveRetry = inputs.leaving;
    view.player = !inputs.leaving && inputs.controller && playable;
    if (view.player && inputs.kind == MonitorRecordingKind::audioVideo && !inputs.completed && !inputs.image) {
        view.waiting = texts.babyMonitorVideoWaiting();
    }
    if (inputs.completed) {
        view.control = MonitorRecordingPlayControl::replay;
        view.controlLabel = texts.replayMediaAction();
    } else if (inputs.playing) {
        view.control = MonitorRecordingPlayControl::pause;
        view.controlLabel = texts.pauseMediaAction();
    } else {
        view.controlLabel = texts.playMediaAction();
    }
    view.controlEnabled = !busy;
    // An unknown duration becomes 1 ms, which keeps the clamp's upper bound above zero: a position
    // of 5 s is then shown as 1 ms.
    const microseconds length = inputs.duration.value_or(std::chrono::milliseconds(1));
    view.sliderMax = length;
    // A drag in progress wins over the playing position. With a length of 60 s, a drag to 70 s
    // gives 60 s.
    view.sliderValue = std::clamp(inputs.drag.value_or(inputs.position), microseconds(0), length);
    view.sliderEnabled = !busy && inputs.loaded;
    view.timeLine = QChar(0x2066) + recordingTimeLabel(view.sliderValue, texts.localeName()) + QStringLiteral(" / ")
                    + recordingTimeLabel(length, texts.localeName(), true) + QChar(0x2069);
    // A retained recording can be played and deleted, but only a ready one offers Keep.
    view.keep = !inputs.leaving && inputs.selected == MonitorRecordingState::ready;
    view.remove = !inputs.leaving && inputs.selected.has_value();
    view.buttonsEnabled = !busy;
    return view;
}

} // namespace wendloper

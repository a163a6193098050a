#pragma once

// What the recording preview screen shows, decided from plain inputs: the progress bar, the
// failure line and its Retry, the picture or the wait for it, the play control, the slider and its
// time line, and Keep and Delete.

#include "model/monitor_recording.h"

#include <QString>

#include <chrono>
#include <optional>

namespace wendloper {

class AppLocalizations;

struct MonitorRecordingPreviewPageInputs {
    bool preparing = false;
    // The screen's own action, or the controller's opening, close, seek or toggle.
    bool busy = false;
    bool failed = false;
    bool controllerError = false;
    bool leaving = false;
    bool controller = false;
    std::optional<MonitorRecordingState> selected;
    MonitorRecordingKind kind = MonitorRecordingKind::audio;
    bool image = false;
    bool playing = false;
    bool completed = false;
    bool loaded = false;
    std::optional<std::chrono::microseconds> duration;
    std::chrono::microseconds position{0};
    std::optional<std::chrono::microseconds> drag;
};

enum class MonitorRecordingPlayControl { play, pause, replay };

struct MonitorRecordingPreviewPageView {
    bool progress = false;
    QString failure;
    bool retry = false;
    bool leaveRetry = false;
    bool player = false;
    QString waiting;
    MonitorRecordingPlayControl control = MonitorRecordingPlayControl::play;
    QString controlLabel;
    bool controlEnabled = false;
    std::chrono::microseconds sliderMax{0};
    std::chrono::microseconds sliderValue{0};
    bool sliderEnabled = false;
    // The position, " / " and the length, isolated left to right so that it reads so in every
    // direction.
    QString timeLine;
    bool keep = false;
    bool remove = false;
    bool buttonsEnabled = false;
};

MonitorRecordingPreviewPageView decideMonitorRecordingPreviewPage(const MonitorRecordingPreviewPageInputs &inputs,
                                                                  const AppLocalizations &texts);

} // namespace wendloper

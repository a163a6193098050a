#pragma once

// What the baby monitor page shows, decided from plain inputs: the main view, the errors above it,
// the stop bar, and the lines of the pairing, calibration, live and ended views and of the
// received video panel.

#include "model/monitor_recording.h"

#include "monitor/baby_monitor_capture.h"
#include "monitor/baby_monitor_control.h"

#include <QString>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

namespace wendloper {

class AppLocalizations;

enum class BabyMonitorMainView { roleChoice, invitationEntry, pairing, calibration, live, ended };

// The page's own error line, in the order of its texts.
enum class BabyMonitorPageError { invalidCode, notification, microphone, camera, video, generic };

QString babyMonitorPageErrorText(BabyMonitorPageError error, const AppLocalizations &texts);
// A failed preparation: a format or argument error (a malformed or foreign invitation) is an
// invalid code, a missing notification permission its own error, anything else generic.
BabyMonitorPageError babyMonitorPreparationError(const std::exception_ptr &error);
// A failed start: notification, microphone, camera and video each have their own error.
BabyMonitorPageError babyMonitorStartError(const std::exception_ptr &error);
// A failed request to listen: notification or generic.
BabyMonitorPageError babyMonitorListenError(const std::exception_ptr &error);

// The received video's state as the panel reads it.
struct BabyMonitorVideoInputs {
    bool negotiation = false;
    bool wanted = false;
    // Listener: the monitor's last reply; monitor: its own sending state.
    std::optional<bool> confirmed;
    bool applied = false;
    bool lastError = false;
    bool pending = false;
    bool suspensionUnconfirmed = false;
    bool videoEnded = false;
    bool videoFresh = false;
    bool videoStale = false;
    bool hasImage = false;
    bool videoFailed = false;
    bool videoToggling = false;
    bool foreground = false;
};

// The noise detector of the monitor's input, when it has one.
struct BabyMonitorDetectorInputs {
    bool closed = false;
    bool calibrating = false;
    std::int64_t samples = 0;
    double peak = 0;
    std::optional<double> floor;
    std::optional<double> threshold;
};

// The listener's recording session and the page's own recording state.
struct BabyMonitorRecordInputs {
    // The page's pending start and finish, the open consent notice, a running recording action and
    // the last failed one.
    bool pageStarting = false;
    bool pageFinishing = false;
    bool consentOpen = false;
    bool working = false;
    bool failed = false;
    // The session's capture, absent without a recorder.
    std::optional<wendl::BabyMonitorCaptureState> state;
    std::chrono::microseconds elapsed{0};
    bool starting = false;
    bool stopping = false;
    bool keeping = false;
    bool attempt = false;
    bool lastError = false;
    std::optional<MonitorRecording> completed;
    // A recorder limit ended the completed recording.
    bool limited = false;
    bool canStart = false;
    bool canStartVideo = false;
    bool canKeepInterrupted = false;
};

struct BabyMonitorPageInputs {
    // The page's state.
    bool listenerChosen = false;
    bool busy = false;
    bool warningOpen = false;
    bool pageStopping = false;
    bool openingSettings = false;
    bool dimScreen = false;
    std::optional<BabyMonitorPageError> pageError;
    QString localeName = QStringLiteral("en");
    // A recording store is at hand: the runtime's recording session's or the registry's.
    bool recordStore = false;

    // The runtime, when one exists.
    bool runtime = false;
    bool alarmError = false;
    wendl::BabyMonitorRole role = wendl::BabyMonitorRole::monitor;
    wendl::BabyMonitorStage stage = wendl::BabyMonitorStage::waiting;
    std::optional<wendl::BabyMonitorEnd> end;
    std::optional<wendl::BabyMonitorDelivery> delivery;
    std::optional<std::int64_t> remoteBattery;
    bool videoNegotiated = false;
    bool canStart = false;
    bool released = false;
    bool controllerStopping = false;
    // The failure that ended or troubled the session.
    std::exception_ptr controllerError;
    bool awaitingCalibration = false;
    bool canRequestListening = false;
    // The invitation URI while the monitor's listener has not joined; empty otherwise.
    QString invitationUri;
    bool videoSupported = false;
    bool canSendVideo = false;
    bool canChooseVideo = false;
    bool videoChosen = false;
    bool noiseAlarm = false;
    std::optional<double> noiseLevel;
    // The monitor's input's media peer sends pictures.
    bool sendingImages = false;
    std::optional<BabyMonitorDetectorInputs> detector;
    BabyMonitorVideoInputs video;
    // The monitor shows the listener's recording of it.
    bool recordingIndicated = false;
    // Only on a listener's runtime.
    std::optional<BabyMonitorRecordInputs> recording;
};

// Icons by name: "sensor", "ear", "mic", "camera", "speaker", "stopped".
struct BabyMonitorStopBar {
    bool shown = false;
    QString label;
    bool enabled = false;
    bool filled = false;
};

struct BabyMonitorVideoPanel {
    bool imageShown = false;
    // The waiting, paused or unconfirmed line; empty when none.
    QString statusText;
    bool buttonShown = false;
    QString buttonLabel;
    QString buttonIcon;
    bool buttonEnabled = false;
    bool pendingShown = false;
    QString pendingText;
};

// The recording block, top to bottom; shown while a runtime exists.
struct BabyMonitorRecordBlock {
    bool shown = false;
    // "Recording in progress" on the monitor while the listener records it.
    bool indicated = false;
    // The running recording's line; empty when none runs.
    QString statusText;
    // The elapsed time while active, laid out left to right; empty otherwise.
    QString elapsedText;
    bool progressShown = false;
    bool stopShown = false;
    bool stopEnabled = false;
    // The failure line; empty without a failure.
    QString failureText;
    bool failureActionsShown = false;
    bool keepInterruptedShown = false;
    bool actionsEnabled = false;
    bool completedShown = false;
    // The limit line above the completed recording; empty when none ended it.
    QString limitText;
    QVariantMap summary;
    bool keepShown = false;
    bool recordSoundShown = false;
    bool recordVideoShown = false;
    bool startEnabled = false;
};

struct BabyMonitorPageView {
    BabyMonitorMainView mainView = BabyMonitorMainView::roleChoice;
    QString pageErrorText;
    QString alarmErrorText;
    bool settingsShown = false;
    bool settingsEnabled = false;
    bool progressShown = false;
    // Role choice and invitation entry.
    bool actionsEnabled = false;
    BabyMonitorStopBar stopBar;
    // The link to the stored recordings: before any session, after it, or while it is live.
    bool recordingsLinkShown = false;
    bool recordingsLinkEnabled = false;

    // Pairing.
    bool codeShown = false;
    QString invitationUri;
    bool videoRowShown = false;
    QString videoSubtitle;
    bool videoValue = false;
    bool videoEnabled = false;
    // "start", "listen" or "waiting".
    QString pairingAction;
    // Calibration.
    bool confirmEnabled = false;
    // Live.
    bool videoPanelShown = false;
    BabyMonitorVideoPanel panel;
    bool alarmShown = false;
    QString batteryText;
    QString liveIcon;
    QString liveText;
    bool liveAudioShown = false;
    bool dimShown = false;
    bool thresholdShown = false;
    double thresholdFrom = 0;
    double thresholdValue = 0;
    QString thresholdSpoken;
    double level = 0;
    // Ended.
    QString endedErrorText;
    QString endedIcon;
    QString endedText;
    BabyMonitorRecordBlock record;
};

BabyMonitorMainView decideBabyMonitorMainView(const BabyMonitorPageInputs &inputs);
BabyMonitorStopBar decideBabyMonitorStopBar(const BabyMonitorPageInputs &inputs, const AppLocalizations &texts);
// Whether the page wants pictures now.
bool babyMonitorImagesWanted(const BabyMonitorVideoInputs &video, bool listener);
BabyMonitorVideoPanel decideBabyMonitorVideoPanel(const BabyMonitorVideoInputs &video, bool listener,
                                                  const AppLocalizations &texts);
// Confirm in the calibration view: an open detector that is calibrating, has measured 2048
// samples and never reached full scale.
bool babyMonitorCalibrationConfirmable(const BabyMonitorDetectorInputs &detector);
BabyMonitorRecordBlock decideBabyMonitorRecordBlock(const BabyMonitorPageInputs &inputs, const AppLocalizations &texts);
BabyMonitorPageView decideBabyMonitorPage(const BabyMonitorPageInputs &inputs, const AppLocalizations &texts);
// Every field of the view by its name, for the page's QML.
QVariantMap babyMonitorPageMap(const BabyMonitorPageView &view);

} // namespace wendloper

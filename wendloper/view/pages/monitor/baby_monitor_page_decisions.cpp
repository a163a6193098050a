/*
 * Turns a plain snapshot of page and session state into the texts, icon names and flags that a
 * page displays, keeping nothing between calls. decideBabyMonitorPage picks the main view first,
 * then fills the parts common to all views (errors, links, stop bar, recording block) and last the
 * fields of the picked view, so the other views' fields stay at their defaults. babyMonitorPageMap
 * turns that result into a map for QML. The error functions sort a caught exception into a page
 * error, and babyMonitorPageErrorText gives the text once that error is among the inputs.
 */
#include "view/pages/monitor/baby_monitor_page_decisions.h"

#include "controller/baby_monitor_runtime.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "view/widgets/babyphone/recording_labels.h"

#include "core/errors.h"
#include "monitor/baby_monitor_noise.h"

namespace wendloper {

namespace {

using wendl::BabyMonitorDelivery;
using wendl::BabyMonitorEnd;
using wendl::BabyMonitorRole;
using wendl::BabyMonitorStage;

// Tells whether the stored exception is an E or derives from E. The type behind an exception_ptr
// can only be tested by rethrowing it, so each call throws and catches once.
template<typename E>
bool is(const std::exception_ptr &error)
{
    // std::rethrow_exception must not be given a null pointer, so "no error" is answered here and
    // matches no type.
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
        // Swallows every other exception, so asking about the type never lets the error itself
        // escape.
        return false;
    }
}

// The sending state: on a listener the monitor's reply (none yet counts as on for wanting and as
// not on for showing), on a monitor its own.
bool sendingOff(const BabyMonitorVideoInputs &video, bool listener)
{
    // Compared as optionals because !confirmed would ask whether a reply exists, not whether it
    // says off. An empty reply equals neither true nor false, so on a listener sendingOff and
    // sendingOn can both be false; on a monitor exactly one of them is true.
    return listener ? video.confirmed == std::optional<bool>(false) : !video.applied;
}

bool sendingOn(const BabyMonitorVideoInputs &video, bool listener)
{
    return listener ? video.confirmed == std::optional<bool>(true) : video.applied;
}

} // namespace

QString babyMonitorPageErrorText(BabyMonitorPageError error, const AppLocalizations &texts)
{
    // There is no default label, so a compiler can warn when a new enumerator lacks a text. The
    // generic case leaves the switch for the shared return below.
    switch (error) {
    case BabyMonitorPageError::invalidCode:
        return texts.babyMonitorInvalidCode();
    case BabyMonitorPageError::notification:
        return texts.babyMonitorNotifications();
    case BabyMonitorPageError::microphone:
        return texts.error_permission();
    case BabyMonitorPageError::camera:
        return texts.babyMonitorCameraPermission();
    case BabyMonitorPageError::video:
        return texts.babyMonitorVideoLocal();
    case BabyMonitorPageError::generic:
        break;
    }
    return texts.error_generic();
}

BabyMonitorPageError babyMonitorPreparationError(const std::exception_ptr &error)
{
    if (is<wendl::FormatError>(error) || is<wendl::ArgumentError>(error))
        return BabyMonitorPageError::invalidCode;
    if (is<BabyMonitorNotificationRequired>(error))
        return BabyMonitorPageError::notification;
    // A null pointer also ends here, since none of the tests above matches it.
    return BabyMonitorPageError::generic;
}

BabyMonitorPageError babyMonitorStartError(const std::exception_ptr &error)
{
    // The first match decides. If one of these types ever derives from another, the derived one
    // has to be tested first.
    if (is<BabyMonitorNotificationRequired>(error))
        return BabyMonitorPageError::notification;
    if (is<BabyMonitorMicrophoneRequired>(error))
        return BabyMonitorPageError::microphone;
    if (is<BabyMonitorCameraRequired>(error))
        return BabyMonitorPageError::camera;
    if (is<wendl::BabyMonitorVideoUnavailable>(error))
        return BabyMonitorPageError::video;
    return BabyMonitorPageError::generic;
}

BabyMonitorPageError babyMonitorListenError(const std::exception_ptr &error)
{
    return is<BabyMonitorNotificationRequired>(error) ? BabyMonitorPageError::notification
                                                      : BabyMonitorPageError::generic;
}

BabyMonitorMainView decideBabyMonitorMainView(const BabyMonitorPageInputs &inputs)
{
    // Without a runtime the stage holds only its default, so it must not be read before this
    // check.
    if (!inputs.runtime)
        return inputs.listenerChosen ? BabyMonitorMainView::invitationEntry : BabyMonitorMainView::roleChoice;
    // Tested before calibration, so a session that closes while calibration is still awaited shows
    // its end and not the calibration view.
    if (inputs.stage == BabyMonitorStage::closed)
        return BabyMonitorMainView::ended;
    // Tested before the active stage, so an active session still awaiting calibration does not
    // show as live. Requiring the detector here is what lets decideBabyMonitorPage dereference it
    // in the calibration case.
    if (inputs.awaitingCalibration && inputs.detector)
        return BabyMonitorMainView::calibration;
    if (inputs.stage == BabyMonitorStage::active)
        return BabyMonitorMainView::live;
    return BabyMonitorMainView::pairing;
}

BabyMonitorStopBar decideBabyMonitorStopBar(const BabyMonitorPageInputs &inputs, const AppLocalizations &texts)
{
    BabyMonitorStopBar bar;
    // A released session has nothing left to stop, so the bar keeps its hidden defaults.
    if (!inputs.runtime || inputs.released)
        return bar;
    bar.shown = true;
    bar.filled = inputs.stage == BabyMonitorStage::active || inputs.stage == BabyMonitorStage::closed;
    bar.enabled = true;
    // A running stop outranks the stage labels, and the disabled button keeps it from being
    // pressed again meanwhile.
    if (inputs.controllerStopping || inputs.pageStopping) {
        bar.label = texts.babyMonitorStopping();
        bar.enabled = false;
    } else if (inputs.stage == BabyMonitorStage::waiting || inputs.stage == BabyMonitorStage::ready) {
        bar.label = texts.cancel();
    } else if (inputs.stage != BabyMonitorStage::closed) {
        bar.label = texts.babyMonitorStop();
    } else {
        // Reached only when the session is closed but not released and no stop is running, so the
        // button offers another try.
        bar.label = texts.retryAction();
    }
    return bar;
}

bool babyMonitorImagesWanted(const BabyMonitorVideoInputs &video, bool listener)
{
    // A listener that has no reply yet passes this test, because sendingOff is true only for an
    // explicit off. A monitor passes only while its own sending is applied.
    return video.foreground && video.negotiation && video.wanted && !sendingOff(video, listener) && !video.videoEnded;
}

BabyMonitorVideoPanel decideBabyMonitorVideoPanel(const BabyMonitorVideoInputs &video, bool listener,
                                                  const AppLocalizations &texts)
{
    BabyMonitorVideoPanel panel;
    const bool unconfirmed = video.negotiation && video.suspensionUnconfirmed;
    // An ended, stale or failed video counts as paused even without negotiation, while a sending
    // state of off or a last error counts only with it.
    const bool paused = video.videoEnded || video.videoStale || video.videoFailed
                        || (video.negotiation && (sendingOff(video, listener) || video.lastError));
    // Stricter than wanting images: a listener also needs an explicit on from the monitor and a
    // fresh image. With negotiation, wanted and foreground set but no reply yet, images are
    // wanted, none is shown and the text is the waiting one; once the reply is off, the text
    // becomes paused.
    panel.imageShown = babyMonitorImagesWanted(video, listener) && video.negotiation && sendingOn(video, listener)
                       && video.hasImage && video.videoFresh && !video.videoFailed;
    // A text appears only in place of the image. An unconfirmed stop outranks paused, and paused
    // outranks waiting.
    if (!panel.imageShown && ((video.negotiation && video.wanted) || paused || unconfirmed)) {
        panel.statusText = unconfirmed ? texts.babyMonitorVideoStopUnconfirmed()
                           : paused    ? texts.babyMonitorVideoPaused()
                                       : texts.babyMonitorVideoWaiting();
    }
    panel.buttonShown = !video.videoEnded;
    panel.buttonEnabled = !video.videoToggling;
    // While a stop is unconfirmed the button offers a retry, whatever wanted says. Otherwise it
    // offers the opposite of the present wish, and showing when nothing is negotiated.
    if (unconfirmed) {
        panel.buttonIcon = QStringLiteral("refresh");
        panel.buttonLabel = texts.retryAction();
    } else if (!video.negotiation || !video.wanted) {
        panel.buttonIcon = QStringLiteral("camera");
        panel.buttonLabel = texts.babyMonitorShowVideo();
    } else {
        panel.buttonIcon = QStringLiteral("cameraOff");
        panel.buttonLabel = texts.babyMonitorHideVideo();
    }
    panel.pendingShown = video.negotiation && video.pending;
    if (panel.pendingShown)
        panel.pendingText = texts.pairingWaiting();
    return panel;
}

bool babyMonitorCalibrationConfirmable(const BabyMonitorDetectorInputs &detector)
{
    // The sample bound is inclusive and the peak bound exclusive: with enough samples a peak of
    // 0.99 can be confirmed, one of exactly 1.0 cannot.
    return !detector.closed && detector.calibrating && detector.samples >= wendl::BabyMonitorNoise::minCalibrationSamples
           && detector.peak < 1.0;
}

BabyMonitorRecordBlock decideBabyMonitorRecordBlock(const BabyMonitorPageInputs &inputs, const AppLocalizations &texts)
{
    using wendl::BabyMonitorCaptureState;
    BabyMonitorRecordBlock block;
    if (!inputs.runtime)
        return block;
    block.shown = true;
    block.indicated = inputs.recordingIndicated;
    // Without recording inputs the block is still shown, but it carries nothing beyond the
    // indication.
    if (!inputs.recording)
        return block;
    const BabyMonitorRecordInputs &r = *inputs.recording;
    // The state is optional, and an empty one equals no enumerator, so without a recorder only the
    // page's own flags can make the block look busy.
    const bool active = r.state == BabyMonitorCaptureState::active;
    const bool starting = r.pageStarting || r.state == BabyMonitorCaptureState::starting;
    const bool stopping = r.pageFinishing || r.state == BabyMonitorCaptureState::stopping;
    // The capture has already closed while the session is still starting, stopping or keeping.
    const bool verifying = (r.starting || r.stopping || r.keeping) && r.state == BabyMonitorCaptureState::closed;
    if (active || starting || stopping || verifying) {
        // Several of these flags can hold at once, so the order decides. If the page is finishing
        // while the capture is still active, the line says stopping, the elapsed time stays
        // visible, progress is shown, and the stop button is visible but disabled.
        block.statusText = verifying  ? texts.babyMonitorRecordVerifying()
                           : stopping ? texts.babyMonitorStopping()
                           : starting ? texts.babyMonitorRecordPreparing()
                                      : texts.babyMonitorRecording();
        if (active)
            block.elapsedText = recordingTimeLabel(r.elapsed, inputs.localeName);
        block.progressShown = starting || stopping || verifying;
        // While verifying, the capture is closed and there is nothing left to stop.
        block.stopShown = !verifying;
        block.stopEnabled = !r.pageFinishing;
    }
    // A failed page action counts by itself, but the session's last error counts only while an
    // attempt exists.
    if (r.failed || (r.lastError && r.attempt)) {
        block.failureText =
            r.canKeepInterrupted ? texts.babyMonitorRecordInterrupted() : texts.babyMonitorRecordError();
        // The follow-up actions need an attempt to act on and wait until the session has finished
        // its own work. A page failure without an attempt therefore shows its text alone.
        block.failureActionsShown = r.attempt && !r.starting && !r.stopping && !r.keeping;
        block.keepInterruptedShown = block.failureActionsShown && r.canKeepInterrupted;
    }
    block.actionsEnabled = !r.working;
    if (r.completed) {
        block.completedShown = true;
        if (r.limited)
            block.limitText = texts.babyMonitorRecordLimitReached();
        block.summary = recordingSummaryMap(recordingSummary(*r.completed, std::nullopt, inputs.localeName, texts));
        // Keeping is offered only for a ready recording; a retained one still shows its summary,
        // without this action.
        block.keepShown = r.completed->state() == MonitorRecordingState::ready;
    }
    // A completed recording blocks new starts until its state is retained. With a retained one,
    // the summary and the start buttons can appear together.
    const bool startsShown = !r.completed || r.completed->state() == MonitorRecordingState::retained;
    block.recordSoundShown = startsShown && r.canStart;
    block.recordVideoShown = startsShown && r.canStartVideo;
    // An open consent notice or a running action disables the start buttons without hiding them.
    block.startEnabled = !r.consentOpen && !r.working;
    return block;
}

BabyMonitorPageView decideBabyMonitorPage(const BabyMonitorPageInputs &inputs, const AppLocalizations &texts)
{
    BabyMonitorPageView view;
    const bool listener = inputs.role == BabyMonitorRole::listener;
    view.mainView = decideBabyMonitorMainView(inputs);
    if (inputs.pageError)
        view.pageErrorText = babyMonitorPageErrorText(*inputs.pageError, texts);
    if (inputs.runtime && inputs.alarmError)
        view.alarmErrorText = texts.babyMonitorNotifications();
    // Reads alarmErrorText, so it has to come after that text is set. An empty pageError compares
    // unequal to notification, so no separate check is needed.
    view.settingsShown = inputs.pageError == BabyMonitorPageError::notification || !view.alarmErrorText.isEmpty();
    view.settingsEnabled = !inputs.openingSettings;
    // Progress is held back while the warning is open, although the page still counts as busy.
    view.progressShown = inputs.busy && !inputs.warningOpen;
    // Tests the stage and not the main view, so an active session that is still awaiting
    // calibration shows the link too.
    view.recordingsLinkShown =
        inputs.recordStore && (!inputs.runtime || inputs.released || inputs.stage == BabyMonitorStage::active);
    view.recordingsLinkEnabled = view.recordingsLinkShown && !inputs.busy && !inputs.pageStopping;
    view.actionsEnabled = !inputs.busy;
    view.stopBar = decideBabyMonitorStopBar(inputs, texts);
    view.record = decideBabyMonitorRecordBlock(inputs, texts);

    switch (view.mainView) {
    case BabyMonitorMainView::roleChoice:
    case BabyMonitorMainView::invitationEntry:
        break;
    case BabyMonitorMainView::pairing:
        view.codeShown = !inputs.invitationUri.isEmpty();
        view.invitationUri = inputs.invitationUri;
        view.videoRowShown = !listener && inputs.videoSupported;
        if (!inputs.canSendVideo)
            view.videoSubtitle = texts.babyMonitorVideoLocal();
        view.videoValue = inputs.videoChosen;
        // A switch that is on can always be turned off; turning it on needs a local connection.
        view.videoEnabled = !inputs.busy && inputs.canChooseVideo && (inputs.videoChosen || inputs.canSendVideo);
        // The role is checked together with the permission, so a monitor never gets "listen" and a
        // listener never gets "start". When the matching permission is absent, either one waits.
        if (!listener && inputs.canStart)
            view.pairingAction = QStringLiteral("start");
        else if (listener && inputs.canRequestListening)
            view.pairingAction = QStringLiteral("listen");
        else
            view.pairingAction = QStringLiteral("waiting");
        break;
    case BabyMonitorMainView::calibration:
        // The detector is present here, because decideBabyMonitorMainView picks calibration only
        // when it is.
        view.confirmEnabled = babyMonitorCalibrationConfirmable(*inputs.detector);
        break;
    case BabyMonitorMainView::live: {
        view.videoPanelShown = listener && inputs.videoNegotiated;
        // Without the panel its fields stay at their defaults, with the image and button hidden.
        if (view.videoPanelShown)
            view.panel = decideBabyMonitorVideoPanel(inputs.video, listener, texts);
        view.alarmShown = inputs.noiseAlarm;
        if (inputs.remoteBattery)
            view.batteryText =
                texts.fieldTestBattery(LocaleFormat::formatDecimal(double(*inputs.remoteBattery), inputs.localeName));
        view.liveIcon = listener ? QStringLiteral("ear")
                        : inputs.sendingImages ? QStringLiteral("camera")
                                               : QStringLiteral("mic");
        // Noise alerts outrank the role and the camera in the text but not in the icon: a listener
        // on noise alerts reads the noise-only text beside the ear.
        if (inputs.delivery == BabyMonitorDelivery::noiseAlerts)
            view.liveText = texts.babyMonitorNoiseOnly();
        else if (listener)
            view.liveText = texts.babyMonitorListening();
        else if (inputs.sendingImages)
            view.liveText = texts.babyMonitorCameraActive();
        else
            view.liveText = texts.babyMonitorMicrophone();
        view.liveAudioShown = inputs.delivery == BabyMonitorDelivery::liveAudio && !inputs.videoNegotiated;
        view.dimShown = !listener && inputs.sendingImages;
        // The floor is the lower end of the threshold range and also the fallback value, so
        // nothing is shown until the detector has one.
        if (!listener && inputs.detector && !inputs.detector->closed && inputs.detector->floor) {
            view.thresholdShown = true;
            view.thresholdFrom = *inputs.detector->floor;
            // Until a threshold is set, the value sits at the floor. With a floor of 0.1 and no
            // threshold, both thresholdFrom and thresholdValue are 0.1, and the spoken text is
            // made from that same 0.1.
            view.thresholdValue = inputs.detector->threshold.value_or(*inputs.detector->floor);
            view.thresholdSpoken = LocaleFormat::formatPercent(view.thresholdValue, inputs.localeName);
            view.level = inputs.noiseLevel.value_or(0);
        }
        break;
    }
    case BabyMonitorMainView::ended: {
        // Set independently of endedText, so a session that failed and was then released shows
        // both the error and its final state.
        if (inputs.controllerError) {
            view.endedErrorText = is<BabyMonitorNotificationRequired>(inputs.controllerError)
                                      ? texts.babyMonitorNotifications()
                                      : texts.error_generic();
        }
        view.endedIcon = inputs.released ? QStringLiteral("stopped") : QStringLiteral("mic");
        // The reason for the end is read only after release. Until then the text tells whether a
        // stop is still running.
        if (inputs.released) {
            const bool lost = inputs.end == BabyMonitorEnd::expired || inputs.end == BabyMonitorEnd::routeLost;
            view.endedText = lost ? texts.babyMonitorLinkLost() : texts.babyMonitorStopped();
        } else if (inputs.controllerStopping || inputs.pageStopping) {
            view.endedText = texts.babyMonitorStopping();
        } else {
            // Closed, not released and with no stop running: the same state in which the stop bar
            // offers a retry.
            view.endedText = texts.error_generic();
        }
        break;
    }
    }
    return view;
}

QVariantMap babyMonitorPageMap(const BabyMonitorPageView &view)
{
    // Indexed by the enum's numeric value, so the names must stay in the order of
    // BabyMonitorMainView. A new enumerator needs its name at the same position, or the lookup
    // returns a wrong name or reads past the end.
    static const char *const views[] = {"roleChoice", "invitationEntry", "pairing", "calibration", "live", "ended"};
    const BabyMonitorVideoPanel &p = view.panel;
    const BabyMonitorRecordBlock &r = view.record;
    // The stop bar and the video panel are flattened into prefixed keys, while the recording block
    // stays a nested map under "record". Fields of views that were not picked are present too,
    // with their defaults. The panel's pendingShown has no key: an empty panelPendingText says
    // that nothing is pending. Bindings look these keys up by string, so a rename here has to be
    // made in the QML as well.
    return {
        {QStringLiteral("mainView"), QString::fromLatin1(views[int(view.mainView)])},
        {QStringLiteral("pageErrorText"), view.pageErrorText},
        {QStringLiteral("alarmErrorText"), view.alarmErrorText},
        {QStringLiteral("settingsShown"), view.settingsShown},
        {QStringLiteral("settingsEnabled"), view.settingsEnabled},
        {QStringLiteral("progressShown"), view.progressShown},
        {QStringLiteral("recordingsLinkShown"), view.recordingsLinkShown},
        {QStringLiteral("recordingsLinkEnabled"), view.recordingsLinkEnabled},
        {QStringLiteral("actionsEnabled"), view.actionsEnabled},
        {QStringLiteral("stopShown"), view.stopBar.shown},
        {QStringLiteral("stopLabel"), view.stopBar.label},
        {QStringLiteral("stopEnabled"), view.stopBar.enabled},
        {QStringLiteral("stopFilled"), view.stopBar.filled},
        {QStringLiteral("codeShown"), view.codeShown},
        {QStringLiteral("invitationUri"), view.invitationUri},
        {QStringLiteral("videoRowShown"), view.videoRowShown},
        {QStringLiteral("videoSubtitle"), view.videoSubtitle},
        {QStringLiteral("videoValue"), view.videoValue},
        {QStringLiteral("videoEnabled"), view.videoEnabled},
        {QStringLiteral("pairingAction"), view.pairingAction},
        {QStringLiteral("confirmEnabled"), view.confirmEnabled},
        {QStringLiteral("videoPanelShown"), view.videoPanelShown},
        {QStringLiteral("imageShown"), p.imageShown},
        {QStringLiteral("panelText"), p.statusText},
        {QStringLiteral("panelButtonShown"), p.buttonShown},
        {QStringLiteral("panelButtonLabel"), p.buttonLabel},
        {QStringLiteral("panelButtonIcon"), p.buttonIcon},
        {QStringLiteral("panelButtonEnabled"), p.buttonEnabled},
        {QStringLiteral("panelPendingText"), p.pendingText},
        {QStringLiteral("alarmShown"), view.alarmShown},
        {QStringLiteral("batteryText"), view.batteryText},
        {QStringLiteral("liveIcon"), view.liveIcon},
        {QStringLiteral("liveText"), view.liveText},
        {QStringLiteral("liveAudioShown"), view.liveAudioShown},
        {QStringLiteral("dimShown"), view.dimShown},
        {QStringLiteral("thresholdShown"), view.thresholdShown},
        {QStringLiteral("thresholdFrom"), view.thresholdFrom},
        {QStringLiteral("thresholdValue"), view.thresholdValue},
        {QStringLiteral("thresholdSpoken"), view.thresholdSpoken},
        {QStringLiteral("level"), view.level},
        {QStringLiteral("endedErrorText"), view.endedErrorText},
        {QStringLiteral("endedIcon"), view.endedIcon},
        {QStringLiteral("endedText"), view.endedText},
        {QStringLiteral("record"), QVariantMap{
                                       {QStringLiteral("shown"), r.shown},
                                       {QStringLiteral("indicated"), r.indicated},
                                       {QStringLiteral("statusText"), r.statusText},
                                       {QStringLiteral("elapsedText"), r.elapsedText},
                                       {QStringLiteral("progressShown"), r.progressShown},
                                       {QStringLiteral("stopShown"), r.stopShown},
                                       {QStringLiteral("stopEnabled"), r.stopEnabled},
                                       {QStringLiteral("failureText"), r.failureText},
                                       {QStringLiteral("failureActionsShown"), r.failureActionsShown},
                                       {QStringLiteral("keepInterruptedShown"), r.keepInterruptedShown},
                                       {QStringLiteral("actionsEnabled"), r.actionsEnabled},
                                       {QStringLiteral("completedShown"), r.completedShown},
                                       {QStringLiteral("limitText"), r.limitText},
                                       {QStringLiteral("summary"), r.summary},
                                       {QStringLiteral("keepShown"), r.keepShown},
                                       {QStringLiteral("recordSoundShown"), r.recordSoundShown},
                                       {QStringLiteral("recordVideoShown"), r.recordVideoShown},
                                       {QStringLiteral("startEnabled"), r.startEnabled},
                                   }},
    };
}

} // namespace wendloper

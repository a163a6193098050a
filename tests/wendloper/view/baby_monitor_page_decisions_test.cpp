// The baby monitor page's decisions as tables: the main view, the stop bar, the error mapping, the
// pairing, calibration, live and ended lines, the received video panel and the recording block.
#include "view/pages/monitor/baby_monitor_page_decisions.h"

#include "controller/baby_monitor_runtime.h"
#include "l10n/generated/app_localizations.h"

#include "codec/inventory_ids.h"
#include "core/bytes.h"
#include "core/errors.h"

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::BabyMonitorDelivery;
using wendl::BabyMonitorEnd;
using wendl::BabyMonitorRole;
using wendl::BabyMonitorStage;

namespace {

// Loads the English texts on the first call and keeps them in a function-local static, so the
// returned reference stays valid for the rest of the run. The tests pass the same object to the
// decision functions and take many expected words from it, while other rows spell the English
// sentence out and so pin the wording too. No window, node or media takes part: a test fills plain
// inputs, calls a decision function and compares the plain result.
const AppLocalizations &en()
{
    static const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    return *texts;
}

// Inputs of a page that has a runtime, with role and stage given and everything else left at the
// struct's defaults. A test then sets only the fields its case is about, so its expected values
// also rest on those defaults. A page without a runtime is a default-constructed
// BabyMonitorPageInputs instead.
BabyMonitorPageInputs session(BabyMonitorRole role, BabyMonitorStage stage)
{
    BabyMonitorPageInputs in;
    in.runtime = true;
    in.role = role;
    in.stage = stage;
    return in;
}

// Wraps a default-constructed E in an exception_ptr without throwing it here. The mapping
// functions get nothing but the type to go by, and E needs a default constructor; errors that
// carry a message are built in place or with state().
template<typename E>
std::exception_ptr error()
{
    return std::make_exception_ptr(E());
}

// A StateError with a message, used where a failure has no page error of its own and is expected
// to come out as the generic one. The text is read as Latin-1, so it must not hold characters
// beyond that.
std::exception_ptr state(const char *message)
{
    return std::make_exception_ptr(wendl::StateError(QString::fromLatin1(message)));
}

} // namespace

TEST(BabyMonitorPageDecisions, TheFirstMatchingRowChoosesTheMainView)
{
    using V = BabyMonitorMainView;
    // Without a runtime the choice made on the page decides: untouched inputs give the role
    // choice, and the same inputs with listenerChosen set give the entry for the invitation.
    BabyMonitorPageInputs none;
    EXPECT_EQ(decideBabyMonitorMainView(none), V::roleChoice);
    none.listenerChosen = true;
    EXPECT_EQ(decideBabyMonitorMainView(none), V::invitationEntry);

    // With a runtime the stage decides, and awaiting matters for one stage of this table: starting
    // turns from pairing into calibration, while closed stays ended with or without it.
    struct Case {
        BabyMonitorStage stage;
        bool awaiting;
        V expected;
    };
    const Case cases[] = {
        {BabyMonitorStage::waiting, false, V::pairing},   {BabyMonitorStage::ready, false, V::pairing},
        {BabyMonitorStage::starting, false, V::pairing},  {BabyMonitorStage::starting, true, V::calibration},
        {BabyMonitorStage::active, false, V::live},       {BabyMonitorStage::closed, false, V::ended},
        // A closed session ends the calibration too.
        {BabyMonitorStage::closed, true, V::ended},
    };
    for (const Case &c : cases) {
        // On a failure the message prints the stage as a number directly followed by true or
        // false, since an enum class has no stream output of its own.
        BabyMonitorPageInputs in = session(BabyMonitorRole::monitor, c.stage);
        // The role chosen on the page no longer matters once a runtime exists.
        in.listenerChosen = true;
        in.awaitingCalibration = c.awaiting;
        // Present but empty in each row, so that the flag alone separates pairing from
        // calibration. The inputs without a detector follow after the loop.
        in.detector = BabyMonitorDetectorInputs{};
        EXPECT_EQ(decideBabyMonitorMainView(in), c.expected) << int(c.stage) << c.awaiting;
    }
    // No calibration view without a detector to calibrate.
    BabyMonitorPageInputs undetected = session(BabyMonitorRole::monitor, BabyMonitorStage::starting);
    undetected.awaitingCalibration = true;
    EXPECT_EQ(decideBabyMonitorMainView(undetected), V::pairing);
}

TEST(BabyMonitorPageDecisions, TheStopBarFollowsStageAndStopping)
{
    // Two flags can report a stop under way, the controller's and the page's own. Either one is
    // enough to switch the label to the stopping text and to disable the bar. The fill follows the
    // stage instead: waiting stays unfilled while it stops, active and closed stay filled.
    struct Case {
        BabyMonitorStage stage;
        bool controllerStopping;
        bool pageStopping;
        QString label;
        bool enabled;
        bool filled;
    };
    // Before the session starts the bar cancels, from starting on it stops, and a closed session
    // that still holds something offers a retry. The label column is a QString because the words
    // are looked up when the table is built.
    const Case cases[] = {
        {BabyMonitorStage::waiting, false, false, en().cancel(), true, false},
        {BabyMonitorStage::ready, false, false, en().cancel(), true, false},
        {BabyMonitorStage::starting, false, false, en().babyMonitorStop(), true, false},
        {BabyMonitorStage::active, false, false, en().babyMonitorStop(), true, true},
        {BabyMonitorStage::active, true, false, en().babyMonitorStopping(), false, true},
        {BabyMonitorStage::waiting, false, true, en().babyMonitorStopping(), false, false},
        {BabyMonitorStage::closed, false, false, en().retryAction(), true, true},
        {BabyMonitorStage::closed, false, true, en().babyMonitorStopping(), false, true},
    };
    for (const Case &c : cases) {
        BabyMonitorPageInputs in = session(BabyMonitorRole::listener, c.stage);
        in.controllerStopping = c.controllerStopping;
        in.pageStopping = c.pageStopping;
        const BabyMonitorStopBar bar = decideBabyMonitorStopBar(in, en());
        EXPECT_TRUE(bar.shown);
        EXPECT_EQ(bar.label, c.label) << int(c.stage);
        EXPECT_EQ(bar.enabled, c.enabled) << int(c.stage);
        EXPECT_EQ(bar.filled, c.filled) << int(c.stage);
    }
    // No bar before a session or once everything is released.
    EXPECT_FALSE(decideBabyMonitorStopBar(BabyMonitorPageInputs{}, en()).shown);
    BabyMonitorPageInputs released = session(BabyMonitorRole::monitor, BabyMonitorStage::closed);
    // Closed alone keeps its bar, as the last two rows of the table show, so this case needs the
    // released flag on top of the stage.
    released.released = true;
    EXPECT_FALSE(decideBabyMonitorStopBar(released, en()).shown);
}

TEST(BabyMonitorPageDecisions, FailuresMapToThePageErrors)
{
    using E = BabyMonitorPageError;
    // One malformed invitation and one that does not match the contact. Both end in the same page
    // error when the session is prepared, so the user reads one text for either. The same
    // malformed code is merely generic when it turns up at the start, where no code is being
    // entered any more.
    const std::exception_ptr format = std::make_exception_ptr(wendl::FormatError(QStringLiteral("Unsupported monitor invitation")));
    const std::exception_ptr argument = std::make_exception_ptr(
        wendl::ArgumentError(QStringLiteral("Baby monitor requires its matching invitation")));
    EXPECT_EQ(babyMonitorPreparationError(format), E::invalidCode);
    EXPECT_EQ(babyMonitorPreparationError(argument), E::invalidCode);
    // A missing notification permission keeps its own error in all three mappings. A missing
    // microphone does not: it is generic while preparing and while asking to listen, and gets its
    // own error only at the start.
    EXPECT_EQ(babyMonitorPreparationError(error<BabyMonitorNotificationRequired>()), E::notification);
    EXPECT_EQ(babyMonitorPreparationError(state("Baby monitor unavailable")), E::generic);
    EXPECT_EQ(babyMonitorPreparationError(error<BabyMonitorMicrophoneRequired>()), E::generic);

    // The start is the step whose failures name the device that is missing, so microphone, camera
    // and video are told apart here.
    EXPECT_EQ(babyMonitorStartError(error<BabyMonitorNotificationRequired>()), E::notification);
    EXPECT_EQ(babyMonitorStartError(error<BabyMonitorMicrophoneRequired>()), E::microphone);
    EXPECT_EQ(babyMonitorStartError(error<BabyMonitorCameraRequired>()), E::camera);
    EXPECT_EQ(babyMonitorStartError(error<wendl::BabyMonitorVideoUnavailable>()), E::video);
    EXPECT_EQ(babyMonitorStartError(format), E::generic);

    EXPECT_EQ(babyMonitorListenError(error<BabyMonitorNotificationRequired>()), E::notification);
    EXPECT_EQ(babyMonitorListenError(error<BabyMonitorMicrophoneRequired>()), E::generic);

    // The two full sentences pin what the user reads. The microphone error has no sentence of its
    // own and shares the general permission text.
    EXPECT_EQ(babyMonitorPageErrorText(E::invalidCode, en()),
              QStringLiteral("Code not recognized. Scan a fresh code from this contact."));
    EXPECT_EQ(babyMonitorPageErrorText(E::microphone, en()), en().error_permission());
    EXPECT_EQ(babyMonitorPageErrorText(E::generic, en()), QStringLiteral("Something went wrong. Please try again."));
}

TEST(BabyMonitorPageDecisions, NotificationErrorsShareOneSettingsButton)
{
    // Two independent inputs can report the missing permission: the page error and the alarm
    // error. Each fills its own text with the same notice, and one settings flag serves both, so
    // the page does not need two buttons.
    BabyMonitorPageInputs in = session(BabyMonitorRole::monitor, BabyMonitorStage::active);
    in.pageError = BabyMonitorPageError::notification;
    in.alarmError = true;
    const BabyMonitorPageView both = decideBabyMonitorPage(in, en());
    const QString notice = QStringLiteral("Allow notifications so monitoring stays visible. Then try again.");
    EXPECT_EQ(both.pageErrorText, notice);
    EXPECT_EQ(both.alarmErrorText, notice);
    EXPECT_TRUE(both.settingsShown);
    EXPECT_TRUE(both.settingsEnabled);

    // Opening the settings only disables the button. The flag is still set when the next lines
    // take both causes away, and then the button is hidden altogether because neither text is
    // about notifications any more.
    in.openingSettings = true;
    EXPECT_FALSE(decideBabyMonitorPage(in, en()).settingsEnabled);
    in.pageError = BabyMonitorPageError::generic;
    in.alarmError = false;
    EXPECT_FALSE(decideBabyMonitorPage(in, en()).settingsShown);

    // The warning dialog hides the progress bar.
    in.busy = true;
    EXPECT_TRUE(decideBabyMonitorPage(in, en()).progressShown);
    in.warningOpen = true;
    EXPECT_FALSE(decideBabyMonitorPage(in, en()).progressShown);
}

TEST(BabyMonitorPageDecisions, EndedTextsFollowReleaseEndAndFailure)
{
    // A released session takes its text from the way it ended: expired and routeLost say the
    // connection was lost, the other ends in the table say monitoring stopped. A session that is
    // not released yet ignores the end and looks at the two stopping flags; with neither set it
    // shows the generic error.
    struct Case {
        bool released;
        std::optional<BabyMonitorEnd> end;
        bool controllerStopping;
        bool pageStopping;
        std::exception_ptr error;
        QString errorText;
        QString text;
        const char *icon;
    };
    const QString lost = QStringLiteral("Connection lost. Check the other phone now.");
    const QString stopped = QStringLiteral("Monitoring stopped");
    const QString generic = en().error_generic();
    const QString notify = en().babyMonitorNotifications();
    // An empty pair of braces means no exception in the error column and no text in the text
    // column. QString compares null and empty strings as equal, so the empty cells match either.
    // The icon changes with the release: mic before it, stopped after it.
    const Case cases[] = {
        {true, BabyMonitorEnd::expired, false, false, {}, {}, lost, "stopped"},
        {true, BabyMonitorEnd::routeLost, false, false, {}, {}, lost, "stopped"},
        {true, BabyMonitorEnd::remote, false, false, {}, {}, stopped, "stopped"},
        {true, BabyMonitorEnd::local, false, false, {}, {}, stopped, "stopped"},
        {true, BabyMonitorEnd::revoked, false, false, {}, {}, stopped, "stopped"},
        {true, BabyMonitorEnd::unavailable, false, false, error<BabyMonitorNotificationRequired>(), notify, stopped,
         "stopped"},
        {true, BabyMonitorEnd::unavailable, false, false, state("Local sound input did not start"), generic, stopped,
         "stopped"},
        {false, BabyMonitorEnd::local, true, false, {}, {}, en().babyMonitorStopping(), "mic"},
        {false, BabyMonitorEnd::local, false, true, {}, {}, en().babyMonitorStopping(), "mic"},
        // Closed, not released and nothing stops it any more.
        {false, BabyMonitorEnd::local, false, false, {}, {}, generic, "mic"},
    };
    for (const Case &c : cases) {
        BabyMonitorPageInputs in = session(BabyMonitorRole::listener, BabyMonitorStage::closed);
        in.released = c.released;
        in.end = c.end;
        in.controllerStopping = c.controllerStopping;
        in.pageStopping = c.pageStopping;
        in.controllerError = c.error;
        const BabyMonitorPageView view = decideBabyMonitorPage(in, en());
        // The fallback for a missing end serves the failure message only and takes no part in the
        // comparison.
        EXPECT_EQ(view.endedText, c.text) << int(c.end.value_or(BabyMonitorEnd::local)) << c.released;
        EXPECT_EQ(view.endedErrorText, c.errorText);
        EXPECT_EQ(view.endedIcon, QString::fromLatin1(c.icon));
    }
}

TEST(BabyMonitorPageDecisions, LiveCardsOnBothSides)
{
    // The sound card is expected only for live audio without pictures, so the third row loses it
    // through videoNegotiated alone. Dimming belongs to the monitor that sends images, the side
    // whose screen lights the room's camera view rather than showing one.
    struct Case {
        BabyMonitorRole role;
        BabyMonitorDelivery delivery;
        bool sendingImages;
        bool videoNegotiated;
        QString text;
        const char *icon;
        bool liveAudio;
        bool dim;
    };
    // The listener keeps the ear in all its rows. The monitor shows a camera while it sends images
    // and a microphone otherwise, also when only noise alerts leave the device.
    const Case cases[] = {
        {BabyMonitorRole::listener, BabyMonitorDelivery::noiseAlerts, false, false,
         QStringLiteral("Noise alerts only. Audio is not transmitted."), "ear", false, false},
        {BabyMonitorRole::listener, BabyMonitorDelivery::liveAudio, false, false, QStringLiteral("Listening active"),
         "ear", true, false},
        {BabyMonitorRole::listener, BabyMonitorDelivery::liveAudio, false, true, QStringLiteral("Listening active"),
         "ear", false, false},
        {BabyMonitorRole::monitor, BabyMonitorDelivery::liveAudio, true, true,
         QStringLiteral("Camera and microphone on"), "camera", false, true},
        {BabyMonitorRole::monitor, BabyMonitorDelivery::liveAudio, false, false, QStringLiteral("Microphone active"),
         "mic", true, false},
        {BabyMonitorRole::monitor, BabyMonitorDelivery::noiseAlerts, false, false,
         QStringLiteral("Noise alerts only. Audio is not transmitted."), "mic", false, false},
    };
    for (const Case &c : cases) {
        BabyMonitorPageInputs in = session(c.role, BabyMonitorStage::active);
        in.delivery = c.delivery;
        in.sendingImages = c.sendingImages;
        in.videoNegotiated = c.videoNegotiated;
        const BabyMonitorPageView view = decideBabyMonitorPage(in, en());
        EXPECT_EQ(view.liveText, c.text);
        EXPECT_EQ(view.liveIcon, QString::fromLatin1(c.icon));
        EXPECT_EQ(view.liveAudioShown, c.liveAudio) << c.text.toStdString();
        EXPECT_EQ(view.dimShown, c.dim) << c.text.toStdString();
        // Derived from the row instead of listed in it: of these six only the listener with
        // negotiated video has the panel. The monitor's row with negotiated video has none,
        // because the panel shows received pictures.
        EXPECT_EQ(view.videoPanelShown, c.role == BabyMonitorRole::listener && c.videoNegotiated);
    }
}

TEST(BabyMonitorPageDecisions, BatteryAlarmAndThresholdLines)
{
    // Without a battery report the line is empty rather than zero percent, and without an alarm
    // the alarm is hidden, although the session already delivers noise alerts.
    BabyMonitorPageInputs listener = session(BabyMonitorRole::listener, BabyMonitorStage::active);
    listener.delivery = BabyMonitorDelivery::noiseAlerts;
    EXPECT_TRUE(decideBabyMonitorPage(listener, en()).batteryText.isEmpty());
    EXPECT_FALSE(decideBabyMonitorPage(listener, en()).alarmShown);
    listener.remoteBattery = 15;
    listener.noiseAlarm = true;
    EXPECT_EQ(decideBabyMonitorPage(listener, en()).batteryText, QStringLiteral("Battery: 15%"));
    EXPECT_TRUE(decideBabyMonitorPage(listener, en()).alarmShown);
    // Only the locale name changes here while the texts passed in stay English. The digits follow
    // the locale name, so 15 becomes the two Persian digits U+06F1 and U+06F5 inside the English
    // sentence.
    listener.localeName = QStringLiteral("fa");
    EXPECT_EQ(decideBabyMonitorPage(listener, en()).batteryText, en().fieldTestBattery(QStringLiteral("\u06F1\u06F5")));

    BabyMonitorPageInputs monitor = session(BabyMonitorRole::monitor, BabyMonitorStage::active);
    monitor.delivery = BabyMonitorDelivery::noiseAlerts;
    monitor.detector = BabyMonitorDetectorInputs{};
    // Not calibrated yet: no slider.
    EXPECT_FALSE(decideBabyMonitorPage(monitor, en()).thresholdShown);
    // The calibrated floor is the lower end of the slider and the threshold its value. Here the
    // slider starts at 0.1 and stands at 0.42, which is spoken as 42%.
    monitor.detector->floor = 0.1;
    monitor.detector->threshold = 0.42;
    monitor.noiseLevel = 0.3;
    BabyMonitorPageView view = decideBabyMonitorPage(monitor, en());
    EXPECT_TRUE(view.thresholdShown);
    EXPECT_DOUBLE_EQ(view.thresholdFrom, 0.1);
    EXPECT_DOUBLE_EQ(view.thresholdValue, 0.42);
    EXPECT_EQ(view.thresholdSpoken, QStringLiteral("42%"));
    EXPECT_DOUBLE_EQ(view.level, 0.3);
    // A level that has not been measured is drawn as 0, so the meter needs no separate empty
    // state.
    monitor.noiseLevel.reset();
    EXPECT_DOUBLE_EQ(decideBabyMonitorPage(monitor, en()).level, 0);
    // Floor and threshold are still set at this point; a closed detector hides the slider all the
    // same, since moving it could no longer change anything.
    monitor.detector->closed = true;
    EXPECT_FALSE(decideBabyMonitorPage(monitor, en()).thresholdShown);
}

TEST(BabyMonitorPageDecisions, CalibrationNeedsEnoughQuietSamples)
{
    // Confirm needs a detector that is open and measuring, at least 2048 samples, and a peak below
    // full scale. The rows sit on both edges: 2047 samples are refused and 2048 accepted, a peak
    // of 0.99 is accepted and 1.0 refused.
    struct Case {
        bool closed;
        bool calibrating;
        std::int64_t samples;
        double peak;
        bool enabled;
    };
    const Case cases[] = {
        {false, true, 2047, 0.1, false}, {false, true, 2048, 0.1, true},  {false, true, 4096, 0.99, true},
        {false, true, 4096, 1.0, false}, {false, false, 4096, 0.1, false}, {true, true, 4096, 0.1, false},
    };
    for (const Case &c : cases) {
        BabyMonitorPageInputs in = session(BabyMonitorRole::monitor, BabyMonitorStage::starting);
        in.awaitingCalibration = true;
        // Filled by position, so the order of the struct's fields matters on this line. The last
        // two stay empty, as there is no calibration result before the confirmation.
        in.detector = BabyMonitorDetectorInputs{c.closed, c.calibrating, c.samples, c.peak, {}, {}};
        const BabyMonitorPageView view = decideBabyMonitorPage(in, en());
        // The view stays on calibration in every row, even with a closed detector; what the limits
        // change is the button.
        EXPECT_EQ(view.mainView, BabyMonitorMainView::calibration);
        EXPECT_EQ(view.confirmEnabled, c.enabled) << c.samples << " " << c.peak;
    }
}

TEST(BabyMonitorPageDecisions, PairingShowsTheCodeTheVideoSwitchAndTheAction)
{
    // The monitor while it waits for a listener. The code is shown for as long as there is an
    // invitation text, and the action reads waiting because canStart is not set yet.
    BabyMonitorPageInputs monitor = session(BabyMonitorRole::monitor, BabyMonitorStage::waiting);
    monitor.invitationUri = QStringLiteral("wendloper://monitor?v=1&from=a&id=b");
    monitor.videoSupported = true;
    monitor.canChooseVideo = true;
    BabyMonitorPageView view = decideBabyMonitorPage(monitor, en());
    EXPECT_TRUE(view.codeShown);
    EXPECT_EQ(view.invitationUri, monitor.invitationUri);
    EXPECT_EQ(view.pairingAction, QStringLiteral("waiting"));
    // No local connection: the subtitle says why, and the switch cannot be turned on...
    EXPECT_TRUE(view.videoRowShown);
    EXPECT_EQ(view.videoSubtitle, en().babyMonitorVideoLocal());
    EXPECT_FALSE(view.videoEnabled);
    // ...but one that is on can be turned off.
    monitor.videoChosen = true;
    EXPECT_TRUE(decideBabyMonitorPage(monitor, en()).videoEnabled);
    // Work on the page blocks the switch in both directions, even the switching off that was just
    // allowed.
    monitor.busy = true;
    EXPECT_FALSE(decideBabyMonitorPage(monitor, en()).videoEnabled);
    monitor.busy = false;
    monitor.canSendVideo = true;
    monitor.videoChosen = false;
    // The state after a listener has joined: the invitation is gone and takes the code with it,
    // canStart turns the action into start, and with canSendVideo the switch can be turned on
    // without an explaining subtitle.
    monitor.invitationUri.clear();
    monitor.canStart = true;
    view = decideBabyMonitorPage(monitor, en());
    EXPECT_TRUE(view.videoEnabled);
    EXPECT_TRUE(view.videoSubtitle.isEmpty());
    EXPECT_FALSE(view.codeShown);
    EXPECT_EQ(view.pairingAction, QStringLiteral("start"));

    // The listener has neither the video row, though video is supported, nor a start of its own:
    // canStart leaves its action at waiting, and only canRequestListening turns it into listen.
    BabyMonitorPageInputs listener = session(BabyMonitorRole::listener, BabyMonitorStage::ready);
    listener.videoSupported = true;
    listener.canStart = true;
    EXPECT_FALSE(decideBabyMonitorPage(listener, en()).videoRowShown);
    EXPECT_EQ(decideBabyMonitorPage(listener, en()).pairingAction, QStringLiteral("waiting"));
    listener.canRequestListening = true;
    EXPECT_EQ(decideBabyMonitorPage(listener, en()).pairingAction, QStringLiteral("listen"));
}

TEST(BabyMonitorPageDecisions, TheVideoPanelWaitsShowsAndPauses)
{
    const QString waiting = QStringLiteral("Waiting for images…");
    const QString paused = QStringLiteral("Video is unavailable. Audio continues.");
    const QString unconfirmed =
        QStringLiteral("The other device has not confirmed that video stopped. Retry or stop monitoring.");

    // These inputs are changed step by step, so each step builds on what the ones before it left
    // set. Side cases work on copies and first undo the leftovers that would give the same result.
    BabyMonitorVideoInputs v;
    v.foreground = true;
    // No negotiation yet: only the button to ask.
    BabyMonitorVideoPanel panel = decideBabyMonitorVideoPanel(v, true, en());
    EXPECT_TRUE(panel.statusText.isEmpty());
    EXPECT_EQ(panel.buttonLabel, en().babyMonitorShowVideo());

    // Asked, no reply yet.
    v.negotiation = true;
    v.wanted = true;
    v.pending = true;
    panel = decideBabyMonitorVideoPanel(v, true, en());
    // The button already offers to hide the video while the reply is pending, because its label
    // follows the listener's wish and not the monitor's answer. The missing reply gets its own
    // line beside the status.
    EXPECT_FALSE(panel.imageShown);
    EXPECT_EQ(panel.statusText, waiting);
    EXPECT_EQ(panel.buttonLabel, en().babyMonitorHideVideo());
    EXPECT_EQ(panel.pendingText, QStringLiteral("Waiting for the other person…"));
    EXPECT_TRUE(babyMonitorImagesWanted(v, true));

    // Confirmed and a fresh frame drawn.
    v.pending = false;
    v.confirmed = true;
    v.hasImage = true;
    v.videoFresh = true;
    panel = decideBabyMonitorVideoPanel(v, true, en());
    EXPECT_TRUE(panel.imageShown);
    EXPECT_TRUE(panel.statusText.isEmpty());
    EXPECT_TRUE(panel.pendingText.isEmpty());

    // Nothing new for 30 s.
    v.videoFresh = false;
    v.videoStale = true;
    panel = decideBabyMonitorVideoPanel(v, true, en());
    // The last picture is still there, as hasImage was not cleared; it is withheld because an old
    // picture would look like a current one.
    EXPECT_FALSE(panel.imageShown);
    EXPECT_EQ(panel.statusText, paused);

    // A failed display pauses the image, whatever the frames.
    BabyMonitorVideoInputs failed = v;
    // The copy is still stale, which alone would give the paused text. Clearing that and setting a
    // fresh frame leaves the failed display as the only cause.
    failed.videoStale = false;
    failed.videoFresh = true;
    failed.videoFailed = true;
    EXPECT_EQ(decideBabyMonitorVideoPanel(failed, true, en()).statusText, paused);

    // The monitor refused to send.
    BabyMonitorVideoInputs refused = v;
    // The same leftover is cleared here. The false that follows is a refusal by the monitor, which
    // differs from an unset value, where no answer has come yet.
    refused.videoStale = false;
    refused.confirmed = false;
    EXPECT_EQ(decideBabyMonitorVideoPanel(refused, true, en()).statusText, paused);
    EXPECT_FALSE(babyMonitorImagesWanted(refused, true));

    // Hidden by the user but the monitor still confirms sending: Retry repeats the stop.
    BabyMonitorVideoInputs stopUnconfirmed = v;
    // The confirmation stays true from the earlier step while the wish is withdrawn: the two sides
    // disagree, and the panel has to say so instead of claiming that the pictures stopped.
    stopUnconfirmed.videoStale = false;
    stopUnconfirmed.wanted = false;
    stopUnconfirmed.suspensionUnconfirmed = true;
    panel = decideBabyMonitorVideoPanel(stopUnconfirmed, true, en());
    EXPECT_EQ(panel.statusText, unconfirmed);
    EXPECT_EQ(panel.buttonLabel, en().retryAction());

    // An ended video takes the button away.
    v.videoEnded = true;
    panel = decideBabyMonitorVideoPanel(v, true, en());
    EXPECT_FALSE(panel.buttonShown);
    EXPECT_EQ(panel.statusText, paused);

    // Out of the foreground no images are wanted, so none is shown.
    BabyMonitorVideoInputs background = v;
    // Undoes the end and the staleness set above, so that the background is the only reason left
    // for hiding the image. The button stays usable there; only a toggle already in progress
    // disables it.
    background.videoEnded = false;
    background.videoStale = false;
    background.videoFresh = true;
    background.foreground = false;
    EXPECT_FALSE(decideBabyMonitorVideoPanel(background, true, en()).imageShown);
    EXPECT_TRUE(decideBabyMonitorVideoPanel(background, true, en()).buttonEnabled);
    background.videoToggling = true;
    EXPECT_FALSE(decideBabyMonitorVideoPanel(background, true, en()).buttonEnabled);
}

// The recordings link: with a store, before any session, live or after it; never while pairing,
// nor without a store; disabled while the page works.
TEST(BabyMonitorPageDecisions, TheRecordingsLinkSkipsPairing)
{
    // A closed session shows the link only once it is released, which is what separates closing
    // from released. A hidden link is expected to be disabled as well.
    struct Case {
        const char *name;
        bool runtime;
        BabyMonitorStage stage;
        bool released;
        bool store;
        bool busy;
        bool shown;
        bool enabled;
    };
    const Case cases[] = {
        {"no session", false, BabyMonitorStage::waiting, false, true, false, true, true},
        {"no store", false, BabyMonitorStage::waiting, false, false, false, false, false},
        {"waiting", true, BabyMonitorStage::waiting, false, true, false, false, false},
        {"ready", true, BabyMonitorStage::ready, false, true, false, false, false},
        {"starting", true, BabyMonitorStage::starting, false, true, false, false, false},
        {"live", true, BabyMonitorStage::active, false, true, false, true, true},
        {"live while busy", true, BabyMonitorStage::active, false, true, true, true, false},
        {"closing", true, BabyMonitorStage::closed, false, true, false, false, false},
        {"released", true, BabyMonitorStage::closed, true, true, false, true, true},
    };
    for (const Case &c : cases) {
        // The stage column means nothing in the rows without a runtime, because those use the
        // default inputs.
        BabyMonitorPageInputs in = c.runtime ? session(BabyMonitorRole::listener, c.stage) : BabyMonitorPageInputs{};
        in.released = c.released;
        in.recordStore = c.store;
        in.busy = c.busy;
        const BabyMonitorPageView view = decideBabyMonitorPage(in, en());
        EXPECT_EQ(view.recordingsLinkShown, c.shown) << c.name;
        EXPECT_EQ(view.recordingsLinkEnabled, c.enabled) << c.name;
    }
}

namespace {

// A closed recording of three seconds in the given state: ready for one still to be decided on,
// retained for one that was kept. The id encodes as many bytes as an inventory id has, and the
// digest is 64 characters long like a SHA-256 in hex, so the fields have the shape of real ones.
MonitorRecording finishedRecording(MonitorRecordingState state)
{
    MonitorRecordingFields fields;
    fields.id = wendl::base64UrlEncode(QByteArray(wendl::InventoryIds::idBytes, '\x05'));
    fields.account = QStringLiteral("account");
    fields.peer = QStringLiteral("peer");
    fields.createdAt = MonitorRecordingTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 28).time_since_epoch());
    fields.reservedBytes = 1'000'000;
    fields.state = state;
    fields.closedBytes = 48'000;
    fields.bytes = 48'000;
    fields.durationMs = 3'000;
    fields.sha256 = QString(64, u'a');
    return MonitorRecording(fields);
}

// An active listener with the given recording inputs, the side on which the recording block has
// something to control.
BabyMonitorPageInputs recorder(BabyMonitorRecordInputs record)
{
    BabyMonitorPageInputs in = session(BabyMonitorRole::listener, BabyMonitorStage::active);
    in.recording = std::move(record);
    return in;
}

} // namespace

TEST(BabyMonitorPageDecisions, TheRecordingBlockFollowsTheCaptureAndThePagesOwnSteps)
{
    using S = wendl::BabyMonitorCaptureState;
    const QString preparing = QStringLiteral("Preparing to record…");
    const QString recording = QStringLiteral("Recording in progress");
    const QString checking = QStringLiteral("Checking the recording…");
    const QString stopping = QStringLiteral("Stopping…");
    // Rows combine the page's own steps with the state of the capture. The page speaks first:
    // pageStarting reads as preparing while the capture is still idle, and pageFinishing reads as
    // stopping while it is still active. The elapsed column says whether there is an elapsed text
    // at all, which the active rows have.
    struct Case {
        const char *name;
        BabyMonitorRecordInputs in;
        QString status;
        bool elapsed;
        bool progress;
        bool stop;
        bool stopEnabled;
    };
    // While the page finishes, the stop button stays in place but is disabled, whereas a capture
    // that is stopping by itself leaves it enabled. Designated initializers have to follow the
    // order in which the struct declares its fields.
    const Case cases[] = {
        {"idle", {.state = S::idle}, {}, false, false, false, false},
        {"page starting", {.pageStarting = true, .state = S::idle}, preparing, false, true, true, true},
        {"capture starting", {.state = S::starting}, preparing, false, true, true, true},
        {"active", {.state = S::active, .elapsed = std::chrono::seconds(65)}, recording, true, false, true, true},
        {"page finishing", {.pageFinishing = true, .state = S::active}, stopping, true, true, true, false},
        {"capture stopping", {.state = S::stopping}, stopping, false, true, true, true},
        // Checked after the capture closed: no stop button.
        {"verifying a stop", {.pageFinishing = true, .state = S::closed, .stopping = true}, checking, false, true, false,
         false},
        {"verifying a keep", {.state = S::closed, .keeping = true}, checking, false, true, false, true},
        {"closed", {.state = S::closed}, {}, false, false, false, false},
    };
    for (const Case &c : cases) {
        const BabyMonitorRecordBlock block = decideBabyMonitorRecordBlock(recorder(c.in), en());
        EXPECT_TRUE(block.shown) << c.name;
        EXPECT_EQ(block.statusText, c.status) << c.name;
        EXPECT_EQ(!block.elapsedText.isEmpty(), c.elapsed) << c.name;
        EXPECT_EQ(block.progressShown, c.progress) << c.name;
        EXPECT_EQ(block.stopShown, c.stop) << c.name;
        // A hidden button may be reported either way, so its enabled flag is compared only where
        // the button shows; the value in the other rows is never looked at.
        if (c.stop)
            EXPECT_EQ(block.stopEnabled, c.stopEnabled) << c.name;
    }
    // Elapsed time is cut to whole seconds, not rounded: 65.9 seconds read 1:05, where rounding
    // would give 1:06.
    const BabyMonitorRecordBlock active =
        decideBabyMonitorRecordBlock(recorder({.state = S::active, .elapsed = std::chrono::milliseconds(65'900)}), en());
    EXPECT_EQ(active.elapsedText, QStringLiteral("1:05"));
}

TEST(BabyMonitorPageDecisions, FailuresOfferKeepOnlyWhenTheInterruptedRecordingCanBeKept)
{
    // A failure needs an attempt together with its error, or the page's own failed flag. The
    // actions need the attempt too, because they work on it, and they disappear while the session
    // keeps the recording or stops again. The text stays through that, so the user still sees what
    // the work is about.
    struct Case {
        const char *name;
        BabyMonitorRecordInputs in;
        QString text;
        bool actions;
        bool keep;
    };
    const QString interrupted = QStringLiteral("Interrupted recording");
    const QString unavailable = QStringLiteral("Recording unavailable. Try again or delete it.");
    const Case cases[] = {
        {"no failure", {.attempt = true}, {}, false, false},
        {"an error without an attempt", {.lastError = true}, {}, false, false},
        {"keepable", {.attempt = true, .lastError = true, .canKeepInterrupted = true}, interrupted, true, true},
        {"not keepable", {.attempt = true, .lastError = true}, unavailable, true, false},
        {"the page's failure, no attempt left", {.failed = true}, unavailable, false, false},
        {"while the session keeps it",
         {.keeping = true, .attempt = true, .lastError = true, .canKeepInterrupted = true}, interrupted, false, false},
        {"while it stops again", {.stopping = true, .attempt = true, .lastError = true}, unavailable, false, false},
    };
    for (const Case &c : cases) {
        const BabyMonitorRecordBlock block = decideBabyMonitorRecordBlock(recorder(c.in), en());
        EXPECT_EQ(block.failureText, c.text) << c.name;
        EXPECT_EQ(block.failureActionsShown, c.actions) << c.name;
        EXPECT_EQ(block.keepInterruptedShown, c.keep) << c.name;
    }
    // The keepable failure again, now while the page works on it: the enabled flag has to go off
    // so that a second press cannot start another step.
    BabyMonitorRecordInputs working{.working = true, .attempt = true, .lastError = true, .canKeepInterrupted = true};
    EXPECT_FALSE(decideBabyMonitorRecordBlock(recorder(working), en()).actionsEnabled);
}

TEST(BabyMonitorPageDecisions, ACompletedRecordingHidesTheStartsUntilItIsKept)
{
    // Both starts are allowed by the session here and in the two copies below, so what hides them
    // later is the finished recording alone.
    const BabyMonitorRecordInputs startable{.canStart = true, .canStartVideo = true};
    BabyMonitorRecordBlock block = decideBabyMonitorRecordBlock(recorder(startable), en());
    EXPECT_TRUE(block.recordSoundShown && block.recordVideoShown && block.startEnabled);
    EXPECT_FALSE(block.completedShown);

    BabyMonitorRecordInputs ready = startable;
    // A recording that is ready but not kept asks for a decision first. Both starts disappear
    // although canStart and canStartVideo are still true.
    ready.completed = finishedRecording(MonitorRecordingState::ready);
    block = decideBabyMonitorRecordBlock(recorder(ready), en());
    EXPECT_TRUE(block.completedShown);
    EXPECT_TRUE(block.keepShown);
    EXPECT_FALSE(block.recordSoundShown || block.recordVideoShown);
    EXPECT_EQ(block.limitText, QString());
    // The recordings list heads its cards with a device name; on the page the other device is
    // already named, so the card here goes without.
    EXPECT_FALSE(block.summary.value(QStringLiteral("nameHeading")).toBool()) << "no name on the page's card";

    ready.limited = true;
    EXPECT_EQ(decideBabyMonitorRecordBlock(recorder(ready), en()).limitText,
              QStringLiteral("Recording limit reached. Listening and alerts continue."));

    BabyMonitorRecordInputs kept = startable;
    // Once kept, the recording still shows its card, but nothing is left to decide: Keep goes and
    // both starts return.
    kept.completed = finishedRecording(MonitorRecordingState::retained);
    block = decideBabyMonitorRecordBlock(recorder(kept), en());
    EXPECT_TRUE(block.completedShown);
    EXPECT_FALSE(block.keepShown);
    EXPECT_TRUE(block.recordSoundShown && block.recordVideoShown);

    // Only sound where pictures cannot be recorded; nothing pressable while the notice is open.
    BabyMonitorRecordInputs sound{.consentOpen = true, .canStart = true};
    block = decideBabyMonitorRecordBlock(recorder(sound), en());
    EXPECT_TRUE(block.recordSoundShown);
    EXPECT_FALSE(block.recordVideoShown);
    EXPECT_FALSE(block.startEnabled);
}

TEST(BabyMonitorPageDecisions, TheMonitorOnlyShowsThatItIsRecorded)
{
    // The monitor gets the block without any control in it. It starts without a mark and shows one
    // as soon as recordingIndicated is set, whatever the listener's own recording inputs say.
    BabyMonitorPageInputs monitor = session(BabyMonitorRole::monitor, BabyMonitorStage::active);
    BabyMonitorRecordBlock block = decideBabyMonitorRecordBlock(monitor, en());
    EXPECT_TRUE(block.shown);
    EXPECT_FALSE(block.indicated);
    monitor.recordingIndicated = true;
    block = decideBabyMonitorRecordBlock(monitor, en());
    EXPECT_TRUE(block.indicated);
    EXPECT_FALSE(block.recordSoundShown || block.recordVideoShown || block.stopShown || block.completedShown);
    EXPECT_FALSE(decideBabyMonitorRecordBlock(BabyMonitorPageInputs{}, en()).shown) << "no runtime";
}

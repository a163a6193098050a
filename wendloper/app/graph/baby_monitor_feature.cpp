/*
 * Builds one baby monitor session for a contact, as the monitor or the listener, and registers its
 * runtime in the service graph. The installation first probes video and recording support, checks
 * the access conditions again after those suspensions, reserves the local media indicator and then
 * builds control, media, controller and the optional video and recording parts without suspending.
 * The parts reach each other through one shared Wiring of mostly weak pointers, so callbacks can
 * be created before the objects they call and find null once those are gone. A failure after the
 * reservation releases the indicator before it is rethrown.
 */
#include "app/graph/baby_monitor_feature.h"

#include "app/graph/baby_monitor_availability.h"
#include "app/graph/monitor_recording_feature.h"
#include "app/notifications/notification_controller.h"
#include "controller/baby_monitor_runtime.h"
#include "platform/local_media_indicators.h"
#include "platform/media/media_engine.h"
#include "service/account/contact_access_service.h"
#include "service/account/login_controller.h"
#include "service/attachments/audio_recording_service.h"
#include "service/core/app_services.h"
#include "service/messaging/message_repository.h"
#include "service/monitor/leased_local_monitor_input.h"
#include "service/monitor/local_monitor_recording.h"
#include "service/monitor/monitor_recording_session.h"
#include "service/monitor/monitor_recording_store.h"
#include "transport/hub/transport_service.h"

#include "core/errors.h"

namespace wendloper {

namespace {

using wendl::BabyMonitorRole;

// Whitespace alone counts as blank. A blank camera text turns video off and a blank recording
// label turns recording off, since neither could then be shown to the user.
bool blank(const QString &text)
{
    return text.trimmed().isEmpty();
}

// What the callbacks reach once it exists; filled as the installation builds it.
struct Wiring {
    // Weak because the runtime owns callbacks that hold the Wiring strongly; a shared pointer here
    // would close a cycle and keep the session alive. The same holds for the other weak members.
    // Each is null until its part is built, so callbacks must lock and test it.
    std::weak_ptr<BabyMonitorRuntime> runtime;
    std::weak_ptr<BabyMonitorController> controller;
    std::weak_ptr<wendl::BabyMonitorControl> control;
    std::weak_ptr<LeasedLocalMonitorInput> input;
    std::weak_ptr<platform::LocalAudioPeer> listenerPeer;
    std::weak_ptr<MonitorRecordingSession> recordingSession;
    // The one strong member: callbacks use it without a null test, which holds because
    // installation stops when the reservation gives null.
    std::shared_ptr<LocalMediaIndicator> indicator;
};

// Whether this device can record: on the listener a recorder made only to ask the plug-in and
// the store; on the monitor the indicators that show the recording mark.
struct RecordingProbe {
    // On the listener this needs both an initialized recorder and an initialized store.
    bool recording = false;
    // Implies recording in each result: a device that can record video but has no usable store
    // reports false for both.
    bool video = false;
};

// The monitor records nothing itself, so its answer comes from the indicators alone and needs
// neither channels nor store. The listener creates a recorder, asks it and closes it again before
// the store is consulted.
QCoro::Task<RecordingProbe> probeRecording(bool monitor, bool videoSupported, LocalMediaIndicators &indicators,
                                           platform::PlatformChannels *channels,
                                           std::shared_ptr<MonitorRecordingStore> store,
                                           std::function<bool()> permitted)
{
    RecordingProbe probe;
    if (monitor) {
        probe.recording = indicators.initialized() && !indicators.disposed();
        probe.video = videoSupported && probe.recording;
        co_return probe;
    }
    // Without plug-in channels the listener reports no recording rather than an error.
    if (!channels)
        co_return probe;
    // The show callback fails on purpose, so this recorder cannot get as far as showing a
    // recording mark; it serves only to ask what the plug-in supports.
    const std::shared_ptr<SelectedLocalMonitorRecording> recorder = createLocalMonitorRecording(
        *channels, {.current = permitted,
                    .show = [](std::function<bool()>) {
                        return wendl::Future<void>::failed(std::make_exception_ptr(
                            wendl::StateError(QStringLiteral("Recording capability probe only"))));
                    },
                    .hide = [] { return wendl::Future<void>::ready(); }});
    // The error is kept and rethrown later because co_await is not permitted inside a catch block,
    // and the recorder has to be closed on the failing path too.
    std::exception_ptr failure;
    bool initialized = false;
    try {
        initialized = co_await wendl::toTask(recorder->initialize());
        // Video support is read while the recorder is still open; the store's part of the answer
        // is added after closing.
        probe.video = videoSupported && initialized && recorder->supportsVideoRecording();
    } catch (...) {
        failure = std::current_exception();
    }
    // An error from closing is dropped, so it neither hides an earlier initialization error nor
    // spoils a successful probe.
    try {
        co_await wendl::toTask(recorder->closeRecording());
    } catch (...) {
    }
    if (failure)
        std::rethrow_exception(failure);
    // The short circuit leaves the store untouched when the recorder did not initialize, and a
    // null store gives false.
    probe.recording = initialized && store && co_await store->initialize();
    probe.video = probe.video && probe.recording;
    co_return probe;
}

// Asks for the sending or the receiving codecs, depending on the role. An error from the engine
// counts as no video, so the session can still run with audio.
QCoro::Task<bool> probeVideo(platform::MediaEngine &engine, bool sending)
{
    try {
        const std::vector<platform::MediaCodec> codecs =
            co_await platform::WebRtcLocalAudioSdk(engine).videoCapabilities(sending);
        for (const platform::MediaCodec &codec : codecs) {
            // Both parts must match, the name without regard to case: "video/VP8" at 90000 is
            // accepted, while another codec at 90000 is passed over.
            if (codec.mimeType.toLower() == QLatin1String("video/vp8") && codec.clockRate == 90000)
                co_return true;
        }
    } catch (...) {
    }
    co_return false;
}

} // namespace

// The checks run in a fixed order: the old runtime goes first, then access, invitation and port
// are settled, then the indicator is reserved and the parts are built. Conditions are read again
// after suspensions because login, consent or foreground may change while a probe is awaited.
QCoro::Task<std::shared_ptr<BabyMonitorRuntime>>
installBabyMonitorFeature(AppServices &services, BabyMonitorIndicatorCopy copy,
                          std::function<QCoro::Task<>()> closeVideoOutput, std::function<bool()> foreground,
                          std::optional<wendl::BabyMonitorQr> invitationCode, BabyMonitorTrackSink receivedTrack,
                          QString peerId, BabyMonitorRole role, platform::MediaEngine &engine, wendl::TimeSource &time,
                          std::shared_ptr<platform::PlatformChannels> mediaChannels)
{
    const bool monitor = role == BabyMonitorRole::monitor;
    // Channels given by the caller win over the registered ones. If neither exists the pointer
    // stays null, which turns off recording on the listener and leaves the rest of the session
    // working.
    if (!mediaChannels && services.contains<MonitorRecordingChannels>())
        mediaChannels = services.read<MonitorRecordingChannels>().channels();
    // The previous session is removed and awaited before anything is checked, since the
    // installation below refuses to start while the indicators have a current owner.
    if (services.contains<BabyMonitorRuntime>())
        co_await services.remove<BabyMonitorRuntime>();

    TransportService *transport = &services.read<TransportService>();
    LoginController *login = &services.read<LoginController>();
    LocalMediaIndicators *indicators = &services.read<LocalMediaIndicators>();
    // Optional: with no access service, the permission check below skips the restriction test.
    ContactAccessService *access = services.contains<ContactAccessService>() ? &services.read<ContactAccessService>()
                                                                             : nullptr;
    // The device id is fixed here, so permission ends for this session when another account signs
    // in, even if that account could monitor the same contact.
    const QString account = login->deviceId();
    // Evaluated afresh at each call and copied into callbacks that outlive this function. It holds
    // raw pointers, so the login, access and transport services must outlive the session.
    const std::function<bool()> permitted = [login, account, access, transport, peerId] {
        return !login->closed() && login->deviceId() == account && login->communicationAllowed()
               && !(access && access->selectedRestriction()) && !transport->closed()
               && transport->hasVerifiedIdentity(peerId) && transport->hasConversationConsent(peerId);
    };
    // Elapsed time of the given clock; control, handshake, video, input and invitation share it,
    // so their times can be compared.
    const std::function<wendl::Micros()> now = [clock = &time] { return clock->elapsed(); };
    const auto indicatorsFree = [indicators] {
        return indicators->supported() && indicators->initialized() && !indicators->disposed()
               && !indicators->current();
    };
    // Fails before any probe when the session could not start anyway.
    if (!foreground() || !permitted() || !indicatorsFree())
        throw wendl::StateError(QStringLiteral("Baby monitor unavailable"));

    // A blank camera text skips the probe. The role chooses the direction: the monitor needs a
    // codec for sending, the listener one for receiving.
    const bool videoSupported = !blank(copy.cameraActive) && co_await probeVideo(engine, monitor);

    // May be null. The session can then be installed, but preparing access or presenting the
    // indicator throws BabyMonitorNotificationRequired, and alarms report false.
    NotificationController *notifications =
        services.contains<NotificationController>() ? &services.read<NotificationController>() : nullptr;
    std::shared_ptr<BatterySource> battery =
        services.contains<BatterySource>() ? services.readShared<BatterySource>() : nullptr;
    // The listener captures no sound, so it leaves this null; only monitor branches may use it.
    AudioRecordingService *microphone = monitor ? &services.read<AudioRecordingService>() : nullptr;

    // True in the two mismatched cases: a monitor that was handed a code, though it makes its own,
    // and a listener that came without one. A monitor without a code compares true with false and
    // passes.
    if (monitor == invitationCode.has_value())
        throw wendl::ArgumentError(QStringLiteral("Baby monitor requires its matching invitation"));
    // Stays null on the listener, which takes the session id from the scanned code instead.
    std::shared_ptr<wendl::BabyMonitorInvitation> invitation;
    QString session;
    if (monitor) {
        // The discovery id: the one the listener can resolve back to this contact.
        invitation = std::make_shared<wendl::BabyMonitorInvitation>(
            transport->publicDiscoveryId(),
            [peerId, permitted](const QString &joining) { return joining == peerId && permitted(); }, permitted, now);
        // Both devices use this id: the monitor reads it from its own code and the listener from
        // the code it was given, so port, control and alarms refer to one session.
        session = invitation->qr().id();
    } else {
        // The code names its sender by discovery id. It must resolve to the chosen contact, so a
        // code from another known contact is refused like an unresolvable one.
        const std::optional<wendl::PeerProfile> from = transport->resolveDiscovery(invitationCode->from());
        if (!from || from->id != peerId)
            throw wendl::ArgumentError(QStringLiteral("Baby monitor requires its matching invitation"));
        session = invitationCode->id();
    }

    const BabyMonitorPort port = transport->babyMonitorPort(peerId, session);
    if (!port.allowed())
        throw wendl::StateError(QStringLiteral("Verified monitor contact unavailable"));
    // Null when not registered, in which case the listener probe reports no recording.
    const std::shared_ptr<MonitorRecordingStore> store =
        services.contains<MonitorRecordingStore>() ? services.readShared<MonitorRecordingStore>() : nullptr;
    // Null without a message repository; the recording session receives the pointer as it is.
    MessageHistoryGuards *historyGuards =
        services.contains<MessageRepository>() ? &services.read<MessageRepository>().historyGuards() : nullptr;
    RecordingProbe recordingProbe;
    if (!blank(copy.recordingLabel)) {
        // Checked again because the video probe may have suspended; a session that is no longer
        // permitted should not open a recorder.
        if (!foreground() || !permitted())
            throw wendl::StateError(QStringLiteral("Baby monitor preparation retired"));
        recordingProbe = co_await probeRecording(monitor, videoSupported, *indicators, mediaChannels.get(), store,
                                                 permitted);
    }

    // Last check before the reservation, with no suspension between the two, so what it finds
    // still holds when the indicator is taken.
    if (!foreground() || !permitted() || !port.allowed())
        throw wendl::StateError(QStringLiteral("Baby monitor preparation retired"));

    const auto wiring = std::make_shared<Wiring>();
    // Reserving claims the indicator for this account and session. Its callback lets the indicator
    // stop the runtime; before the runtime exists, or after it is gone, the callback does nothing.
    wiring->indicator = indicators->reserve(
        account, monitor,
        // Weak: the indicator is part of the wiring.
        [weak = std::weak_ptr<Wiring>(wiring)]() -> QCoro::Task<> {
            const std::shared_ptr<Wiring> wiring = weak.lock();
            if (const std::shared_ptr<BabyMonitorRuntime> runtime = wiring ? wiring->runtime.lock() : nullptr)
                co_await wendl::toTask(runtime->stop(true));
        },
        session);
    // Another owner may have taken the indicator during the probes, after indicatorsFree was
    // tested. Nothing is reserved here, so this can throw without releasing.
    if (!wiring->indicator)
        throw wendl::StateError(QStringLiteral("Another local media owner"));

    // Holds an error until after the catch block, where the release can be awaited.
    std::exception_ptr failure;
    std::shared_ptr<BabyMonitorRuntime> runtime;
    try {
        // A plain lambda called at once, not a coroutine, so no other code on this thread can run
        // between the parts. It may capture by reference, but the callbacks made inside copy what
        // they need because they outlive this call.
        runtime = [&] {
            // Both roles show their indicator through this step, the monitor from its input and
            // the listener from its controller. A missing notification permission throws instead
            // of starting media without a visible mark.
            const std::function<QCoro::Task<>(BabyMonitorCheck)> present =
                [wiring, notifications, monitor, copy, foreground, permitted](BabyMonitorCheck valid) -> QCoro::Task<> {
                if (!notifications || !co_await notifications->prepareBabyMonitorNotifications())
                    throw BabyMonitorNotificationRequired();
                // The listener is the one that raises alerts, so it needs the second preparation
                // too.
                if (!monitor && !co_await notifications->prepareBabyMonitorAlerts())
                    throw BabyMonitorNotificationRequired();
                // The awaits above may have taken long, for instance over a permission dialog, so
                // the request can be outdated or the app in the background by now.
                if (!valid() || !foreground())
                    throw wendl::StateError(QStringLiteral("Visible monitor notification retired"));
                const std::shared_ptr<BabyMonitorRuntime> runtime = wiring->runtime.lock();
                const std::shared_ptr<wendl::BabyMonitorControl> control = wiring->control.lock();
                if (!runtime || !control)
                    throw wendl::StateError(QStringLiteral("Visible monitor notification retired"));
                const bool camera = monitor && runtime->videoChosen();
                // A chosen camera is never silently reduced to audio: it needs both the ability to
                // send video and live audio delivery, otherwise presenting fails.
                if (camera
                    && (!runtime->canSendVideo() || control->delivery() != wendl::BabyMonitorDelivery::liveAudio))
                    throw BabyMonitorVideoUnavailable();
                LocalMediaPresentation shown;
                shown.title = copy.title;
                // The camera text wins over the microphone text on the monitor; the listener gets
                // the listening text.
                shown.body = camera ? copy.cameraActive : monitor ? copy.microphoneActive : copy.listeningActive;
                shown.stop = copy.stopLabel;
                shown.stopping = copy.stoppingLabel;
                shown.camera = camera;
                shown.normalMode = permitted();
                shown.rtl = copy.rtl;
                co_await wiring->indicator->present(shown, valid);
            };
            const std::function<QCoro::Task<>()> releaseIndicator = [wiring]() -> QCoro::Task<> {
                co_await wendl::toTask(wiring->indicator->releaseAfterMediaStopped());
            };

            // Bits are added to a base that depends on the role. A monitor with video and both
            // kinds of recording reports 6 + 16 + 8 + 32 = 62, a listener with the same support 1
            // + 16 + 8 + 32 = 57, and a listener with audio alone 1.
            std::int64_t capabilities = monitor ? 2 | 4 : 1;
            if (videoSupported)
                capabilities |= 16;
            if (recordingProbe.recording)
                capabilities |= 8;
            if (recordingProbe.video)
                capabilities |= 32;
            // Comes first because handshake and video take it as a raw pointer and must not
            // outlive it; the controller options share its ownership. The battery callback gives
            // no value until the runtime exists and knows a percentage.
            auto control = std::make_shared<wendl::BabyMonitorControl>(wendl::BabyMonitorControlOptions{
                .allowed = port.allowed,
                .battery = [wiring]() -> std::optional<std::int64_t> {
                    const std::shared_ptr<BabyMonitorRuntime> runtime = wiring->runtime.lock();
                    if (!runtime || !runtime->battery().percent)
                        return std::nullopt;
                    return *runtime->battery().percent;
                },
                .capabilities = capabilities,
                .foreground = foreground,
                .localRoute = port.localRoute,
                .now = now,
                .peer = peerId,
                .role = role,
                .send = [send = port.send](wendl::BabyMonitorSignal signal, std::function<bool()> check) {
                    return send(std::move(signal), std::move(check));
                },
                .session = session});
            wiring->control = control;

            const QString recordingLabel = copy.recordingLabel;
            // Used by the monitor through the handshake and by the listener through its recording
            // session, so both show the same label. The token ties a later hide to the recording
            // that was shown.
            const auto displayRecording = [wiring, recordingLabel](const QString &token, MonitorRecordingKind kind,
                                                                   std::function<bool()> valid) {
                return wendl::share(wiring->indicator->showRecording(recordingLabel, std::move(valid), kind, token));
            };
            const auto hideRecording = [wiring](const QString &token) {
                return wendl::share(wiring->indicator->hideRecording(token));
            };
            // Null without recording support; the listener's recording session is created under
            // the same condition.
            std::shared_ptr<wendl::BabyMonitorRecordingHandshake> handshake;
            if (recordingProbe.recording) {
                wendl::BabyMonitorRecordingHandshakeOptions handshakeOptions{
                    .changed = [wiring] {
                        if (const auto runtime = wiring->runtime.lock())
                            runtime->recordingChanged();
                    },
                    .control = control.get(),
                    .clock = now};
                // The monitor shows its mark when the handshake asks for it. The listener gets no
                // such callbacks here, because its recording session shows and hides its own mark.
                if (monitor) {
                    handshakeOptions.hideRecording = hideRecording;
                    handshakeOptions.showRecording = [displayRecording](const QString &token, bool video,
                                                                        std::function<bool()> valid) {
                        return displayRecording(
                            token, video ? MonitorRecordingKind::audioVideo : MonitorRecordingKind::audio,
                            std::move(valid));
                    };
                }
                handshake = std::make_shared<wendl::BabyMonitorRecordingHandshake>(std::move(handshakeOptions));
            }
            // Does nothing without a recording session. Errors stop here so that the steps after
            // it in a shutdown still run.
            const auto closeRecordingCapture = [wiring]() -> QCoro::Task<> {
                if (const std::shared_ptr<MonitorRecordingSession> session = wiring->recordingSession.lock()) {
                    try {
                        co_await wendl::toTask(session->closeCapture());
                    } catch (...) {
                        // Kept as the session's error.
                    }
                }
            };

            // One side is filled per role: input and capture on the monitor, the peer on the
            // listener. The others stay null and are passed on as such.
            std::shared_ptr<LeasedLocalMonitorInput> input;
            std::shared_ptr<wendl::BabyMonitorCapture> capture;
            std::shared_ptr<platform::LocalAudioPeer> listenerPeer;
            if (monitor) {
                // The input calls back through the wiring because the controller and runtime it
                // reports to are built later.
                input = std::make_shared<LeasedLocalMonitorInput>(*microphone, engine, LeasedLocalMonitorInput::Callbacks{
                    .now = now,
                    .show = [present](wendl::BabyMonitorDelivery, MonitorInputCheck current) {
                        return present(std::move(current));
                    },
                    .hide = releaseIndicator,
                    .sendOffer = [wiring](QString offer, MonitorInputCheck valid) -> QCoro::Task<> {
                        const std::shared_ptr<BabyMonitorController> controller = wiring->controller.lock();
                        const std::shared_ptr<LeasedLocalMonitorInput> input = wiring->input.lock();
                        // An offer from an input that is no longer valid, or whose controller is
                        // gone, is dropped without an error.
                        if (!valid() || !controller || !input)
                            co_return;
                        // The peer is bound before its offer is handed over, so the controller
                        // knows which peer the offer belongs to.
                        controller->bindMonitorPeer(input->peer());
                        controller->localOffer(offer);
                    },
                    .onPeerEvent = [wiring](const platform::LocalAudioEvent &event) {
                        if (const std::shared_ptr<BabyMonitorController> controller = wiring->controller.lock())
                            controller->localAudioEvent(event);
                    },
                    .onNoise = [wiring](const wendl::BabyMonitorNoise::Result &result) {
                        if (const std::shared_ptr<BabyMonitorRuntime> runtime = wiring->runtime.lock())
                            runtime->noiseChanged({.loud = result.loud, .level = result.level});
                    },
                    .onFailure = [wiring](std::exception_ptr error) {
                        // A capture failure takes the same path as peer events, so the controller
                        // handles both in one place.
                        if (const std::shared_ptr<BabyMonitorController> controller = wiring->controller.lock())
                            controller->localAudioEvent(platform::LocalAudioFailure{error});
                    },
                    .beforeCapture = [wiring](MonitorInputCheck valid) {
                        return wiring->indicator->beforeCapture(std::move(valid));
                    },
                    .active = [wiring](MonitorInputCheck valid) { return wiring->indicator->active(std::move(valid)); },
                    .videoWanted = [wiring] {
                        const std::shared_ptr<BabyMonitorRuntime> runtime = wiring->runtime.lock();
                        // Three outcomes: false when video was not chosen, true when it was and
                        // can be sent, and an exception when it was chosen but cannot be sent.
                        if (!runtime || !runtime->videoChosen())
                            return false;
                        if (!runtime->canSendVideo())
                            throw BabyMonitorVideoUnavailable();
                        return true;
                    }});
                wiring->input = input;
                // The current callback gives false until the controller is stored in the wiring,
                // so capture counts as not current during construction.
                capture = std::make_shared<wendl::BabyMonitorCapture>(wendl::BabyMonitorCaptureOptions{
                    .backend = input,
                    .current = [wiring] {
                        const std::shared_ptr<BabyMonitorController> controller = wiring->controller.lock();
                        return controller && controller->current();
                    },
                    .confirm = foreground,
                    .liveAudio = port.localRoute});
            } else {
                // Created with video only if the probe found a receiving codec. Like the monitor's
                // capture, it is current only while the controller says so.
                listenerPeer = platform::LocalAudioPeer::create(
                    engine, videoSupported,
                    [wiring] {
                        const std::shared_ptr<BabyMonitorController> controller = wiring->controller.lock();
                        return controller && controller->current();
                    },
                    platform::LocalAudioRole::listener,
                    [closeRecordingCapture, closeVideoOutput]() -> QCoro::Task<> {
                        // Recording capture ends before the video output closes. Since
                        // closeRecordingCapture keeps its errors to itself, a failed recording
                        // does not prevent the second step.
                        co_await closeRecordingCapture();
                        co_await closeVideoOutput();
                    });
                wiring->listenerPeer = listenerPeer;
            }

            BabyMonitorControllerOptions options{.control = control,
                                                 .port = port,
                                                 .foreground = foreground,
                                                 .now = now,
                                                 .deliverTrack = receivedTrack,
                                                 .noiseReceived = [wiring] {
                                                     if (const auto runtime = wiring->runtime.lock())
                                                         runtime->receivedNoise();
                                                 }};
            // The monitor brings capture, invitation and calibration; the listener brings its peer
            // and the steps to show and tear down its side.
            if (monitor) {
                options.capture = capture;
                options.invitation = invitation;
                options.noiseCalibrated = [wiring] {
                    const std::shared_ptr<LeasedLocalMonitorInput> input = wiring->input.lock();
                    // Calibrated means that the input has an open noise detector with a threshold;
                    // a missing or closed detector gives false.
                    return input && input->noise() && !input->noise()->closed() && input->noise()->threshold();
                };
            } else {
                options.listenerPeer = listenerPeer;
                // The indicator is marked active only after presenting has succeeded. On the
                // monitor, the input does this through its own active callback.
                options.presentListening = [present, wiring](BabyMonitorCheck valid) -> QCoro::Task<> {
                    co_await present(valid);
                    co_await wiring->indicator->active(valid);
                };
                options.hideIndicator = releaseIndicator;
                options.closeVideoOutput = closeVideoOutput;
                options.closeRecordingCapture = closeRecordingCapture;
            }
            auto controller = std::make_shared<BabyMonitorController>(std::move(options));
            // From here on, the callbacks above find a controller.
            wiring->controller = controller;

            // Null without video support, which the runtime receives together with the
            // videoSupported flag.
            std::shared_ptr<wendl::BabyMonitorVideo> video;
            if (videoSupported) {
                wendl::BabyMonitorVideoOptions videoOptions{
                    .changed = [wiring] {
                        if (const auto runtime = wiring->runtime.lock())
                            runtime->changed();
                    },
                    .control = control.get(),
                    .mayEnable = foreground,
                    .clock = now};
                // Only the monitor has a camera to switch, so only it gets a sender. The peer is
                // looked up at each call and must already carry video.
                if (monitor) {
                    videoOptions.sender = [wiring](bool on) -> wendl::Future<void> {
                        const std::shared_ptr<LeasedLocalMonitorInput> input = wiring->input.lock();
                        if (!input || !input->peer() || !input->peer()->hasVideo())
                            throw wendl::StateError(QStringLiteral("Selected camera unavailable"));
                        return input->peer()->setVideoSending(on);
                    };
                }
                video = std::make_shared<wendl::BabyMonitorVideo>(std::move(videoOptions));
            }

            std::shared_ptr<MonitorRecordingSession> recordingSession;
            // Only the listener stores recordings; the monitor takes part through the handshake.
            if (recordingProbe.recording && !monitor) {
                const bool videoRecording = recordingProbe.video;
                // Weak, so the recording session does not prolong the handshake's life; afterwards
                // requests answer false and releases do nothing.
                const std::weak_ptr<wendl::BabyMonitorRecordingHandshake> weakHandshake = handshake;
                // The probe reports recording on the listener only when store and channels are
                // both present, so neither is null here. The history guards still may be.
                recordingSession = std::make_shared<MonitorRecordingSession>(MonitorRecordingSessionOptions{
                    .store = store.get(),
                    .guards = historyGuards,
                    .peer = peerId,
                    .allowed = foreground,
                    .canRecord = [wiring, weakHandshake] {
                        const std::shared_ptr<BabyMonitorController> controller = wiring->controller.lock();
                        const std::shared_ptr<wendl::BabyMonitorRecordingHandshake> handshake = weakHandshake.lock();
                        if (!controller || !handshake || !controller->current())
                            return false;
                        const wendl::BabyMonitorControl &control = controller->control();
                        // Recording needs an active session with live audio and a monitor that has
                        // announced support. The remote capabilities are tested before they are
                        // dereferenced, so an unknown remote counts as unable, and a remote stop
                        // ends the permission.
                        return control.stage() == wendl::BabyMonitorStage::active
                               && control.delivery() == wendl::BabyMonitorDelivery::liveAudio
                               && control.remoteCapabilities()
                               && wendl::babyMonitorSupports(*control.remoteCapabilities(),
                                                             wendl::BabyMonitorCapability::recording)
                               && !handshake->remoteStopped();
                    },
                    .videoAllowed = [wiring, videoRecording] {
                        const std::shared_ptr<wendl::BabyMonitorControl> control = wiring->control.lock();
                        // Local support alone is not enough: the control must agree at the time of
                        // the call.
                        return videoRecording && control && control->canRecordVideo();
                    },
                    .targetFor = [wiring](MonitorRecordingKind kind) -> std::shared_ptr<platform::LocalAudioRecordingTarget> {
                        const std::shared_ptr<platform::LocalAudioPeer> peer = wiring->listenerPeer.lock();
                        if (!peer)
                            return nullptr;
                        // The kind chooses between the target with picture and the one with sound
                        // alone; null means that the peer is gone.
                        return kind == MonitorRecordingKind::audioVideo ? peer->videoRecordingTarget()
                                                                        : peer->recordingTarget();
                    },
                    .request = [weakHandshake](const QString &token, MonitorRecordingKind kind,
                                               std::function<bool()> valid) {
                        const std::shared_ptr<wendl::BabyMonitorRecordingHandshake> handshake = weakHandshake.lock();
                        if (!handshake)
                            return wendl::Future<bool>::ready(false);
                        return handshake->request(token, std::move(valid), kind == MonitorRecordingKind::audioVideo);
                    },
                    .release = [weakHandshake](const QString &token) {
                        if (const auto handshake = weakHandshake.lock())
                            handshake->release(token);
                    },
                    .showRecording = displayRecording,
                    .hideRecording = hideRecording,
                    .indication = [wiring] { return wiring->indicator->recordingIndication(); },
                    .recorderFactory = [mediaChannels](LocalMonitorRecordingOptions options) {
                        // The shared channels are captured by value, so they stay alive as long as
                        // this factory.
                        return createLocalMonitorRecording(*mediaChannels, std::move(options));
                    },
                    .time = &time});
                wiring->recordingSession = recordingSession;
            }

            return std::make_shared<BabyMonitorRuntime>(BabyMonitorRuntimeOptions{
                .controller = controller,
                .indicator = wiring->indicator,
                .batterySource = battery,
                .input = input,
                .prepareAccess = [wiring, port, foreground, notifications, monitor, microphone,
                                  videoSupported]() -> QCoro::Task<> {
                    // Tested at the start, after the notification step and at the end, because
                    // each permission request can suspend while the port closes or the app leaves
                    // the foreground.
                    const auto holds = [&] { return port.allowed() && foreground(); };
                    const auto retired = [] { return wendl::StateError(QStringLiteral("Monitor purpose retired")); };
                    if (!holds())
                        throw retired();
                    if (!notifications || !co_await notifications->prepareBabyMonitorNotifications())
                        throw BabyMonitorNotificationRequired();
                    if (!holds())
                        throw retired();
                    if (!monitor) {
                        if (!co_await notifications->prepareBabyMonitorAlerts())
                            throw BabyMonitorNotificationRequired();
                    } else {
                        // The monitor must have the microphone permission. Each missing permission
                        // throws its own type, so a caller can tell which one is needed.
                        if (!co_await wendl::toTask(microphone->hasPermission()))
                            throw BabyMonitorMicrophoneRequired();
                        const std::shared_ptr<BabyMonitorRuntime> runtime = wiring->runtime.lock();
                        // The camera is asked for only if the user chose video, a codec was found
                        // and the route is local; an audio session never reaches this request.
                        if (runtime && runtime->videoChosen() && videoSupported && port.localRoute()
                            && !co_await wendl::toTask(prepareMonitorCameraPermission()))
                            throw BabyMonitorCameraRequired();
                    }
                    if (!holds())
                        throw retired();
                },
                .showAlarm = [notifications, permitted, session](BabyMonitorAlarm alarm,
                                                                 BabyMonitorAlarmCheck valid) -> QCoro::Task<bool> {
                    if (!notifications)
                        co_return false;
                    // The check goes along with the alarm and can be evaluated later. A null valid
                    // adds no condition of its own, but permission is still required. The session
                    // id limits the alarm to this session.
                    co_return co_await notifications->showBabyMonitorAlarm(
                        alarm, [permitted, valid] { return permitted() && (!valid || valid()); }, session);
                },
                .clearAlarms = [notifications, session](std::optional<BabyMonitorAlarm> alarm) -> QCoro::Task<> {
                    if (notifications)
                        co_await notifications->clearBabyMonitorAlarms(alarm, session);
                },
                .videoNegotiation = video,
                .handshake = handshake,
                .recordingSession = recordingSession,
                .videoSupported = videoSupported,
                .time = &time});
        }();
        // Set before registration, so callbacks can already reach the runtime when the graph makes
        // it available.
        wiring->runtime = runtime;
        services.add<BabyMonitorRuntime>(runtime);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached also when registration fails. Without this release the reserved indicator would stay
    // current and block the next installation. The original error follows once the release has
    // finished.
    if (failure) {
        co_await wendl::toTask(wiring->indicator->releaseAfterMediaStopped());
        std::rethrow_exception(failure);
    }
    co_return runtime;
}

} // namespace wendloper

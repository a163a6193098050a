/*
 * Drives one baby monitor page from role choice through pairing, live view and recording to
 * leaving, and opens that page from elsewhere. User actions start detached coroutines that set a
 * flag, emit changed() so the view is read again, await the runtime and clear the flag. After a
 * suspension they ask the liveness watch before touching the page, because it may be destroyed
 * meanwhile. The runtime lives in a Session shared with the closing work, so a close can finish
 * after the page object is gone. attach() must come before the actions, and closing turns the
 * foreground check false for whatever is still running.
 */
#include "view/pages/monitor/baby_monitor_page.h"
#include "view/pages/monitor/baby_monitor_runtime_source.h"

#include "controller/app_service_context.h"
#include "controller/baby_monitor_runtime.h"
#include "l10n/generated/app_localizations.h"
#include "media/qr_image_scan.h"
#include "platform/application_state.h"
#include "platform/file_picker.h"
#include "platform/foreground_gate.h"
#include "platform/media/local_monitor_video_output.h"
#include "service/core/app_services.h"
#include "service/monitor/leased_local_monitor_input.h"
#include "service/monitor/monitor_recording_session.h"
#include "service/monitor/monitor_recording_store.h"
#include "service/shell/app_ui.h"
#include "service/shell/notification_permissions.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/monitor/monitor_recording_preview_page.h"
#include "view/pages/monitor/monitor_recordings_page.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/widgets/babyphone/recording_labels.h"

#include "core/errors.h"
#include "core/time_source.h"
#include "monitor/baby_monitor_noise.h"
#include "monitor/baby_monitor_video.h"

#include <QLocale>

namespace wendloper {

using wendl::BabyMonitorQr;
using wendl::BabyMonitorRole;
using wendl::BabyMonitorStage;

namespace {

// Gives null instead of reading a service that is not registered, so the page's optional
// collaborators can be tested with a plain pointer check.
template<typename T>
std::shared_ptr<T> registered(const AppServices &services)
{
    return services.contains<T>() ? services.readShared<T>() : nullptr;
}

} // namespace

// The page's generation and runtime, shared with the presence check and with a close that may
// outlive the page object.
struct BabyMonitorPage::Session {
    // Raised by _prepare, _readImage and _closeOwned. Work keeps the number it started with and
    // drops its result when the two differ: a preparation started as 1 is outdated once a close
    // makes it 2.
    int generation = 0;
    // Null until an installation has finished. Nothing here clears it afterwards, and _prepare
    // refuses to run while it is set, so a stopped runtime still counts as this page's runtime.
    std::shared_ptr<BabyMonitorRuntime> runtime;
};

// Needs both callbacks of the ports, since a page without an installer could open but not prepare
// anything. The availability callback is asked last, once the pointers are known to be set.
bool babyMonitorOffered(AppServices &services, const QString &peerId)
{
    const std::shared_ptr<BabyMonitorPorts> ports = registered<BabyMonitorPorts>(services);
    return ports && ports->entryAvailable && ports->install && ports->entryAvailable(services, peerId);
}

// Completes when the page has been closed again, or at once when the monitor is not offered. The
// arguments are taken by value because the coroutine still uses them after its caller has moved
// on. Exceptions end in the log, not at the caller.
QCoro::Task<> showBabyMonitor(QPointer<QObject> context, QString peerName, QString peerId)
{
    // The object may have been deleted before the coroutine got to run; the QPointer is null then.
    if (!context)
        co_return;
    try {
        AppServices &services = AppServiceContext::services(context);
        std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(context);
        if (!texts)
            texts = lookupAppLocalizations(u"en");
        AppUi &ui = AppServiceContext::ui(context);
        // A refusal is told in a snack bar and no page is opened.
        if (!babyMonitorOffered(services, peerId)) {
            SnackBar bar;
            bar.text = texts->talkieUnavailable();
            ui.show(bar);
            co_return;
        }
        const wendl::Future<QVariant> closed =
            ui.open(qmlPageBuilder(QString::fromLatin1(kBabyMonitorPageUrl), QStringLiteral("The baby monitor page"),
                                   {{QStringLiteral("peerId"), peerId}, {QStringLiteral("peerName"), peerName}}));
        co_await closed;
    } catch (...) {
        qCWarning(lcPages).noquote() << "The baby monitor page did not open:"
                                     << wendl::describeException(std::current_exception());
    }
}

BabyMonitorPage::BabyMonitorPage(QObject *parent) : QObject(parent), session_(std::make_shared<Session>()) {}

BabyMonitorPage::~BabyMonitorPage()
{
    dispose();
}

// The entry for a page made by QML: it looks up services and texts from the page object and hands
// them to attach(). If a lookup throws, services_ stays null, a later begin() may try again, and
// view() is built from an empty decision.
void BabyMonitorPage::begin(const QString &peerId, const QString &peerName)
{
    if (services_ || disposed_)
        return;
    try {
        AppServices &services = AppServiceContext::services(this);
        std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
        if (!texts)
            texts = lookupAppLocalizations(u"en");
        // Read into its own variable first: the order in which arguments are evaluated is not
        // fixed, so calling localeName() beside std::move(texts) could use a pointer that has
        // already been moved from.
        const QString locale = texts->localeName();
        attach(services, peerId, peerName, std::move(texts), locale);
    } catch (...) {
        qCCritical(lcPages).noquote() << "Failed to attach the baby monitor page to its services:"
                                       << wendl::describeException(std::current_exception());
    }
}

void BabyMonitorPage::attach(AppServices &services, QString peerId, QString peerName,
                             std::shared_ptr<const AppLocalizations> texts, QString localeName)
{
    // A page is attached once. A second call would connect the lifecycle and video signals again
    // and replace the video output.
    if (services_ || disposed_)
        return;
    services_ = &services;
    peerId_ = std::move(peerId);
    peerName_ = std::move(peerName);
    texts_ = std::move(texts);
    localeName_ = std::move(localeName);
    context_ = this;
    ports_ = registered<BabyMonitorPorts>(services);
    lifecycle_ = registered<ApplicationState>(services);
    gate_ = registered<ForegroundGate>(services);
    images_ = registered<ImagePicker>(services);
    time_ = registered<wendl::TimeSource>(services);
    // Without a registered image picker, a file picker is wrapped to serve as one. With neither,
    // images_ stays null and _readImage finds no picture.
    if (!images_ && services.contains<FilePicker>())
        images_ = std::make_shared<FileImagePicker>(services.read<FilePicker>());
    // Without a lifecycle service the app counts as resumed; otherwise _foreground() would stay
    // false and block the actions that ask it.
    resumed_ = !lifecycle_ || lifecycle_->resumed();
    if (lifecycle_)
        lifecycleChanges_ =
            connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, &BabyMonitorPage::resumedChanged);
    // The video output exists only where the ports can supply an engine. Later uses check it for
    // null, and sound works without it.
    if (ports_ && ports_->engine) {
        videoOutput_ = std::make_shared<platform::LocalMonitorVideoOutput>(ports_->engine());
        videoChanges_ = connect(videoOutput_.get(), &platform::LocalMonitorVideoOutput::changed, this, [this] {
            if (mounted() && !closed_)
                rebuild();
        });
    }
    rebuild();
}

const std::shared_ptr<BabyMonitorRuntime> &BabyMonitorPage::runtime() const
{
    return session_->runtime;
}

// The common gate for actions that need the user in front of the page. A missing focus gate counts
// as focused. Since closed_ is part of it, starting to close makes coroutines that are still
// waiting give up at their next check.
bool BabyMonitorPage::_foreground() const
{
    return mounted() && resumed_ && !closed_ && routeCurrent_ && (!gate_ || gate_->appHasForegroundFocus());
}

void BabyMonitorPage::rebuild()
{
    Q_EMIT changed();
}

// Starts the task without a caller to wait for it; the text names the work for whatever the task
// leaves unhandled.
void BabyMonitorPage::run(QCoro::Task<> task, const char *what)
{
    wendl::runDetached(std::move(task), QString::fromLatin1(what));
}

void BabyMonitorPage::setRouteCurrent(bool current)
{
    if (disposed_)
        return;
    routeCurrent_ = current;
    rebuild();
}

void BabyMonitorPage::focusChanged()
{
    if (mounted())
        rebuild();
}

// Passes the new foreground state to the runtime and, when the app leaves the foreground, hides
// the video. The runtime is told with the complete _foreground() result, so a resumed app whose
// page is covered still reports false.
void BabyMonitorPage::resumedChanged()
{
    if (!mounted())
        return;
    resumed_ = lifecycle_ && lifecycle_->resumed();
    if (const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime)
        runtime->foregroundChanged(_foreground());
    if (!resumed_ && videoOutput_) {
        // The lambda takes its values as parameters, not captures: a coroutine copies parameters
        // into its own frame, while captures live in the closure object, which is gone at the end
        // of this statement. The other step lambdas of this class follow the same rule.
        const wendl::Liveness::Watch alive = alive_.watch();
        run([](BabyMonitorPage *self, wendl::Liveness::Watch alive,
               std::shared_ptr<platform::LocalMonitorVideoOutput> output) -> QCoro::Task<> {
            try {
                co_await output->hide();
            } catch (...) {
                // The watch must be asked first; with the page gone, self points to a destroyed
                // object.
                if (alive.alive() && self->mounted()) {
                    self->videoFailed_ = true;
                    self->rebuild();
                }
            }
        }(this, alive, videoOutput_),
            "Hiding the monitor's video");
    }
    rebuild();
}

BabyMonitorPageCopy BabyMonitorPage::copy() const
{
    BabyMonitorPageCopy copy;
    copy.title = texts_->babyMonitorTitle();
    copy.microphoneActive = texts_->babyMonitorMicrophone();
    copy.listeningActive = texts_->babyMonitorListening();
    copy.stopLabel = texts_->babyMonitorStop();
    copy.stoppingLabel = texts_->babyMonitorStopping();
    copy.recordingLabel = texts_->babyMonitorRecording();
    copy.cameraActive = texts_->babyMonitorCameraActive();
    // Follows the locale of the texts in use, not the system's, so the copy handed to the runtime
    // matches the language of its labels.
    copy.rtl = QLocale(localeName_).textDirection() == Qt::RightToLeft;
    return copy;
}

// Drops the previous connection first, so one change of the runtime leads to one call of
// runtimeChanged().
void BabyMonitorPage::listen(const std::shared_ptr<BabyMonitorRuntime> &runtime)
{
    disconnect(runtimeChanges_);
    runtimeChanges_ = connect(runtime.get(), &AppLifecycle::changed, this, &BabyMonitorPage::runtimeChanged);
}

// Compares the runtime's alarm notice and stage with those seen last, and asks the view to scroll
// up when a notice is new or the monitor has just become active. Other changes only refresh the
// view.
void BabyMonitorPage::runtimeChanged()
{
    if (!mounted())
        return;
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    if (!runtime)
        return;
    const std::exception_ptr notice = runtime->alarmError();
    const BabyMonitorStage stage = runtime->controller()->control().stage();
    // Exception pointers compare by the object they refer to, so a notice that stays set through
    // several changes counts as new once.
    const bool newNotice = notice && notice != lastNotice_;
    const bool becameActive = stage == BabyMonitorStage::active && lastStage_ != stage;
    followRecording(*runtime);
    // Stored after both comparisons above; storing them earlier would make each comparison see
    // equal values and suppress the scroll.
    lastNotice_ = notice;
    lastStage_ = stage;
    rebuild();
    // Follows the rebuild, so the view has been told about the new state before it is asked to
    // scroll to it.
    if ((newNotice || becameActive) && _foreground())
        Q_EMIT scrollToTop();
}

// Logs a recording's error once and keeps a one-second refresh going while a recording is active.
// The ticker needs the time source; without one the view changes only with the runtime.
void BabyMonitorPage::followRecording(const BabyMonitorRuntime &runtime)
{
    const std::shared_ptr<MonitorRecordingSession> &recording = runtime.recordingSession();
    const std::exception_ptr error = recording ? recording->lastError() : nullptr;
    if (error && error != lastRecordError_)
        qCWarning(lcPages).noquote() << "The recording failed:" << wendl::describeException(error);
    // Kept even when null, so that an error raised after a period without one is logged.
    lastRecordError_ = error;
    const bool active = recording && recording->state() == wendl::BabyMonitorCaptureState::active;
    if (!active || !time_) {
        ticker_.reset();
        return;
    }
    // A running ticker is left alone. Replacing it on each change of the runtime would restart its
    // second, and frequent changes could keep it from ever firing.
    if (ticker_ && ticker_->isActive())
        return;
    ticker_ = time_->periodic(std::chrono::seconds(1), [this] {
        if (mounted())
            rebuild();
    });
}

// Decides from the same inputs the view is built from, so a newly attached track is shown or held
// back by the state the user sees.
bool BabyMonitorPage::imagesWanted() const
{
    return babyMonitorImagesWanted(inputs().video, role_ == BabyMonitorRole::listener);
}

// Takes a received video track to the output; other kinds are ignored here. The runtime has to be
// in the session already, so a track delivered while the installation is still running is not
// attached.
void BabyMonitorPage::receivedTrack(const platform::LocalAudioTrack &track, BabyMonitorCheck valid)
{
    if (!track.track || track.track->kind() != QLatin1String("video") || !session_->runtime || !videoOutput_)
        return;
    if (!valid())
        return;
    const wendl::Liveness::Watch alive = alive_.watch();
    // The validity check goes along with the track and is asked again if attaching fails, so an
    // outdated track does not mark the current video as failed.
    const wendl::Future<void> attached = videoOutput_->attach(track, valid, imagesWanted());
    run([](BabyMonitorPage *self, wendl::Liveness::Watch alive, wendl::Future<void> attached,
           BabyMonitorCheck valid) -> QCoro::Task<> {
        try {
            co_await attached;
        } catch (...) {
            if (alive.alive() && self->mounted() && valid()) {
                self->videoFailed_ = true;
                self->rebuild();
            }
        }
    }(this, alive, attached, std::move(valid)),
        "Showing the monitor's video");
}

// Starts from what the runtime source reads, then lays the page's own flags over it. The source is
// handed a null pointer before a runtime exists.
BabyMonitorPageInputs BabyMonitorPage::inputs() const
{
    const std::shared_ptr<BabyMonitorRuntime> &runtime = session_->runtime;
    BabyMonitorPageInputs in;
    if (ports_ && ports_->runtimeSource)
        in = ports_->runtimeSource->read(runtime.get());
    // Written after the read, because read() assigns the whole struct and would overwrite page
    // fields set before it.
    in.listenerChosen = role_ == BabyMonitorRole::listener;
    in.busy = busy_;
    in.warningOpen = warningOpen_;
    in.pageStopping = stopping_.has_value();
    in.openingSettings = openingSettings_;
    in.dimScreen = dimScreen_;
    in.pageError = pageError_;
    in.localeName = localeName_;
    in.recordStore = _recordStore() != nullptr;
    // The page's video and recording flags matter only beside a runtime; without one those parts
    // keep what the source gave.
    if (!in.runtime)
        return in;
    BabyMonitorVideoInputs &video = in.video;
    video.hasImage = videoOutput_ && videoOutput_->hasImage();
    video.videoFailed = videoFailed_;
    video.videoToggling = videoToggling_;
    video.foreground = _foreground();
    if (in.recording) {
        // Adds the page's own pending steps to the session's state, so the view can show a start
        // or finish that the page is still awaiting.
        BabyMonitorRecordInputs &record = *in.recording;
        record.pageStarting = recordStarting_.has_value();
        record.pageFinishing = recordFinishing_.has_value();
        record.consentOpen = consentOpen_;
        record.working = recordWorking_;
        record.failed = recordFailed_;
    }
    return in;
}

// Computes the decision anew on each call and stores nothing. chooseVideo() asks it too, so an
// action and its control follow one rule.
BabyMonitorPageView BabyMonitorPage::decided() const
{
    if (!texts_)
        return {};
    return decideBabyMonitorPage(inputs(), *texts_);
}

// Gives -1 both when there is no output and when its renderer has no texture yet.
qint64 BabyMonitorPage::videoTextureId() const
{
    if (!videoOutput_)
        return -1;
    return videoOutput_->renderer().textureId().value_or(-1);
}

QVariantMap BabyMonitorPage::view() const
{
    return babyMonitorPageMap(decided());
}

// Shared by typing and by a scanned code. An equal text emits nothing, which keeps a two-way
// binding from echoing the change back.
void BabyMonitorPage::setInvitationText(const QString &text)
{
    if (text == invitationText_)
        return;
    invitationText_ = text;
    Q_EMIT invitationTextChanged();
}

// Role choice.

void BabyMonitorPage::chooseMonitor()
{
    run(_prepare(BabyMonitorRole::monitor, std::nullopt), "Preparing the baby monitor");
}

// Only records the role: a listener needs an invitation code first, so the installation waits for
// _join(). The monitor's role has no code to wait for and goes to _prepare() directly.
void BabyMonitorPage::chooseListener()
{
    if (!mounted() || busy_ || session_->runtime)
        return;
    role_ = BabyMonitorRole::listener;
    rebuild();
}

// Installs the runtime for the chosen role, stores it in the session and, for a listener, goes on
// to request listening. The monitor side ends at the installed runtime, and _start() takes over
// from there. It returns silently if the page is busy, not in front, lacks an installer or has a
// runtime.
QCoro::Task<> BabyMonitorPage::_prepare(BabyMonitorRole role, std::optional<BabyMonitorQr> code)
{
    if (busy_ || closed_ || !_foreground() || !ports_ || !ports_->install || session_->runtime)
        co_return;
    const int generation = ++session_->generation;
    busy_ = true;
    pageError_.reset();
    role_ = role;
    rebuild();

    const wendl::Liveness::Watch alive = alive_.watch();
    const std::shared_ptr<Session> session = session_;
    BabyMonitorInstall install;
    install.copy = copy();
    // A weak pointer, so that the callback held by the runtime does not keep the output alive. If
    // the output is already gone, there is nothing to close.
    std::weak_ptr<platform::LocalMonitorVideoOutput> output = videoOutput_;
    install.closeVideoOutput = [output]() -> QCoro::Task<> {
        if (const std::shared_ptr<platform::LocalMonitorVideoOutput> held = output.lock())
            co_await held->close();
    };
    // Held by the runtime, which the session holds: the session only weakly.
    install.foreground = [this, alive, weak = std::weak_ptr<Session>(session), generation] {
        // The order counts: the session and the watch are checked before _foreground(), which
        // reads the page. A generation raised since, as by a close, also gives false, even with
        // the page still in front.
        const std::shared_ptr<Session> held = weak.lock();
        return held && alive.alive() && held->generation == generation && _foreground();
    };
    install.invitationCode = std::move(code);
    install.receivedTrack = [this, alive](const platform::LocalAudioTrack &track, BabyMonitorCheck valid) {
        if (alive.alive())
            receivedTrack(track, std::move(valid));
    };
    install.peerId = peerId_;
    install.role = role;

    const auto steps = [](BabyMonitorPage *self, wendl::Liveness::Watch alive, std::shared_ptr<Session> session,
                          int generation, std::shared_ptr<BabyMonitorPorts> ports, AppServices *services,
                          BabyMonitorInstall install) -> QCoro::Task<> {
        const bool listener = install.role == BabyMonitorRole::listener;
        // Copied, like the role above, before install is moved into the installer; reading it from
        // install afterwards would find a moved-from value.
        const std::function<bool()> foreground = install.foreground;
        QCoro::Task<std::shared_ptr<BabyMonitorRuntime>> installing = ports->install(*services, std::move(install));
        const std::shared_ptr<BabyMonitorRuntime> runtime = co_await std::move(installing);
        // Stored before asking whether the page still wants it. A close that waits for this
        // preparation holds the same session and finds the runtime there to shut down.
        session->runtime = runtime;
        if (alive.alive() && session->generation == generation && foreground()) {
            self->listen(runtime);
            // Taken as the starting point for runtimeChanged(), so a runtime that is already
            // active here does not count as having just become active.
            self->lastStage_ = runtime->controller()->control().stage();
            self->rebuild();
            if (listener) {
                const bool prepared = co_await runtime->prepareListening();
                // Asked again because the page may have been left or closed while listening was
                // being prepared.
                if (prepared && foreground())
                    co_await runtime->controller()->requestListeningLocally();
            }
        } else {
            // The page has moved on during the installation, so the new runtime is stopped instead
            // of being listened to.
            co_await runtime->stop();
        }
    };
    // Shared because two sides await it: this coroutine for the error to show, and _closeOwned()
    // to learn whether a runtime is still coming.
    const wendl::Future<void> preparing =
        wendl::share(steps(this, alive, session, generation, ports_, services_, std::move(install)));
    preparing_ = preparing;
    try {
        co_await preparing;
    } catch (...) {
        // After a close has begun, a failed preparation is no longer of interest and leaves no
        // error behind.
        if (alive.alive() && mounted() && !closed_)
            pageError_ = babyMonitorPreparationError(std::current_exception());
    }
    // The page's members are gone from here on, so even clearing preparing_ must be skipped.
    if (!alive.alive())
        co_return;
    preparing_.reset();
    if (mounted()) {
        busy_ = false;
        rebuild();
    }
}

// Invitation entry.

void BabyMonitorPage::join()
{
    run(_join(), "Joining a baby monitor");
}

// Checks the typed or scanned code, asks for the warning to be accepted and then prepares as
// listener. Declining the warning returns to the entry with the text unchanged.
QCoro::Task<> BabyMonitorPage::_join()
{
    if (busy_ || !_foreground())
        co_return;
    const wendl::Liveness::Watch alive = alive_.watch();
    try {
        // Parsed before the warning opens, so a malformed code is reported without asking the user
        // to confirm anything. Spaces around a pasted code do not matter.
        BabyMonitorQr code = BabyMonitorQr::parse(invitationText_.trimmed());
        busy_ = true;
        rebuild();
        const bool accepted = co_await _acceptWarning();
        if (!alive.alive() || !mounted())
            co_return;
        // Must be cleared before _prepare(), which returns at once when the page is busy.
        busy_ = false;
        rebuild();
        // A failed installation is caught inside _prepare() and shown as a preparation error, so
        // it does not reach the handler below as an invalid code.
        if (accepted && _foreground())
            co_await _prepare(BabyMonitorRole::listener, std::move(code));
    } catch (...) {
        if (alive.alive() && mounted()) {
            busy_ = false;
            pageError_ = BabyMonitorPageError::invalidCode;
            rebuild();
        }
    }
}

void BabyMonitorPage::readImage(bool camera)
{
    run(_readImage(camera ? ImageSource::camera : ImageSource::gallery), "Reading a monitor invitation");
}

// Picks a picture, looks for a QR code in it and puts the text into the invitation field; joining
// remains a separate step. A picker that returns no file ends quietly, with neither text nor error
// changed.
QCoro::Task<> BabyMonitorPage::_readImage(ImageSource source)
{
    if (busy_ || closed_ || !mounted())
        co_return;
    const wendl::Liveness::Watch alive = alive_.watch();
    const std::shared_ptr<Session> session = session_;
    const int generation = ++session->generation;
    busy_ = true;
    pageError_.reset();
    rebuild();
    // Asked after each wait: it is false once the page is gone, closed or on a newer generation.
    // Capturing by reference works because the locals live in this coroutine's frame as long as
    // the lambda does.
    const auto current = [&] { return alive.alive() && mounted() && !closed_ && session->generation == generation; };
    // Declared outside the try block so that the cancel below runs after a failure as well as
    // after a result.
    std::shared_ptr<QrImageScan> scan;
    try {
        std::shared_ptr<ScanFile> file;
        // The desktop's camera source gives no picture.
        if (images_ && images_->supports(source)) {
            QCoro::Task<std::shared_ptr<ScanFile>> picking = images_->pick(source);
            file = co_await std::move(picking);
        }
        if (file && current()) {
            scan = scanQrImage(file);
            // Kept in the page so that _closeOwned() can cancel a scan that is still reading.
            scan_ = scan;
            const wendl::Future<std::optional<QString>> reading = scan->result();
            const std::optional<QString> found = co_await reading;
            if (current()) {
                // A picture without a code takes the same path as a code that does not parse: both
                // end as invalidCode.
                if (!found)
                    wendl::raise<wendl::FormatError>("No QR");
                (void)BabyMonitorQr::parse(*found);
                // Stores the text as it was found, after the parse above has accepted it; _join()
                // parses it again.
                setInvitationText(*found);
            }
        }
    } catch (...) {
        if (current())
            pageError_ = BabyMonitorPageError::invalidCode;
    }
    if (scan) {
        try {
            QCoro::Task<> cancelling = scan->cancel();
            co_await std::move(cancelling);
            // Clears the member only if it still refers to this scan.
            if (alive.alive() && scan_ == scan)
                scan_.reset();
        } catch (...) {
            if (alive.alive() && mounted() && !closed_)
                pageError_ = BabyMonitorPageError::generic;
        }
    }
    if (alive.alive() && mounted() && session->generation == generation) {
        busy_ = false;
        rebuild();
    }
}

// Shows the warning and gives the user's answer. warningOpen_ is cleared on both ways out, and an
// exception is passed on, since the callers _join() and _start() report it differently.
QCoro::Task<bool> BabyMonitorPage::_acceptWarning()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    warningOpen_ = true;
    rebuild();
    bool accepted = false;
    try {
        QCoro::Task<bool> asking = recordingActionDialog(context_, texts_->continueLabel(), texts_->babyMonitorWarning(),
                                                         texts_->babyMonitorTitle());
        accepted = co_await std::move(asking);
    } catch (...) {
        if (alive.alive() && mounted()) {
            warningOpen_ = false;
            rebuild();
        }
        throw;
    }
    if (alive.alive() && mounted()) {
        warningOpen_ = false;
        rebuild();
    }
    co_return accepted;
}

// Pairing and calibration.

void BabyMonitorPage::start()
{
    run(_start(), "Starting the baby monitor");
}

// Starts the monitor's side in order: accepted warning, prepared input, start at the controller,
// then noise calibration. If the page leaves the foreground between two steps, the remaining ones
// are skipped.
QCoro::Task<> BabyMonitorPage::_start()
{
    // The local shared pointer keeps the runtime alive across the waits below, even if the page
    // and its session go away.
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    if (busy_ || !runtime || !_foreground())
        co_return;
    const wendl::Liveness::Watch alive = alive_.watch();
    busy_ = true;
    pageError_.reset();
    rebuild();
    try {
        const bool accepted = co_await _acceptWarning();
        if (accepted && alive.alive() && _foreground()) {
            const bool prepared = co_await runtime->prepareMonitoring();
            if (prepared && alive.alive() && _foreground()) {
                (void)co_await runtime->controller()->startMonitoringLocally();
                // Asked for after the start, when the controller can tell whether it waits for a
                // calibration. Without an input or a noise detector nothing is begun here, and
                // confirmCalibration() has nothing to finish either.
                const std::shared_ptr<LeasedLocalMonitorInput> input = runtime->input();
                if (runtime->controller()->awaitingNoiseCalibration() && input && input->noise())
                    input->noise()->beginCalibration();
            }
        }
    } catch (...) {
        if (alive.alive() && mounted())
            pageError_ = babyMonitorStartError(std::current_exception());
    }
    if (alive.alive() && mounted()) {
        busy_ = false;
        rebuild();
    }
}

void BabyMonitorPage::retryListening()
{
    run(_retryListening(), "Asking the monitor again");
}

// Repeats the listener's two steps from _prepare() on the runtime that is already installed, so no
// new installation or invitation code is needed.
QCoro::Task<> BabyMonitorPage::_retryListening()
{
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    if (busy_ || !runtime || !_foreground())
        co_return;
    const wendl::Liveness::Watch alive = alive_.watch();
    busy_ = true;
    pageError_.reset();
    rebuild();
    try {
        const bool prepared = co_await runtime->prepareListening();
        if (prepared && alive.alive() && _foreground())
            co_await runtime->controller()->requestListeningLocally();
    } catch (...) {
        if (alive.alive() && mounted())
            pageError_ = babyMonitorListenError(std::current_exception());
    }
    if (alive.alive() && mounted()) {
        busy_ = false;
        rebuild();
    }
}

void BabyMonitorPage::chooseVideo(bool value)
{
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    // The decision made for the view is checked again here, so a tap that arrives after the switch
    // was disabled changes nothing.
    if (!runtime || busy_ || !decided().videoEnabled)
        return;
    runtime->chooseVideo(value);
    rebuild();
}

// The controller is told only if the detector accepts the calibration as finished. Otherwise it
// goes on waiting, and the user can confirm again.
void BabyMonitorPage::confirmCalibration()
{
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    if (!runtime || !runtime->input() || !runtime->input()->noise())
        return;
    if (runtime->input()->noise()->finishCalibration())
        runtime->controller()->confirmNoiseCalibration();
    rebuild();
}

// Restarts the measurement without telling the controller; the new one is completed through
// confirmCalibration().
void BabyMonitorPage::recalibrate()
{
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    if (!runtime || !runtime->input() || !runtime->input()->noise())
        return;
    runtime->input()->noise()->beginCalibration();
    rebuild();
}

void BabyMonitorPage::setThreshold(double value)
{
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    if (!runtime || !runtime->input() || !runtime->input()->noise())
        return;
    try {
        runtime->input()->noise()->setThreshold(value);
    } catch (const wendl::ArgumentError &) {
        // outside the slider's range: the detector keeps its threshold
    }
    // Also reached after a refused value, so the view is told to read the state again instead of
    // keeping the refused one.
    rebuild();
}

// Live view.

void BabyMonitorPage::setDimScreen(bool value)
{
    if (dimScreen_ == value || !mounted())
        return;
    dimScreen_ = value;
    rebuild();
}

void BabyMonitorPage::acknowledgeNoise()
{
    if (const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime) {
        runtime->acknowledgeNoise();
        rebuild();
    }
}

void BabyMonitorPage::toggleVideo()
{
    run(_toggleVideo(), "Showing or hiding the monitor's video");
}

// Flips the wish to see the video, first with the runtime and then at the local output.
// videoToggling_ keeps a second tap from flipping it back while the output is still working.
QCoro::Task<> BabyMonitorPage::_toggleVideo()
{
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    if (videoToggling_ || !runtime || !_foreground())
        co_return;
    const std::shared_ptr<wendl::BabyMonitorVideo> negotiation = runtime->videoNegotiation();
    const bool unconfirmed = negotiation && negotiation->suspensionUnconfirmed();
    // A suspension that is not yet confirmed means hiding once more, whatever is wanted. Otherwise
    // the wish is reversed: wanted true gives false, and wanted false or no negotiation at all
    // gives true.
    const bool value = unconfirmed ? false : !(negotiation && negotiation->wanted());
    // If the runtime refuses, the page has not changed any flag yet and can simply return.
    if (!runtime->showVideo(value))
        co_return;
    const wendl::Liveness::Watch alive = alive_.watch();
    videoToggling_ = true;
    videoFailed_ = false;
    rebuild();
    try {
        const std::shared_ptr<platform::LocalAudioPeer> peer = runtime->controller()->listenerPeer();
        // There is something to reveal only once the peer's video has arrived. A track that comes
        // later is attached with imagesWanted() instead.
        if (videoOutput_ && value && peer && peer->receivedVideo())
            co_await videoOutput_->reveal();
        else if (videoOutput_ && !value)
            co_await videoOutput_->hide();
    } catch (...) {
        if (alive.alive() && mounted())
            videoFailed_ = true;
    }
    if (alive.alive() && mounted()) {
        videoToggling_ = false;
        rebuild();
    }
}

// Errors, stop and leaving.

void BabyMonitorPage::openNotificationSettings()
{
    run(_openNotificationSettings(), "Opening the notification settings");
}

// Uses its own flag rather than busy_, so the page's other actions are not held up while the
// settings open. A missing permissions service is raised as an error and shown like a failed
// opening.
QCoro::Task<> BabyMonitorPage::_openNotificationSettings()
{
    if (openingSettings_ || closed_ || !mounted())
        co_return;
    const wendl::Liveness::Watch alive = alive_.watch();
    openingSettings_ = true;
    rebuild();
    try {
        const std::shared_ptr<NotificationPermissions> permissions = registered<NotificationPermissions>(*services_);
        if (!permissions)
            wendl::raise<wendl::StateError>("Notification settings unavailable");
        co_await permissions->openPermissionSettings();
    } catch (...) {
        if (alive.alive() && mounted())
            pageError_ = BabyMonitorPageError::generic;
    }
    if (alive.alive() && mounted()) {
        openingSettings_ = false;
        rebuild();
    }
}

void BabyMonitorPage::stop()
{
    (void)_stop();
}

// Stops the runtime and gives the same future to repeated callers. There is no foreground check,
// so a stop also works from a covered page. A failure is shown as a page error, and the returned
// future still completes normally.
wendl::Future<void> BabyMonitorPage::_stop()
{
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    if (!runtime)
        return wendl::Future<void>::ready();
    if (stopping_)
        return *stopping_;
    // Set before the steps begin, because they clear it at their end and may run to that end
    // within the call below.
    busy_ = true;
    const auto steps = [](BabyMonitorPage *self, wendl::Liveness::Watch alive,
                          std::shared_ptr<BabyMonitorRuntime> runtime) -> QCoro::Task<> {
        try {
            co_await runtime->stop();
        } catch (...) {
            if (alive.alive() && self->mounted())
                self->pageError_ = BabyMonitorPageError::generic;
        }
        if (alive.alive()) {
            // Cleared as soon as the stop has ended, so that a later call starts a new one instead
            // of receiving a finished future.
            self->stopping_.reset();
            if (self->mounted()) {
                self->busy_ = false;
                self->rebuild();
            }
        }
    };
    const wendl::Future<void> stopping = wendl::share(steps(this, alive_.watch(), runtime));
    // A stop that ended at once has already cleared itself.
    if (!stopping.isReady())
        stopping_ = stopping;
    rebuild();
    return stopping;
}

// Prefers the store of the running recording session and falls back to the registered one, which
// lets the recordings be opened before a runtime exists. Null means there is no store, and the
// view is told so through inputs().
std::shared_ptr<MonitorRecordingStore> BabyMonitorPage::_recordStore() const
{
    if (const std::shared_ptr<BabyMonitorRuntime> &runtime = session_->runtime) {
        const std::shared_ptr<MonitorRecordingSession> &recording = runtime->recordingSession();
        // Points to the store but shares ownership with the session, so whoever holds the result
        // keeps the session, and with it the store, alive.
        if (recording && recording->hasStore())
            return std::shared_ptr<MonitorRecordingStore>(recording, &recording->store());
    }
    return services_ ? registered<MonitorRecordingStore>(*services_) : nullptr;
}

void BabyMonitorPage::openRecordings()
{
    run(_openRecordings(), "Opening the recordings");
}

// Decides whether the page may go on to play or list recordings, which needs the monitor to be
// stopped. No runtime or a released controller gives true at once; a stage other than active gives
// false without asking; an active monitor is stopped after the user agrees.
QCoro::Task<bool> BabyMonitorPage::_beforeArchive()
{
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    if (!runtime || runtime->controller()->released())
        co_return true;
    if (runtime->controller()->control().stage() != BabyMonitorStage::active)
        co_return false;
    const wendl::Liveness::Watch alive = alive_.watch();
    QCoro::Task<bool> asking =
        recordingActionDialog(context_, texts_->continueLabel(), texts_->babyMonitorPreviewStops());
    const bool accepted = co_await std::move(asking);
    if (!alive.alive() || !accepted || !_foreground())
        co_return false;
    co_await runtime->stop();
    // A stop that returned is not enough: the controller must also report itself released, and the
    // page must still be in front.
    co_return alive.alive() && _foreground() && runtime->controller()->released();
}

// Leaves a running session through _beforeArchive() and then opens the list of recordings. busy_
// covers the question and the stop, but is cleared before the list opens.
QCoro::Task<> BabyMonitorPage::_openRecordings()
{
    if (!mounted() || busy_ || stopping_ || !_recordStore())
        co_return;
    const wendl::Liveness::Watch alive = alive_.watch();
    busy_ = true;
    pageError_.reset();
    rebuild();
    // Stays false if leaving the session throws, so the list does not open over a monitor that may
    // still be running.
    bool open = false;
    try {
        open = co_await _beforeArchive();
    } catch (...) {
        if (alive.alive() && mounted())
            pageError_ = BabyMonitorPageError::generic;
        qCWarning(lcPages).noquote() << "The session was not left for the recordings:"
                                     << wendl::describeException(std::current_exception());
    }
    if (!alive.alive())
        co_return;
    busy_ = false;
    rebuild();
    if (!open || !mounted() || !_foreground())
        co_return;
    try {
        const wendl::Future<QVariant> closed = AppServiceContext::ui(context_).open(qmlPageBuilder(
            QString::fromLatin1(kMonitorRecordingsPageUrl), QStringLiteral("The recordings page"), {}));
        co_await closed;
    } catch (...) {
        qCWarning(lcPages).noquote() << "The recordings page did not open:"
                                     << wendl::describeException(std::current_exception());
    }
}

// The recording block.

void BabyMonitorPage::beginRecording(bool video)
{
    run(_beginRecording(video ? MonitorRecordingKind::audioVideo : MonitorRecordingKind::audio),
        "Starting a recording");
}

void BabyMonitorPage::finishRecording()
{
    (void)_finishRecording();
}

void BabyMonitorPage::discardRecording()
{
    run(_discardRecording(), "Deleting the recording");
}

void BabyMonitorPage::keepRecording()
{
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    const std::shared_ptr<MonitorRecordingSession> session = runtime ? runtime->recordingSession() : nullptr;
    if (!session)
        return;
    run(_recordActionWork([session]() -> QCoro::Task<> { co_await session->keepCompleted(); }),
        "Keeping the recording");
}

void BabyMonitorPage::keepInterruptedRecording()
{
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    const std::shared_ptr<MonitorRecordingSession> session = runtime ? runtime->recordingSession() : nullptr;
    if (!session)
        return;
    run(_recordActionWork([session]() -> QCoro::Task<> { co_await session->keepInterruptedLocally(); }),
        "Keeping the interrupted recording");
}

void BabyMonitorPage::previewCompleted()
{
    run(_previewCompleted(), "Playing the recording");
}

// Asks for consent and then starts a recording of the given kind. consentOpen_ keeps a second
// dialog from opening, and recordStarting_ lets the view show a start that is still pending.
QCoro::Task<> BabyMonitorPage::_beginRecording(MonitorRecordingKind kind)
{
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    const std::shared_ptr<MonitorRecordingSession> session = runtime ? runtime->recordingSession() : nullptr;
    if (!session || !session->canStartKind(kind) || !_foreground() || consentOpen_ || recordWorking_)
        co_return;
    const wendl::Liveness::Watch alive = alive_.watch();
    consentOpen_ = true;
    rebuild();
    const bool video = kind == MonitorRecordingKind::audioVideo;
    bool confirmed = false;
    try {
        QCoro::Task<bool> asking =
            recordingActionDialog(context_, video ? texts_->babyMonitorRecordVideo() : texts_->babyMonitorRecord(),
                                  video ? texts_->babyMonitorRecordVideoNotice() : texts_->babyMonitorRecordNotice());
        confirmed = co_await std::move(asking);
    } catch (...) {
        if (alive.alive() && mounted()) {
            consentOpen_ = false;
            rebuild();
        }
        throw;
    }
    if (!alive.alive() || !mounted())
        co_return;
    consentOpen_ = false;
    rebuild();
    // The conditions are checked anew because the dialog can stay open for long: the page may have
    // lost the foreground or the session may no longer allow this kind.
    if (!confirmed || !_foreground() || session_->runtime != runtime || !session->canStartKind(kind))
        co_return;
    recordFailed_ = false;
    const auto steps = [](BabyMonitorPage *self, wendl::Liveness::Watch alive,
                          std::shared_ptr<MonitorRecordingSession> session, MonitorRecordingKind kind) -> QCoro::Task<> {
        bool failed = false;
        try {
            const bool started = co_await session->startLocally(kind);
            // A start that returns false is shown as a failure only if the session holds an error.
            // Without one, or while a finish is already under way, it counts as a start that was
            // called off.
            failed = !started && alive.alive() && !self->recordFinishing_ && session->lastError() != nullptr;
        } catch (...) {
            failed = true;
            qCWarning(lcPages).noquote() << "The recording did not start:"
                                         << wendl::describeException(std::current_exception());
        }
        if (!alive.alive())
            co_return;
        self->recordStarting_.reset();
        if (self->mounted()) {
            if (failed)
                self->recordFailed_ = true;
            self->rebuild();
        }
    };
    const wendl::Future<void> starting = wendl::share(steps(this, alive, session, kind));
    // Steps that ended within the call have already reset the member; storing their future now
    // would leave the page showing a start that is over.
    if (!starting.isReady())
        recordStarting_ = starting;
    rebuild();
    co_await starting;
}

// Ends the recording, giving repeated callers the one pending future. Unlike a start it asks for
// no foreground, so a recording can be ended while the page is covered.
wendl::Future<void> BabyMonitorPage::_finishRecording()
{
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    const std::shared_ptr<MonitorRecordingSession> session = runtime ? runtime->recordingSession() : nullptr;
    if (!session)
        return wendl::Future<void>::ready();
    if (recordFinishing_)
        return *recordFinishing_;
    recordFailed_ = false;
    const auto steps = [](BabyMonitorPage *self, wendl::Liveness::Watch alive,
                          std::shared_ptr<MonitorRecordingSession> session) -> QCoro::Task<> {
        bool failed = false;
        try {
            (void)co_await session->stopLocally();
        } catch (...) {
            failed = true;
            qCWarning(lcPages).noquote() << "The recording did not finish:"
                                         << wendl::describeException(std::current_exception());
        }
        if (!alive.alive())
            co_return;
        self->recordFinishing_.reset();
        if (self->mounted()) {
            if (failed)
                self->recordFailed_ = true;
            self->rebuild();
        }
    };
    const wendl::Future<void> finishing = wendl::share(steps(this, alive_.watch(), session));
    // Stored only while pending, for the same reason as a start's future.
    if (!finishing.isReady())
        recordFinishing_ = finishing;
    rebuild();
    return finishing;
}

// Asks before deleting. The foreground is checked before and after the question, and
// _recordActionWork() then makes sure that no other recording action has begun meanwhile.
QCoro::Task<> BabyMonitorPage::_discardRecording()
{
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    const std::shared_ptr<MonitorRecordingSession> session = runtime ? runtime->recordingSession() : nullptr;
    if (!session || recordWorking_ || !_foreground())
        co_return;
    const wendl::Liveness::Watch alive = alive_.watch();
    QCoro::Task<bool> asking = confirmRecordingDeletion(context_, *texts_);
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !alive.alive() || !_foreground())
        co_return;
    co_await _recordActionWork([session]() -> QCoro::Task<> { co_await session->discardLocally(); });
}

// Runs one keep, discard or preview at a time and turns an exception into recordFailed_. The
// function object is a parameter held by this coroutine's frame, so what its lambda captured stays
// valid until the awaited action has ended.
QCoro::Task<> BabyMonitorPage::_recordActionWork(std::function<QCoro::Task<>()> action)
{
    if (recordWorking_ || !_foreground())
        co_return;
    const wendl::Liveness::Watch alive = alive_.watch();
    recordWorking_ = true;
    recordFailed_ = false;
    rebuild();
    try {
        QCoro::Task<> working = action();
        co_await std::move(working);
    } catch (...) {
        qCWarning(lcPages).noquote() << "A recording action failed:"
                                     << wendl::describeException(std::current_exception());
        if (alive.alive() && mounted())
            recordFailed_ = true;
    }
    if (alive.alive() && mounted()) {
        recordWorking_ = false;
        rebuild();
    }
}

// Stops a running monitor if needed, shows the finished recording and then brings the session's
// completed entry into line with the store. It runs as a recording action, so keep and discard are
// refused until the preview has closed.
QCoro::Task<> BabyMonitorPage::_previewCompleted()
{
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    const std::shared_ptr<MonitorRecordingSession> session = runtime ? runtime->recordingSession() : nullptr;
    if (!session || !session->completed())
        co_return;
    // A copy, because the session's completed recording can be replaced or cleared while the
    // preview is open. Its id is what the later checks compare.
    const MonitorRecording recording = *session->completed();
    const wendl::Liveness::Watch alive = alive_.watch();
    co_await _recordActionWork([this, alive, session, recording]() -> QCoro::Task<> {
        const bool leave = co_await _beforeArchive();
        if (!leave || !alive.alive() || !mounted() || !_foreground())
            co_return;
        co_await showMonitorRecordingPreview(context_, recording, peerName_);
        // If the session has moved on to another completed recording, that one must not be
        // overwritten with this one's row.
        if (!alive.alive() || !mounted() || !session->completed() || session->completed()->id() != recording.id())
            co_return;
        // The preview may have kept or deleted it: the store's row is its state now.
        std::optional<MonitorRecording> now;
        std::optional<QString> cursor;
        // Reads page by page until the row turns up or no cursor is left. If the first page lacks
        // it and gives a cursor, a second is read; once the row is found there, the cursor is
        // emptied and the loop ends.
        do {
            // Asked before each page, since the store can go away during a wait. Returning here
            // leaves the completed entry as it was.
            if (!session->hasStore())
                co_return;
            MonitorRecordingPage page = co_await session->store().recentPage(cursor);
            for (MonitorRecording &row : page.recordings) {
                if (row.id() == recording.id())
                    now = std::move(row);
            }
            cursor = now ? std::nullopt : page.cursor;
        } while (cursor);
        // If no page had the row, now is empty and the completed entry is cleared, which is how a
        // recording deleted in the preview disappears from this page.
        if (alive.alive() && mounted() && session->completed() && session->completed()->id() == recording.id())
            session->setCompleted(std::move(now));
    });
}

void BabyMonitorPage::back()
{
    if (!disposed_)
        run(_leave(), "Leaving the baby monitor");
}

// Closes what the page owns first and asks for the pop afterwards. If closing fails, the page
// stays open with an error, and back() can try again.
QCoro::Task<> BabyMonitorPage::_leave()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    bool failed = false;
    try {
        co_await _closeOwned();
    } catch (...) {
        failed = true;
        qCWarning(lcPages).noquote() << "The baby monitor did not close:"
                                     << wendl::describeException(std::current_exception());
    }
    if (!alive.alive() || !mounted())
        co_return;
    if (failed) {
        busy_ = false;
        pageError_ = BabyMonitorPageError::generic;
        rebuild();
        co_return;
    }
    // Set and announced before the pop is requested, so the view already allows leaving when the
    // request arrives.
    canPop_ = true;
    rebuild();
    Q_EMIT popRequested();
}

// Shuts down scan, preparation, runtime and video output in that order. Both leaving and dispose()
// use it; while a close is pending they share its future, and once that is ready a new call starts
// another.
wendl::Future<void> BabyMonitorPage::_closeOwned()
{
    // Set before anything is awaited, so coroutines resuming during the close find _foreground()
    // false and start nothing new.
    closed_ = true;
    ticker_.reset();
    ++session_->generation;
    if (closing_ && !closing_->isReady())
        return *closing_;
    const std::shared_ptr<BabyMonitorRuntime> runtime = session_->runtime;
    if (runtime)
        disconnect(runtimeChanges_);
    // Receives its own copies of the pointers and no page, because dispose() also runs it from the
    // destructor and the steps may outlast the object.
    const auto steps = [](std::shared_ptr<Session> session, AppServices *services, std::shared_ptr<QrImageScan> scan,
                          std::optional<wendl::Future<void>> preparing,
                          std::shared_ptr<platform::LocalMonitorVideoOutput> output) -> QCoro::Task<> {
        if (scan) {
            QCoro::Task<> cancelling = scan->cancel();
            co_await std::move(cancelling);
        }
        // An installation still under way can yet put a runtime into the session. Waiting for it
        // keeps that runtime from being left running after the page has closed.
        if (!session->runtime && preparing) {
            try {
                co_await *preparing;
            } catch (...) {
                // its failure is the preparation's own
            }
        }
        if (const std::shared_ptr<BabyMonitorRuntime> runtime = session->runtime) {
            // A runtime that is the registered one is closed by removing it from the services. If
            // another one is registered, or none, this one is closed directly and the registry is
            // left alone.
            if (services && services->contains<BabyMonitorRuntime>()
                && services->readShared<BabyMonitorRuntime>() == runtime) {
                co_await services->remove<BabyMonitorRuntime>();
            } else {
                co_await runtime->onClose();
            }
        }
        // Comes after the runtime, whose own shutdown may still call closeVideoOutput on the same
        // output.
        if (output)
            co_await output->close();
    };
    const wendl::Future<void> closing =
        wendl::share(steps(session_, services_, scan_, preparing_, videoOutput_));
    closing_ = closing;
    return closing;
}

// Runs its work once, whether called directly or by the destructor. The signals are disconnected
// first, so nothing calls back into the page while it is being taken apart.
void BabyMonitorPage::dispose()
{
    if (disposed_)
        return;
    // A page that was never attached has no runtime, scan or output, so there is nothing to close.
    const bool attached = services_ != nullptr;
    disconnect(lifecycleChanges_);
    disconnect(runtimeChanges_);
    disconnect(videoChanges_);
    ticker_.reset();
    if (attached) {
        const wendl::Future<void> closing = _closeOwned();
        // The close goes on detached, since a destructor cannot wait for it. The lambda is given
        // the future alone and does not refer to the page.
        run([](wendl::Future<void> closing) -> QCoro::Task<> {
            try {
                co_await closing;
            } catch (...) {
                // the page is gone; nothing shows the failure
            }
        }(closing),
            "Closing the baby monitor page");
    }
    disposed_ = true;
}

} // namespace wendloper

/*
 * Drives the recording preview screen from its opening to the release of its controller. begin()
 * installs a controller from the registry and then opens the recording, while attach() takes a
 * ready controller and goes straight to opening. User actions run as detached coroutines that hold
 * their own controller reference and check after each wait whether the page still exists before
 * touching it. Every way out, by back, deletion or destruction, meets in _closeOwned(), which runs
 * one close at a time and waits for a preparation still under way.
 */
#include "view/pages/monitor/monitor_recording_preview_page.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "view/pages/monitor/monitor_ports.h"
#include "view/pages/root/qml_page_builder.h"
#include "service/monitor/monitor_recording_preview.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/babyphone/recording_labels.h"

#include "core/errors.h"

#include <cmath>

namespace wendloper {

using SharedRecording = std::shared_ptr<const MonitorRecording>;

QCoro::Task<> showMonitorRecordingPreview(QObject *context, MonitorRecording recording,
                                          std::optional<QString> peerName)
{
    // The recording travels as a shared pointer to const, the exact type begin() asks the QVariant
    // for. A missing peer name is sent as an empty string, which begin() turns back into no name.
    const wendl::Future<QVariant> closed = AppServiceContext::ui(context).open(qmlPageBuilder(
        QString::fromLatin1(kMonitorRecordingPreviewPageUrl), QStringLiteral("The recording preview page"),
        {{QStringLiteral("recording"), QVariant::fromValue(std::make_shared<const MonitorRecording>(std::move(recording)))},
         {QStringLiteral("peerName"), peerName.value_or(QString())}}));
    co_await closed;
}

MonitorRecordingPreviewPage::MonitorRecordingPreviewPage(QObject *parent) : QObject(parent) {}

void MonitorRecordingPreviewPage::begin(const QVariant &recording, const QString &peerName)
{
    // Any sign of an earlier begin() or attach(), or of disposal, makes a repeated call do
    // nothing.
    if (services_ || controller_ || disposed_ || preparing_)
        return;
    // A QVariant holding another type yields a null pointer here, which the check below turns into
    // an error.
    const SharedRecording shown = recording.value<SharedRecording>();
    try {
        if (!shown)
            wendl::raise<wendl::ArgumentError>("No recording to preview");
        services_ = &AppServiceContext::services(this);
        texts_ = AppLocalizations::of(this);
        if (!texts_)
            texts_ = lookupAppLocalizations(u"en");
        localeName_ = texts_->localeName();
        // Both the lifecycle and the gate are optional; _foreground() counts a missing one as
        // satisfied.
        if (services_->contains<ApplicationState>())
            lifecycle_ = services_->readShared<ApplicationState>();
        if (services_->contains<ForegroundGate>())
            gate_ = services_->readShared<ForegroundGate>();
    } catch (...) {
        qCCritical(lcPages).noquote() << "Failed to attach the recording preview page to its services:"
                                       << wendl::describeException(std::current_exception());
        return;
    }
    // Must be set before the installation starts, because _prepare() dereferences it.
    recording_ = *shown;
    if (lifecycle_) {
        // Leaving the resumed state releases the read. Coming back only refreshes the view, since
        // _foreground() may have changed its answer.
        lifecycleChanges_ = connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, [this] {
            if (!lifecycle_->resumed())
                run(_suspend(), "Releasing a recording");
            Q_EMIT changed();
        });
    }
    if (!peerName.isEmpty())
        peerName_ = peerName;
    // Shared, so that the close can wait for the same installation that the view reports as
    // preparing.
    preparing_ = wendl::share(_install());
    Q_EMIT changed();
}

QCoro::Task<> MonitorRecordingPreviewPage::_install()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    // A copy of the holder, not of its content: the installed controller can be stored there even
    // if the page is destroyed during the wait, and the close finds it.
    const auto held = held_;
    std::shared_ptr<MonitorRecordingPreview> controller;
    try {
        const std::shared_ptr<BabyMonitorPorts> ports =
            services_->contains<BabyMonitorPorts>() ? services_->readShared<BabyMonitorPorts>() : nullptr;
        if (!ports || !ports->recordingPreview)
            wendl::raise<wendl::StateError>("Recording preview unavailable");
        const wendl::Liveness::Watch watch = alive_.watch();
        // The callback can outlive the page, so it asks the watch before it touches any member.
        controller = co_await ports->recordingPreview(*services_, [this, watch] { return watch.alive() && _foreground(); });
        *held = controller;
    } catch (...) {
        qCWarning(lcPages).noquote() << "The recording preview did not install:"
                                     << wendl::describeException(std::current_exception());
    }
    if (!alive.alive() || disposed_ || leaving_) {
        // Left meanwhile: the close waits for this installation and gives the controller back.
        co_return;
    }
    if (!controller) {
        failed_ = true;
        // Drops the preparation so that the view shows the failure instead of progress; this
        // coroutine still runs to its end.
        preparing_.reset();
        Q_EMIT changed();
        co_return;
    }
    controller_ = controller;
    changes_ = connect(controller_.get(), &AppLifecycle::changed, this, &MonitorRecordingPreviewPage::changed);
    // Awaited inside the installation, so preparing_ covers both the install and the first
    // opening.
    co_await _prepare();
}

MonitorRecordingPreviewPage::~MonitorRecordingPreviewPage()
{
    dispose();
}

void MonitorRecordingPreviewPage::attach(std::shared_ptr<MonitorRecordingPreview> controller, MonitorRecording recording,
                                         std::optional<QString> peerName,
                                         std::shared_ptr<const AppLocalizations> texts, QString localeName,
                                         AppServices *services)
{
    if (controller_ || disposed_ || !controller)
        return;
    // The holder gets the controller too, because the close works from held_ and never looks at
    // controller_.
    controller_ = std::move(controller);
    *held_ = controller_;
    recording_ = std::move(recording);
    peerName_ = std::move(peerName);
    texts_ = std::move(texts);
    localeName_ = std::move(localeName);
    services_ = services;
    changes_ = connect(controller_.get(), &AppLifecycle::changed, this, &MonitorRecordingPreviewPage::changed);
    preparing_ = wendl::share(_prepare());
    Q_EMIT changed();
}

void MonitorRecordingPreviewPage::run(QCoro::Task<> task, const char *what)
{
    wendl::runDetached(std::move(task), QString::fromLatin1(what));
}

QCoro::Task<> MonitorRecordingPreviewPage::_prepare()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    // Keeps the controller alive across the wait, independently of the page's member.
    const std::shared_ptr<MonitorRecordingPreview> controller = controller_;
    bool failure = false;
    try {
        // A screen that is not in front does not open the recording; it only makes sure that no
        // read is held.
        if (!_foreground()) {
            co_await controller->closeRead();
        } else {
            co_await controller->open(*recording_);
        }
    } catch (...) {
        failure = true;
        qCWarning(lcPages).noquote() << "The recording did not open:"
                                     << wendl::describeException(std::current_exception());
    }
    if (!alive.alive() || disposed_)
        co_return;
    if (failure)
        failed_ = true;
    // Without a registry the finished future is dropped here. With one it stays for the close, and
    // prepared_ ends the preparing state instead.
    if (!services_)
        preparing_.reset();
    // The installation's future, which the page keeps for its close, is ready only after this
    // last change is told: the view reads the preparation as ended from here on.
    prepared_ = true;
    Q_EMIT changed();
}

bool MonitorRecordingPreviewPage::busy() const
{
    return inputs().busy || inputs().preparing;
}

MonitorRecordingPreviewPageInputs MonitorRecordingPreviewPage::inputs() const
{
    MonitorRecordingPreviewPageInputs in;
    // prepared_ is needed because the last change is emitted from inside the coroutine, when its
    // future is not ready yet.
    in.preparing = preparing_.has_value() && !preparing_->isReady() && !prepared_;
    in.busy = busy_;
    in.failed = failed_;
    in.leaving = leaving_;
    in.controller = controller_ != nullptr;
    if (recording_)
        in.kind = recording_->kind();
    if (!controller_)
        return in;
    const MonitorRecordingPreview &c = *controller_;
    // The page's own action and the controller's work count alike: a seek makes the page busy even
    // though busy_ is false.
    in.busy = in.busy || c.opening() || c.closing() || c.seeking() || c.toggling();
    in.controllerError = c.error() != nullptr;
    if (c.selected())
        in.selected = c.selected()->state();
    in.image = c.image().has_value();
    in.playing = c.playing();
    in.completed = c.completed();
    in.loaded = c.loaded();
    in.duration = c.effectiveDuration();
    in.position = c.position();
    // The slider works in fractional microseconds; 1500.6 becomes 1501.
    if (drag_)
        in.drag = std::chrono::microseconds(std::llround(*drag_));
    return in;
}

MonitorRecordingPreviewPageView MonitorRecordingPreviewPage::decided() const
{
    return texts_ ? decideMonitorRecordingPreviewPage(inputs(), *texts_) : MonitorRecordingPreviewPageView{};
}

QVariantMap MonitorRecordingPreviewPage::view() const
{
    if (!texts_)
        return {};
    const MonitorRecordingPreviewPageView v = decided();
    // Indexed by the control's enum value, so the order must match the enum: 0 is play, 1 pause, 2
    // replay. A new control needs an entry here.
    static const char *const controls[] = {"play", "pause", "replay"};
    return {{QStringLiteral("progress"), v.progress},
            {QStringLiteral("failure"), v.failure},
            {QStringLiteral("retry"), v.retry},
            {QStringLiteral("leaveRetry"), v.leaveRetry},
            {QStringLiteral("player"), v.player},
            {QStringLiteral("waiting"), v.waiting},
            {QStringLiteral("control"), QString::fromLatin1(controls[int(v.control)])},
            {QStringLiteral("controlLabel"), v.controlLabel},
            {QStringLiteral("controlEnabled"), v.controlEnabled},
            {QStringLiteral("sliderMax"), double(v.sliderMax.count())},
            {QStringLiteral("sliderValue"), double(v.sliderValue.count())},
            {QStringLiteral("sliderEnabled"), v.sliderEnabled},
            {QStringLiteral("timeLine"), v.timeLine},
            {QStringLiteral("keep"), v.keep},
            {QStringLiteral("remove"), v.remove},
            {QStringLiteral("buttonsEnabled"), v.buttonsEnabled}};
}

QVariantMap MonitorRecordingPreviewPage::summary() const
{
    if (!controller_ || !controller_->selected() || !texts_)
        return {};
    return recordingSummaryMap(recordingSummary(*controller_->selected(), peerName_, localeName_, *texts_));
}

qint64 MonitorRecordingPreviewPage::textureId() const
{
    const std::optional<RecordingPreviewImage> image = controller_ ? controller_->image() : std::nullopt;
    return image ? image->textureId : -1;
}

double MonitorRecordingPreviewPage::aspectRatio() const
{
    const std::optional<RecordingPreviewImage> image = controller_ ? controller_->image() : std::nullopt;
    // The cast comes before the division: 1920 by 1080 gives about 1.78, where integers would give
    // 1. A height of zero gives 0 instead of a division by zero.
    return image && image->height > 0 ? double(image->width) / image->height : 0;
}

void MonitorRecordingPreviewPage::toggle()
{
    if (!controller_ || !decided().controlEnabled || !_foreground())
        return;
    const std::shared_ptr<MonitorRecordingPreview> controller = controller_;
    // The controller is a parameter and not a capture: parameters are copied into the coroutine's
    // frame, while captures would die with the temporary lambda.
    run([](std::shared_ptr<MonitorRecordingPreview> controller) -> QCoro::Task<> { co_await controller->toggle(); }(
            controller),
        "Playing a recording");
}

void MonitorRecordingPreviewPage::drag(double position)
{
    if (!controller_ || !decided().sliderEnabled)
        return;
    // Only the shown position moves during a drag; the seek waits for release().
    drag_ = position;
    Q_EMIT changed();
}

void MonitorRecordingPreviewPage::release()
{
    if (!controller_ || !drag_)
        return;
    // The target is taken from the decided view, so the seek goes to the value the slider shows
    // and not to the raw drag position.
    const MonitorRecordingPreviewPageView v = decided();
    const wendl::Micros target = v.sliderValue;
    const std::shared_ptr<MonitorRecordingPreview> controller = controller_;
    run([](MonitorRecordingPreviewPage *page, wendl::Liveness::Watch alive,
           std::shared_ptr<MonitorRecordingPreview> controller, wendl::Micros target) -> QCoro::Task<> {
        try {
            co_await controller->seek(target);
        } catch (...) {
            // the controller records its playback failures
        }
        // The drag is cleared only after the seek has ended, successful or not; until then
        // inputs() keeps reporting the dragged position.
        if (alive.alive() && !page->disposed_) {
            page->drag_.reset();
            Q_EMIT page->changed();
        }
    }(this, alive_.watch(), controller, target),
        "Seeking in a recording");
}

// Runs one user action at a time and turns its exception into failed_, so callers learn of a
// failure from that flag. The action lives in this coroutine's frame, which keeps the captures of
// the lambdas passed in valid until they finish.
QCoro::Task<> MonitorRecordingPreviewPage::_perform(std::function<QCoro::Task<>()> action)
{
    if (busy_ || !_foreground())
        co_return;
    const wendl::Liveness::Watch alive = alive_.watch();
    busy_ = true;
    failed_ = false;
    Q_EMIT changed();
    try {
        co_await action();
    } catch (...) {
        if (alive.alive() && !disposed_)
            failed_ = true;
        qCWarning(lcPages).noquote() << "The recording action failed:"
                                     << wendl::describeException(std::current_exception());
    }
    // After disposal nothing is written or emitted any more, so busy_ is left as it is.
    if (!alive.alive() || disposed_)
        co_return;
    busy_ = false;
    Q_EMIT changed();
}

void MonitorRecordingPreviewPage::keep()
{
    if (!controller_ || !decided().keep || !decided().buttonsEnabled)
        return;
    const std::shared_ptr<MonitorRecordingPreview> controller = controller_;
    run(_perform([controller]() -> QCoro::Task<> { co_await controller->keepSelected(); }), "Keeping a recording");
}

void MonitorRecordingPreviewPage::remove()
{
    if (!controller_ || !decided().remove || !decided().buttonsEnabled)
        return;
    run(_delete(), "Deleting a recording");
}

QCoro::Task<> MonitorRecordingPreviewPage::_delete()
{
    if (busy_ || !_foreground() || !controller_ || !texts_)
        co_return;
    const wendl::Liveness::Watch alive = alive_.watch();
    // The dialog gets the texts by reference, so this copy keeps them alive while it is open.
    const std::shared_ptr<const AppLocalizations> texts = texts_;
    bool confirmed = false;
    // A dialog that fails counts as not confirmed, and nothing is deleted.
    try {
        confirmed = co_await confirmRecordingDeletion(this, *texts);
    } catch (...) {
        qCWarning(lcPages).noquote() << "The deletion was not asked:"
                                     << wendl::describeException(std::current_exception());
    }
    // The page may have been left or lost the focus while the dialog was open, so the conditions
    // are asked again.
    if (!alive.alive() || !confirmed || !_foreground())
        co_return;
    const std::shared_ptr<MonitorRecordingPreview> controller = controller_;
    co_await _perform([controller]() -> QCoro::Task<> { co_await controller->removeSelected(); });
    // _perform() swallows exceptions and may also decline to run, so both signs are needed: no
    // failure, and the controller no longer has a selection. Otherwise the screen stays open.
    if (alive.alive() && !disposed_ && !failed_ && !controller->selected())
        co_await _leave();
}

void MonitorRecordingPreviewPage::retry()
{
    const MonitorRecordingPreviewPageView v = decided();
    // After a failed leave, Retry repeats the leave and not the opening.
    if (v.leaveRetry) {
        if (!closing_)
            run(_leave(), "Leaving the recording");
        return;
    }
    if (!controller_ || !v.retry)
        return;
    const std::shared_ptr<MonitorRecordingPreview> controller = controller_;
    const MonitorRecording recording = *recording_;
    run(_perform([controller, recording]() -> QCoro::Task<> {
            // The old read is closed before the same recording is opened again. The recording is
            // copied into the action, so it does not depend on the page during the waits.
            co_await controller->closeRead();
            co_await controller->open(recording);
        }),
        "Opening a recording again");
}

QCoro::Task<> MonitorRecordingPreviewPage::_suspend()
{
    if (!controller_)
        co_return;
    const wendl::Liveness::Watch alive = alive_.watch();
    const std::shared_ptr<MonitorRecordingPreview> controller = controller_;
    // A success needs no signal from here, as the controller's own changes reach the view through
    // changes_.
    try {
        co_await controller->closeRead();
    } catch (...) {
        if (alive.alive() && !disposed_) {
            failed_ = true;
            Q_EMIT changed();
        }
    }
}

bool MonitorRecordingPreviewPage::_foreground() const
{
    // Checked before every play, keep, delete and reopen, and also handed to the installed
    // controller as its visibility.
    return !leaving_ && !disposed_ && foreground_ && (!lifecycle_ || lifecycle_->resumed())
           && (!gate_ || gate_->appHasForegroundFocus());
}

void MonitorRecordingPreviewPage::setForeground(bool routeCurrent)
{
    if (disposed_)
        return;
    foreground_ = routeCurrent;
    // It does not reopen by itself: the play control does.
    if (!_foreground())
        run(_suspend(), "Releasing a recording");
    Q_EMIT changed();
}

void MonitorRecordingPreviewPage::back()
{
    // A close under way is not started twice; after a failed one closing_ is empty again and back
    // works once more.
    if (!disposed_ && !closing_)
        run(_leave(), "Leaving the recording");
}

QCoro::Task<> MonitorRecordingPreviewPage::_leave()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    bool failure = false;
    try {
        co_await _closeOwned();
    } catch (...) {
        failure = true;
        qCWarning(lcPages).noquote() << "The recording was not released:"
                                     << wendl::describeException(std::current_exception());
    }
    if (!alive.alive() || disposed_)
        co_return;
    if (failure) {
        // Clearing the future allows another attempt. leaving_ stays set, so _foreground() stays
        // false and playing, keeping, deleting and reopening remain refused.
        closing_.reset();
        failed_ = true;
        Q_EMIT changed();
        co_return;
    }
    // Set and announced before the pop is requested, so the view already allows the pop when the
    // request arrives.
    canPop_ = true;
    Q_EMIT changed();
    Q_EMIT popRequested();
}

wendl::Future<void> MonitorRecordingPreviewPage::_closeOwned()
{
    // Later callers share the close in progress, so a dispose() during a leave does not release
    // the controller a second time.
    if (closing_)
        return *closing_;
    // Set before the steps start, so that an installation finishing meanwhile stops without
    // adopting its controller.
    leaving_ = true;
    // Takes everything as parameters and never touches the page, so it can finish after the page
    // is destroyed.
    const auto steps = [](std::shared_ptr<std::shared_ptr<MonitorRecordingPreview>> held, AppServices *services,
                          std::optional<wendl::Future<void>> preparing) -> QCoro::Task<> {
        // The read is closed before the wait, because the preparation may itself be in the middle
        // of opening the recording.
        if (*held)
            co_await (*held)->closeRead();
        if (preparing) {
            try {
                co_await *preparing;
            } catch (...) {
                // its failure is the preparation's own
            }
        }
        // Read again after the wait, as the installation may have filled the holder only now. For
        // the same reason the read is closed a second time: the preparation may have opened it
        // since.
        const std::shared_ptr<MonitorRecordingPreview> controller = *held;
        if (!controller)
            co_return;
        co_await controller->closeRead();
        // The registry may hold another page's controller by now. Only this page's own is removed
        // from it; one that is not registered there is closed directly.
        if (services && services->contains<MonitorRecordingPreview>()
            && services->readShared<MonitorRecordingPreview>() == controller) {
            co_await services->remove<MonitorRecordingPreview>();
        } else {
            co_await controller->onClose();
        }
    };
    const wendl::Future<void> closing = wendl::share(steps(held_, services_, preparing_));
    closing_ = closing;
    Q_EMIT changed();
    return closing;
}

void MonitorRecordingPreviewPage::dispose()
{
    if (disposed_)
        return;
    // The controller and the lifecycle can outlive the page, so their signals are cut before the
    // close begins.
    disconnect(changes_);
    disconnect(lifecycleChanges_);
    // Services alone are reason enough to close: an installation may still be running, with its
    // controller not yet adopted.
    if (controller_ || services_) {
        const wendl::Future<void> closing = _closeOwned();
        run([](wendl::Future<void> closing) -> QCoro::Task<> {
            try {
                co_await closing;
            } catch (...) {
                // the page is gone; nothing shows the failure
            }
        }(closing),
            "Closing the recording preview");
    }
    // From here on, coroutines that resume see the flag and leave the page's state alone. The
    // destructor's own call to dispose() then returns at once.
    disposed_ = true;
}

} // namespace wendloper

/*
 * Runs the voice capture page: opening it, tying it to a capture controller, and turning the
 * controller's state into labels, buttons and actions. Outside events such as focus, route and
 * runtime changes go through _sync, which works out whether the page is in the foreground and
 * tells the controller; controller changes go through _changed. Both end in rebuild, after which
 * the view is computed anew by decided. Presses run as detached coroutines guarded by an action
 * that becomes void when the foreground is lost. The controller is registered in the services by
 * attach and removed by dispose.
 */
#include "view/pages/bitchat/bitchat_voice_capture_page.h"

#include "controller/app_service_context.h"
#include "controller/bitchat_voice_duration.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "platform/tap_feedback.h"
#include "service/bitchat/bitchat_history_errors.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/shell/app_ui.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/widgets/page_model.h"

#include "core/errors.h"

#include <QTimer>

namespace wendloper {

namespace {

using State = BitchatVoiceCaptureState;

// One second in microseconds, the pace at which the remaining time is redrawn during a recording.
constexpr wendl::Micros kRefresh{1'000'000};

void logFailure(const AppServices *services, const QString &text)
{
    const std::shared_ptr<LoggingService> logging = services ? registeredOrNone<LoggingService>(*services) : nullptr;
    if (logging) {
        logging->logger().error(text);
    } else {
        qCWarning(lcPages).noquote() << text;
    }
}

// Tells whether a stored exception is an E or derives from it. An exception_ptr cannot be
// inspected directly, so it is rethrown and caught here; a null one gives false.
template<typename E>
bool holds(const std::exception_ptr &error)
{
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// Depends on nothing but its arguments, so the same inputs give the same view. The order of the
// branches is the priority of the messages: the first match wins in the status, problem and button
// chains.
BitchatVoiceCaptureView decideBitchatVoiceCapture(const BitchatVoiceCaptureInputs &in, const AppLocalizations &t)
{
    BitchatVoiceCaptureView view;
    view.title = t.voiceMessageLabel();
    view.nickname = in.nickname;
    view.loading = !in.hasController;
    // Without a controller there is nothing to decide: title, nickname and the loading flag are
    // set, and the remaining fields keep their defaults.
    if (!in.hasController) {
        return view;
    }
    if (in.isPublic) {
        view.areaNotice = t.areaVisible();
    }
    if (in.state == State::sent) {
        view.status = in.isPublic ? t.talkiePublicQueued() : t.talkieQueued();
    } else if (in.state == State::sending) {
        view.status = t.messageSendingLabel();
    } else if (in.state == State::preparing) {
        view.status = t.babyMonitorRecordPreparing();
    } else if (in.state == State::recording) {
        view.status = t.babyMonitorRecording();
    } else if (in.prepared) {
        view.status = t.recordingReady();
    } else {
        view.status = t.recordVoiceAction();
    }
    // A prepared clip shows its own length, otherwise the time left is shown. With a maximum of 60
    // s and 15 s elapsed, 45 s goes to the formatter; with a prepared clip of 15 s, 15 s does.
    // Without a maximum the text stays empty.
    if (in.maximum) {
        view.timeText = in.prepared ? formatBitchatVoiceDuration(in.clipDuration, in.languageTag)
                                    : t.fileRemainingLabel(formatBitchatVoiceDuration(*in.maximum - in.elapsed,
                                                                                      in.languageTag));
    }
    view.progress = in.busy;
    view.progressLabel = t.babyMonitorRecordPreparing();
    // Only one problem is shown, the more basic one first: an inactive controller that also holds
    // a microphone error reports unavailable, not permission. The generic text is left for errors
    // that neither typed test recognised.
    if (!in.active) {
        view.problemKind = BitchatVoiceProblem::unavailable;
        view.problem = t.talkieUnavailable();
    } else if (!in.hasInput) {
        view.problemKind = BitchatVoiceProblem::busy;
        view.problem = t.talkieBusy();
    } else if (in.microphoneError) {
        view.problemKind = BitchatVoiceProblem::permission;
        view.problem = t.error_permission();
    } else if (in.tooLargeError) {
        view.problemKind = BitchatVoiceProblem::shorter;
        view.problem = t.bitchatVoiceShorter();
    } else if (in.hasError) {
        view.problemKind = BitchatVoiceProblem::generic;
        view.problem = t.error_generic();
    }
    // Tested before prepared, so a clip still held after sending does not bring the send button
    // back; the button then offers a new recording.
    if (in.state == State::sent) {
        view.primaryLabel = t.messageSentLabel();
        view.primaryIcon = QStringLiteral("check");
        view.primaryEnabled = in.canRecord;
        view.primaryPress = BitchatVoicePress::record;
        // Exclusive presses, which are the ones that record, replace each other in primaryAction_;
        // the others are collected in gestures_ until they finish.
        view.primaryExclusive = true;
    } else if (in.prepared) {
        view.primaryLabel = t.sendMessageAction();
        view.primaryIcon = QStringLiteral("send");
        view.primaryEnabled = in.canSend;
        view.primaryPress = BitchatVoicePress::send;
        view.primaryExclusive = false;
    } else if (in.state == State::recording) {
        view.primaryLabel = t.stopRecordingAction();
        view.primaryIcon = QStringLiteral("stop");
        view.primaryEnabled = in.active && !in.busy;
        view.primaryPress = BitchatVoicePress::finish;
        view.primaryExclusive = false;
    } else {
        view.primaryLabel = t.recordVoiceAction();
        view.primaryIcon = QStringLiteral("mic");
        view.primaryEnabled = in.canRecord;
        view.primaryPress = BitchatVoicePress::record;
        view.primaryExclusive = true;
    }
    // One button serves as cancel and retry. While something is running or a clip is waiting it
    // reads cancel, even beside an error; with an error alone it reads retry. During sending it is
    // hidden, and while a cancel is under way it is shown but disabled.
    const bool running = in.busy || in.state == State::recording || in.prepared;
    view.secondaryShown = in.state != State::sending && (running || in.hasError);
    view.secondaryLabel = running ? t.cancel() : t.retryAction();
    view.secondaryEnabled = view.secondaryShown && !in.cancelling;
    return view;
}

QCoro::Task<bool> showBitchatVoiceCapture(QPointer<QObject> context, QString nickname, QPointer<QObject> runtime,
                                          BitchatVoiceCaptureFactory factory, std::function<bool()> canOpen,
                                          bool isPublic)
{
    if (!context || !canOpen || !canOpen()) {
        co_return false;
    }
    AppServices *services = nullptr;
    try {
        services = &AppServiceContext::services(context);
        // The page registers its own controller in attach, so one left from an earlier page is
        // removed first, and the removal is awaited before the new page is made.
        if (services->contains<BitchatVoiceCaptureController>()) {
            co_await services->remove<BitchatVoiceCaptureController>();
        }
        // The await above may have suspended for a while: the context can be gone and the answer
        // of canOpen can have changed, so both are tested again.
        if (!context || !canOpen()) {
            co_return false;
        }
        AppUi &ui = AppServiceContext::ui(context);
        // The handle lives while the builder does, which is until the page has been built.
        const auto handle = std::make_shared<BitchatVoiceCaptureHandle>(std::move(nickname), isPublic,
                                                                        std::move(runtime), std::move(factory));
        const PageBuilder page = qmlPageBuilder(
            QString::fromLatin1(kBitchatVoiceCapturePageUrl), QStringLiteral("The Bitchat voice capture page"),
            {{QStringLiteral("captureHandle"), QVariant::fromValue<QObject *>(handle.get())}});
        const wendl::Future<QVariant> closed = ui.open([page, handle](QObject *parent) { return page(parent); });
        const QVariant result = co_await closed;
        co_return result.toBool();
    } catch (...) {
        logFailure(services, QStringLiteral("The Bitchat voice capture page did not open: ") +
                                 wendl::describeException(std::current_exception()));
    }
    co_return false;
}

BitchatVoiceCapturePage::BitchatVoiceCapturePage(QObject *parent) : QObject(parent) {}

BitchatVoiceCapturePage::~BitchatVoiceCapturePage()
{
    dispose();
}

void BitchatVoiceCapturePage::begin(QObject *handle)
{
    const auto *given = qobject_cast<BitchatVoiceCaptureHandle *>(handle);
    // services_ doubles as the mark of a finished attach, so a second begin does nothing, as does
    // one with an object of another type.
    if (services_ || disposed_ || !given) {
        return;
    }
    PageModel::attach(this, lcPages, "Failed to attach the Bitchat voice capture page to its services:",
                      [&](AppServices &services) {
                          std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
                          // Falls back to the English texts when no localizations are found for
                          // this object.
                          attach(services, *given, texts ? texts : lookupAppLocalizations(u"en"));
                      });
}

void BitchatVoiceCapturePage::attach(AppServices &services, const BitchatVoiceCaptureHandle &handle,
                                     std::shared_ptr<const AppLocalizations> texts)
{
    if (services_ || disposed_) {
        return;
    }
    services_ = &services;
    texts_ = std::move(texts);
    // The values needed later are copied, so the page does not depend on the handle after attach.
    nickname_ = handle.nickname;
    public_ = handle.isPublic;
    lifecycle_ = registeredOrNone<ApplicationState>(services);
    gate_ = registeredOrNone<ForegroundGate>(services);
    if (lifecycle_) {
        lifecycleSubscription_ = connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, [this] { _sync(); });
    }
    // The runtime is known only as a QObject, so the signal is looked up by name and connected by
    // string. A runtime without changed() is accepted but not followed.
    if (handle.runtime && handle.runtime->metaObject()->indexOfSignal("changed()") >= 0) {
        runtimeSubscription_ = connect(handle.runtime.data(), SIGNAL(changed()), this, SLOT(runtimeChanged()));
    }
    if (const std::shared_ptr<wendl::TimeSource> time = registeredOrNone<wendl::TimeSource>(services)) {
        const QPointer<BitchatVoiceCapturePage> self(this);
        // The callback holds a QPointer, so a tick that comes after the page is destroyed does
        // nothing.
        refresh_ = time->periodic(kRefresh, [self] {
            if (self) {
                self->refresh();
            }
        });
    }
    try {
        // A missing factory, a null result or a throw leaves controller_ empty, and the page stays
        // in its loading view. The member is set only after the registration succeeded.
        std::shared_ptr<BitchatVoiceCaptureController> made = handle.factory ? handle.factory(services) : nullptr;
        if (made) {
            services.add<BitchatVoiceCaptureController>(made);
            controller_ = std::move(made);
            controllerSubscription_ =
                connect(controller_.get(), &AppLifecycle::changed, this, [this] { _changed(); });
        }
    } catch (...) {
        logFailure(&services, QStringLiteral("The Bitchat voice capture could not start: ") +
                                  wendl::describeException(std::current_exception()));
    }
    // Needed with or without a controller: it takes the first foreground reading and announces the
    // first view.
    _sync();
}

void BitchatVoiceCapturePage::runtimeChanged()
{
    if (services_ && !disposed_) {
        _sync();
    }
}

// The page counts as in the foreground when it is not disposed, its route is on top, the
// application is resumed and the window has focus. A service that is not registered is left out of
// the test.
bool BitchatVoiceCapturePage::surface() const
{
    if (disposed_ || !routeCurrent_) {
        return false;
    }
    if (lifecycle_ && !lifecycle_->resumed()) {
        return false;
    }
    return !gate_ || gate_->appHasForegroundFocus();
}

// The single place where foreground_ changes. Callers report that something may have changed, and
// the state is read afresh here.
void BitchatVoiceCapturePage::_sync()
{
    if (disposed_) {
        return;
    }
    const bool next = surface();
    if (next != foreground_) {
        foreground_ = next;
        // Counts both losing and gaining the foreground. A press begun at generation 3 stays void
        // after leaving (4) and returning (5), although the page is in front again.
        ++foregroundGeneration_;
        if (!next) {
            // Leaving the foreground also retires the actions already handed to the controller, so
            // they do not wait for their own check to find out.
            if (primaryAction_) {
                primaryAction_->retire();
            }
            for (const Action &action : gestures_) {
                action->retire();
            }
        }
    }
    if (controller_) {
        controller_->context(foreground_, foreground_);
        // The first budget reading, once the pushed page is on top and in the foreground.
        if (foreground_ && !prepared_) {
            // Set before the call, so a _sync entered during prepare does not start a second one.
            // Later readings come from runSecondary.
            prepared_ = true;
            (void)controller_->prepare();
        }
    }
    _changed();
}

void BitchatVoiceCapturePage::_changed()
{
    if (disposed_) {
        return;
    }
    // A sent message closes the page. popScheduled_ keeps several change signals from queuing
    // several timers, and closing_ lets closeRequested go out only once.
    if (foreground_ && controller_ && controller_->state() == State::sent && !popScheduled_ && !closing_) {
        popScheduled_ = true;
        const std::uint64_t generation = foregroundGeneration_;
        // The zero timer leaves the controller's signal before the page is asked to close. By then
        // the page may have lost the foreground or the state may have moved on, so every condition
        // is tested again.
        QTimer::singleShot(0, this, [this, generation] {
            popScheduled_ = false;
            if (!disposed_ && !closing_ && foreground_ && generation == foregroundGeneration_ && controller_ &&
                controller_->state() == State::sent) {
                closing_ = true;
                Q_EMIT closeRequested();
            }
        });
    }
    rebuild();
}

void BitchatVoiceCapturePage::rebuild()
{
    ++rebuilds_;
    Q_EMIT changed();
}

void BitchatVoiceCapturePage::refresh()
{
    // The remaining time moves only while recording, so ticks in other states or in the background
    // cause no redraw.
    if (!disposed_ && foreground_ && controller_ && controller_->state() == State::recording) {
        rebuild();
    }
}

void BitchatVoiceCapturePage::setRouteCurrent(bool current)
{
    if (disposed_) {
        return;
    }
    // Kept even before attach, whose closing _sync then reads it.
    routeCurrent_ = current;
    if (services_) {
        _sync();
    }
}

void BitchatVoiceCapturePage::focusChanged()
{
    if (services_ && !disposed_) {
        _sync();
    }
}

// Makes the permit for one press. It holds while the page exists undisposed, is in the foreground
// and is still at the generation of the press; the QPointer lets the controller ask after the page
// is gone.
BitchatVoiceCapturePage::Action BitchatVoiceCapturePage::makeAction()
{
    const QPointer<BitchatVoiceCapturePage> self(this);
    const std::uint64_t generation = foregroundGeneration_;
    return std::make_shared<wendl::SocialProfileAction>([self, generation] {
        return self && !self->disposed_ && self->foreground_ && self->foregroundGeneration_ == generation;
    });
}

void BitchatVoiceCapturePage::primary(int generation)
{
    // The caller passes the generation its button was drawn with, so a press from before a change
    // of foreground is dropped.
    if (disposed_ || !foreground_ || !controller_ || std::uint64_t(generation) != foregroundGeneration_) {
        return;
    }
    // Decided anew rather than taken from the drawn view, so the press follows the controller's
    // state of this moment.
    const BitchatVoiceCaptureView view = decided();
    // The stop button also needs the recording still running.
    if (!view.primaryEnabled ||
        (view.primaryPress == BitchatVoicePress::finish && controller_->state() != State::recording)) {
        return;
    }
    const Action action = makeAction();
    if (view.primaryExclusive) {
        // A new recording press voids the previous one, so at most one exclusive action is
        // current.
        if (primaryAction_) {
            primaryAction_->retire();
        }
        primaryAction_ = action;
    } else {
        gestures_.push_back(action);
    }
    std::function<wendl::Future<void>(BitchatVoiceCaptureController &, Action)> operation;
    switch (view.primaryPress) {
    case BitchatVoicePress::record:
        operation = [](BitchatVoiceCaptureController &c, Action a) { return c.record(std::move(a)); };
        break;
    case BitchatVoicePress::send:
        operation = [](BitchatVoiceCaptureController &c, Action a) { return c.send(std::move(a)); };
        break;
    case BitchatVoicePress::finish:
        operation = [](BitchatVoiceCaptureController &c, Action a) { return c.finish(std::move(a)); };
        break;
    }
    wendl::runDetached(runGesture(action, view.primaryExclusive, std::move(operation)),
                       QStringLiteral("Bitchat voice capture press"));
}

QCoro::Task<> BitchatVoiceCapturePage::runGesture(
    Action action, bool exclusive, std::function<wendl::Future<void>(BitchatVoiceCaptureController &, Action)> operation)
{
    // Everything needed after the await is copied first: the page can be destroyed meanwhile, and
    // the shared pointer keeps the controller alive until the operation ends.
    const QPointer<BitchatVoiceCapturePage> self(this);
    const std::shared_ptr<BitchatVoiceCaptureController> controller = controller_;
    const std::uint64_t generation = foregroundGeneration_;
    AppServices *services = services_;
    const State before = controller->state();
    try {
        const wendl::Future<void> running = operation(*controller, action);
        co_await running;
        // Feedback belongs to a press whose page is still in front without interruption and still
        // uses the same controller.
        if (self && self->foreground_ && self->foregroundGeneration_ == generation && self->controller_ == controller) {
            const State after = controller->state();
            // Plays only when the press really moved the state: recording to review plays, while a
            // press that ends in the state it began with stays silent.
            if (after != before && (after == State::recording || after == State::review || after == State::sent)) {
                if (const std::shared_ptr<TapFeedback> feedback = registeredOrNone<TapFeedback>(*services)) {
                    feedback->play();
                }
            }
        }
    } catch (...) {
        logFailure(services, QStringLiteral("A Bitchat voice capture press failed: ") +
                                 wendl::describeException(std::current_exception()));
    }
    // An exclusive action outlives this call and stays in primaryAction_ until the next recording
    // press, the loss of the foreground or dispose retires it.
    if (!exclusive) {
        action->retire();
        if (self) {
            std::erase(self->gestures_, action);
        }
    }
}

// Cancel and retry take the same path: cancel whatever the controller holds, then prepare again.
// It is refused during sending and while an earlier cancel runs.
void BitchatVoiceCapturePage::secondary(int generation)
{
    if (disposed_ || !foreground_ || !controller_ || std::uint64_t(generation) != foregroundGeneration_) {
        return;
    }
    const BitchatVoiceCaptureView view = decided();
    if (!view.secondaryEnabled || cancelling_ || controller_->state() == State::sending) {
        return;
    }
    const Action action = makeAction();
    gestures_.push_back(action);
    wendl::runDetached(runSecondary(action), QStringLiteral("Bitchat voice capture cancel"));
}

QCoro::Task<> BitchatVoiceCapturePage::runSecondary(Action action)
{
    const QPointer<BitchatVoiceCapturePage> self(this);
    const std::shared_ptr<BitchatVoiceCaptureController> controller = controller_;
    AppServices *services = services_;
    // An action that can no longer be claimed skips the work and goes straight to the cleanup
    // below.
    if (action->claim()) {
        // Disables the button at once; the rebuild makes that visible before the cancel is
        // awaited.
        cancelling_ = true;
        rebuild();
        try {
            const wendl::Future<void> cancelling = controller->cancel();
            co_await cancelling;
            // If the page left the foreground during the cancel, the action is no longer current
            // and no new reading is started.
            if (action->current()) {
                // A fresh budget reading.
                const wendl::Future<void> preparing = controller->prepare();
                co_await preparing;
            }
        } catch (...) {
            logFailure(services, QStringLiteral("A Bitchat voice capture retry failed: ") +
                                     wendl::describeException(std::current_exception()));
        }
        // The page may be gone after the awaits, so members are reached only through the guarded
        // pointer from here on.
        if (self) {
            self->cancelling_ = false;
        }
    }
    action->retire();
    if (self) {
        std::erase(self->gestures_, action);
        self->rebuild();
    }
}

void BitchatVoiceCapturePage::dispose()
{
    if (disposed_) {
        return;
    }
    // Set first, so that callbacks and actions triggered by the steps below already find the page
    // disposed and do nothing.
    disposed_ = true;
    refresh_.reset();
    disconnect(lifecycleSubscription_);
    disconnect(runtimeSubscription_);
    disconnect(controllerSubscription_);
    if (primaryAction_) {
        primaryAction_->retire();
    }
    for (const Action &action : gestures_) {
        action->retire();
    }
    if (!controller_ || !services_) {
        return;
    }
    // The controller is told that the page is no longer in front before its removal begins.
    controller_->context(false, false);
    // Another controller may be registered by now. Only this page's own is removed, so closing
    // late does not take away the one of a newer page.
    if (!services_->contains<BitchatVoiceCaptureController>() ||
        services_->readShared<BitchatVoiceCaptureController>() != controller_) {
        return;
    }
    AppServices *services = services_;
    // The removal can outlast the page, so it uses no member. The services come as a parameter
    // because parameters are copied into the coroutine frame, while captures would vanish with the
    // temporary lambda.
    removed_ = wendl::share([](AppServices *services) -> QCoro::Task<> {
        try {
            co_await services->remove<BitchatVoiceCaptureController>();
        } catch (...) {
            logFailure(services, QStringLiteral("The Bitchat voice capture controller did not close: ") +
                                     wendl::describeException(std::current_exception()));
        }
    }(services));
}

// Takes a fresh snapshot of the controller and passes it to the decision function; nothing is
// cached, so the drawing and the press handlers use the same rules. Without a controller the
// inputs keep their defaults.
BitchatVoiceCaptureView BitchatVoiceCapturePage::decided() const
{
    BitchatVoiceCaptureInputs in;
    in.nickname = nickname_;
    in.isPublic = public_;
    in.cancelling = cancelling_;
    in.languageTag = texts_ ? texts_->localeName() : QStringLiteral("en");
    if (BitchatVoiceCaptureController *c = controller_.get()) {
        in.hasController = true;
        in.state = c->state();
        in.prepared = static_cast<bool>(c->prepared());
        // The clip exists only once something is prepared, so its length is read only then.
        if (c->prepared()) {
            in.clipDuration = c->prepared()->clip().duration();
        }
        in.maximum = c->maximumDuration();
        in.elapsed = c->elapsed();
        in.busy = c->busy();
        in.active = c->active();
        in.hasInput = c->hasInput();
        in.hasError = c->error() != nullptr;
        in.microphoneError = holds<BitchatVoiceMicrophoneUnavailable>(c->error());
        in.tooLargeError = holds<BitchatVoiceTooLarge>(c->error());
        in.canRecord = !disposed_ && c->canRecord();
        in.canSend = !disposed_ && c->canSend();
    }
    return decideBitchatVoiceCapture(in, texts_ ? *texts_ : *lookupAppLocalizations(u"en"));
}

// Hands the decided view over as a map with string keys, so renaming a key here is not caught by
// the compiler where it is read. The kind of problem and the meaning of the primary press are left
// out; primary works the latter out again itself.
QVariantMap BitchatVoiceCapturePage::view() const
{
    const BitchatVoiceCaptureView v = decided();
    return {
        {QStringLiteral("loading"), v.loading},
        {QStringLiteral("title"), v.title},
        {QStringLiteral("nickname"), v.nickname},
        {QStringLiteral("areaNotice"), v.areaNotice},
        {QStringLiteral("status"), v.status},
        {QStringLiteral("timeText"), v.timeText},
        {QStringLiteral("progress"), v.progress},
        {QStringLiteral("progressLabel"), v.progressLabel},
        {QStringLiteral("problem"), v.problem},
        {QStringLiteral("primaryLabel"), v.primaryLabel},
        {QStringLiteral("primaryIcon"), v.primaryIcon},
        {QStringLiteral("primaryEnabled"), v.primaryEnabled},
        {QStringLiteral("secondaryShown"), v.secondaryShown},
        {QStringLiteral("secondaryLabel"), v.secondaryLabel},
        {QStringLiteral("secondaryEnabled"), v.secondaryEnabled},
    };
}

} // namespace wendloper

/*
 * Drives the push-to-talk screen for its three scopes: it creates the scope's controller, tells it
 * whether the page is in use and turns its state into text for QML. begin picks a setup and attach
 * wires everything once; after that, route, focus and lifecycle changes reach the controller
 * through _syncContext, and its changed signal comes back through rebuild. Each read of the view
 * gathers fresh inputs and passes them to decideTalkiePage. User actions run as detached
 * coroutines, with a liveness watch and a generation counter to drop results that come too late.
 * dispose ends it all, called from QML or by the destructor.
 */
#include "view/pages/talkie/talkie_page.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "platform/tap_feedback.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/talkie/group_talkie_page.h"
#include "view/pages/talkie/private_talkie_page.h"
#include "view/pages/talkie/public_talkie_page.h"
#include "view/widgets/nickname_text_helper.h"

#include "core/errors.h"

#include <algorithm>

namespace wendloper {

using wendl::TalkieCaptureState;

namespace {

constexpr const char *kPublicRateLimit = "Public rate limit";

// Recognises the limit by exception type and exact message, so kPublicRateLimit has to match the
// thrown text. The pointer must not be null, since rethrowing a null exception_ptr is undefined;
// decideTalkiePage tests it before calling.
bool isPublicRateLimit(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const wendl::StateError &state) {
        return state.message() == QLatin1String(kPublicRateLimit);
    } catch (...) {
        return false;
    }
}

// starting and finishing count as well, so the floor line stays hidden and the ticker keeps
// refreshing before and after the recording itself.
bool capturing(TalkieCaptureState state)
{
    return state == TalkieCaptureState::starting || state == TalkieCaptureState::recording ||
           state == TalkieCaptureState::finishing;
}

} // namespace

// Rounds up, so a started second still counts as a whole one. With a 10 s talk and 2.3 s elapsed,
// 7700 ms are left and (7700 + 999) / 1000 gives 8.
qint64 talkieSecondsLeft(wendl::Micros elapsed)
{
    // The clamp keeps a negative or overlong elapsed time from giving more than the full talk time
    // or less than zero.
    const qint64 micros = std::clamp<qint64>(elapsed.count(), 0, wendl::TalkieCapture::talkTime.count());
    const qint64 millis = (wendl::TalkieCapture::talkTime.count() - micros) / 1000;
    return (millis + 999) / 1000;
}

// Rounds up like the own talk time: 4.2 s becomes (4200 + 999) / 1000 = 5. A deadline already
// passed gives a negative value, which the clamp turns into 0.
qint64 talkieFloorSeconds(wendl::Micros remaining)
{
    return std::clamp<qint64>((remaining.count() / 1000 + 999) / 1000, 0, 60);
}

// Depends only on its arguments and keeps no state, so each display rule can be tried without a
// page or a controller.
TalkiePageView decideTalkiePage(const TalkiePageInputs &in, const AppLocalizations &t)
{
    TalkiePageView view;
    view.appTitle = in.publicScope ? t.areaTitle() : t.talkieTitle();
    view.publicIcon = in.publicScope;
    if (in.publicScope) {
        view.publicHint = t.areaPublicHint();
        view.publicTooltip = t.communityPublicSummary();
    }
    view.title = in.title;
    const bool ownCapturing = capturing(in.capture);
    // While the user waits for another speaker and records nothing, the own countdown gives way to
    // the floor's countdown below.
    view.ownTimeShown = !(in.waitingForSpeaker && in.capture == TalkieCaptureState::idle);
    if (view.ownTimeShown) {
        view.ownTime = t.arrivalTimeRemaining(
            QStringLiteral("0:") + LocaleFormat::formatInteger(talkieSecondsLeft(in.elapsed), t.localeName(), 2));
    }
    // An own capture hides the floor line even when a floor speaker is known.
    view.floorShown = in.floorSpeakerName.has_value() && !ownCapturing;
    if (view.floorShown) {
        view.floorText = t.talkiePreparing(isolatedNickname(*in.floorSpeakerName));
        view.floorTimeShown = in.waitingForSpeaker;
        if (view.floorTimeShown) {
            // Padded to two digits, so 5 seconds read "0:05".
            view.floorTime = t.arrivalTimeRemaining(
                QStringLiteral("0:") + QString::number(talkieFloorSeconds(in.floorRemaining)).rightJustified(2, u'0'));
        }
    }
    view.speakerShown = in.speakerName.has_value() && !in.speakerName->isEmpty();
    if (view.speakerShown) {
        view.speakerText = t.talkieSpeaker(isolatedNickname(*in.speakerName));
    }
    // The page's own error wins over the controller's. Only the controller's error can be the rate
    // limit, which gets a text asking the user to wait instead of the generic one.
    if (in.pageError) {
        view.errorText = *in.pageError;
    } else if (in.lastError) {
        view.errorText = isPublicRateLimit(in.lastError) ? t.areaWait() : t.error_generic();
    }
    // An error brings the retry label and suppresses the sent line, so the two are not shown
    // together.
    if (!view.errorText.isEmpty()) {
        view.retryLabel = t.retryAction();
    } else if (in.sentCount > 0) {
        view.sentText = in.publicScope ? t.talkiePublicQueued() : t.talkieQueued();
    }
    // A missing audio input comes first, as the more specific reason. The second case leaves out
    // waiting for a speaker, which the floor line already explains, and a page that is not wanted,
    // where being unable to record is expected.
    if (!in.hasAudioInput) {
        view.availability = t.talkieBusy();
    } else if (!in.canRecord && in.wanted && !in.waitingForSpeaker) {
        view.availability = in.unavailableText.isEmpty() ? t.talkieUnavailable() : in.unavailableText;
    }
    view.closingNote = in.publicScope ? t.saveFile() : t.talkieManualPlayback();
    return view;
}

TalkiePage::TalkiePage(QObject *parent) : QObject(parent) {}

TalkiePage::~TalkiePage()
{
    dispose();
}

void TalkiePage::begin(const QString &scope, const QString &id, const QString &name)
{
    // services_ doubles as the "attached" mark: a second call is ignored, but a begin that failed
    // before attach can be repeated.
    if (services_ || disposed_) {
        return;
    }
    try {
        AppServices &services = AppServiceContext::services(this);
        std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
        if (!texts) {
            texts = lookupAppLocalizations(u"en");
        }
        TalkiePageSetup setup;
        // A scope other than "group" and "public" is treated as private.
        if (scope == QLatin1String("group")) {
            setup = GroupTalkiePage{id, name}.setup(*texts);
        } else if (scope == QLatin1String("public")) {
            setup = PublicTalkiePage{}.setup(services, *texts);
        } else {
            setup = PrivateTalkiePage{id, name}.setup();
        }
        attach(services, std::move(setup), std::move(texts));
    } catch (...) {
        // The exception stops here because begin is called from QML. If the failure came before
        // attach, the page stays without services and shows English default texts.
        qCCritical(lcPages).noquote() << "Failed to attach the talkie page to its services:"
                                       << wendl::describeException(std::current_exception());
    }
}

void TalkiePage::attach(AppServices &services, TalkiePageSetup setup, std::shared_ptr<const AppLocalizations> texts)
{
    if (services_ || disposed_) {
        return;
    }
    // Set before anything else because _wanted answers false while services_ is null, and the
    // controller may ask during its creation.
    services_ = &services;
    setup_ = std::move(setup);
    texts_ = std::move(texts);
    lifecycle_ = registeredOrNone<ApplicationState>(services);
    gate_ = registeredOrNone<ForegroundGate>(services);
    feedback_ = registeredOrNone<TapFeedback>(services);
    time_ = registeredOrNone<wendl::TimeSource>(services);
    if (!time_) {
        time_ = std::make_shared<wendl::RealTimeSource>();
    }
    // Lifecycle: resumed unless a known state says otherwise.
    resumed_ = !lifecycle_ || lifecycle_->resumed();
    if (lifecycle_) {
        lifecycleSubscription_ =
            connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, &TalkiePage::resumedChanged);
    }
    // The times are read when the view is built, so the countdowns move only if something rebuilds
    // it. With no capture running and no floor speaker nothing counts down, and the tick is
    // skipped.
    ticker_ = time_->periodic(kTick, [this] {
        if (!controller_ || disposed_) {
            return;
        }
        if (capturing(controller_->capture().state()) || controller_->floorSpeakerName()) {
            rebuild();
        }
    });

    const wendl::Liveness::Watch alive = alive_.watch();
    try {
        // The controller is shared and can outlive the page, so the predicate asks the watch
        // first; the short circuit keeps _wanted from running on a destroyed page.
        std::shared_ptr<TalkieController> made =
            setup_.create(services, [this, alive] { return alive.alive() && _wanted(); });
        // controller_ is assigned only after registration succeeded. If either step throws, it
        // stays null and the rest of attach still builds the controls and the view.
        setup_.registerController(services, made);
        controller_ = std::move(made);
    } catch (...) {
        // A refused scope (the public listener unavailable, a stale registration) leaves the
        // screen without a controller: its buttons stay disabled.
        logError(QStringLiteral("The talkie screen could not start: ") +
                 wendl::describeException(std::current_exception()));
        error_ = texts_->error_generic();
    }

    // Passed to the controls, which get the current state from it on each call. Without a
    // controller it returns the default state.
    const auto read = [this] {
        TalkieControlsState state;
        if (!controller_) {
            return state;
        }
        wendl::TalkieCapture &capture = controller_->capture();
        state.capture = capture.state();
        state.locked = capture.locked();
        state.canStart = capture.canStart();
        state.enabled = controller_->canRecord();
        state.blockedPress = controller_->waitingForSpeaker();
        return state;
    };
    TalkieControlsActions actions;
    actions.onStart = [this](bool locked) { wendl::runDetached(_start(locked), QStringLiteral("talkie start")); };
    // Turns a TalkieCapture member function into a button handler. The controller is looked up
    // when the action runs, and without one the action is an already finished future.
    const auto action = [this](wendl::Future<void> (wendl::TalkieCapture::*step)()) {
        return [this, step] {
            wendl::runDetached(_captureAction([this, step] {
                                   return controller_ ? (controller_->capture().*step)() : wendl::Future<void>::ready();
                               }),
                               QStringLiteral("talkie action"));
        };
    };
    actions.onCancel = action(&wendl::TalkieCapture::cancel);
    actions.onRelease = action(&wendl::TalkieCapture::release);
    actions.onFinish = [this] {
        wendl::runDetached(_captureAction([this] {
                               return controller_ ? controller_->capture().finish() : wendl::Future<void>::ready();
                           }),
                           QStringLiteral("talkie finish"));
    };
    actions.onLock = [this] {
        if (controller_) {
            controller_->capture().lock();
        }
    };
    // A press while someone else holds the floor starts nothing; the user only gets the tap
    // feedback.
    actions.onBlockedPress = [this] {
        if (controller_ && controller_->waitingForSpeaker()) {
            _tapFeedback();
        }
    };
    controls_ = std::make_unique<TalkieControls>(*time_, read, std::move(actions), TalkieControlLabels::from(*texts_));
    if (controller_) {
        // Connected before _syncContext below, so changes that the first context call sets off
        // already reach rebuild.
        controllerSubscription_ = connect(controller_.get(), &TalkieController::changed, this, &TalkiePage::rebuild);
    }
    if (setup_.watchUnavailable) {
        unavailableWatch_ = setup_.watchUnavailable([this] { rebuild(); });
    }
    // setRouteCurrent may have run before attach and only stored its flag; this hands the
    // controller the state gathered so far.
    _syncContext();
    rebuild();
}

// All conditions must hold together. Without a ForegroundGate the focus condition is taken as met,
// and routeCurrent_ starts false, so the page is not wanted until setRouteCurrent(true).
bool TalkiePage::_wanted() const
{
    return services_ && !disposed_ && resumed_ && routeCurrent_ && (!gate_ || gate_->appHasForegroundFocus());
}

void TalkiePage::_syncContext()
{
    const bool wanted = _wanted();
    // Leaving the wanted state makes a start still in flight stale, even if the page is wanted
    // again by the time it completes.
    if (!wanted) {
        ++generation_;
    }
    if (controller_) {
        controller_->context(wanted, routeCurrent_);
    }
}

void TalkiePage::setRouteCurrent(bool current)
{
    if (disposed_) {
        return;
    }
    // Stored even before attach, which reads it later; only the notification needs the services.
    routeCurrent_ = current;
    if (services_) {
        _syncContext();
        rebuild();
    }
}

void TalkiePage::focusChanged()
{
    if (services_ && !disposed_) {
        _syncContext();
        rebuild();
    }
}

void TalkiePage::resumedChanged()
{
    if (disposed_) {
        return;
    }
    // Connected only when lifecycle_ exists, so the null test does not change the rule in attach
    // that a missing state counts as resumed.
    resumed_ = lifecycle_ && lifecycle_->resumed();
    _syncContext();
    rebuild();
}

QCoro::Task<> TalkiePage::_start(bool locked)
{
    if (!controller_ || !_wanted() || !controller_->canRecord() || !controller_->capture().canStart()) {
        co_return;
    }
    // Marks this attempt as the newest. If it takes number 5 and a release during the wait raises
    // the counter to 6, the late result is dropped without feedback or an error.
    const int generation = ++generation_;
    error_.reset();
    rebuild();
    // A local owner keeps the controller alive across the wait, even if the page is destroyed
    // meanwhile.
    const std::shared_ptr<TalkieController> controller = controller_;
    const wendl::Liveness::Watch alive = alive_.watch();
    const wendl::Future<bool> starting = controller->capture().start(locked);
    const bool started = co_await starting;
    // The watch has to be asked first: once the page is gone, _wanted and generation_ can no
    // longer be read.
    if (!alive.alive() || !_wanted() || generation_ != generation) {
        co_return;
    }
    if (started) {
        _tapFeedback();
    } else {
        // A start that answers false while the controller has no last error is reported as a
        // missing microphone permission.
        error_ = controller->lastError() ? texts_->error_generic() : texts_->error_permission();
        rebuild();
    }
}

// Runs one capture step and turns its exception into the page's generic error, so callers need no
// handler of their own. It takes a function, not a future, so that an exception thrown while the
// step is being started is caught too.
QCoro::Task<> TalkiePage::_captureAction(std::function<wendl::Future<void>()> action)
{
    // Makes a pending _start stale, so its late result cannot overwrite what this action leads to.
    ++generation_;
    const wendl::Liveness::Watch alive = alive_.watch();
    bool failed = false;
    try {
        const wendl::Future<void> running = action();
        co_await running;
    } catch (...) {
        failed = true;
        qCInfo(lcPages).noquote() << "A talkie action failed:" << wendl::describeException(std::current_exception());
    }
    // An action that outlasts the page, or ends while the page is not wanted, leaves no error and
    // gives no feedback.
    if (!alive.alive() || !_wanted()) {
        co_return;
    }
    if (failed) {
        error_ = texts_->error_generic();
        rebuild();
    }
    _tapFeedback();
}

// Runs the controller's retry through _captureAction and then sets or clears the page error from
// its answer.
QCoro::Task<> TalkiePage::_retry()
{
    if (!controller_) {
        co_return;
    }
    const std::shared_ptr<TalkieController> controller = controller_;
    // Held on the heap because the inner coroutine writes it and may still be running after this
    // frame is gone. It starts false, so a retry that throws counts as failed.
    const auto ok = std::make_shared<bool>(false);
    const wendl::Liveness::Watch alive = alive_.watch();
    co_await _captureAction([controller, ok] {
        // The lambda takes its values as parameters, not captures: a coroutine frame copies its
        // parameters, while captures would die with the temporary lambda at the first suspension.
        return wendl::share([](std::shared_ptr<TalkieController> controller, std::shared_ptr<bool> ok) -> QCoro::Task<> {
            *ok = co_await controller->retry();
        }(controller, ok));
    });
    // Unlike _captureAction, this does not ask _wanted, so the outcome is recorded even while the
    // page is in the background.
    if (!alive.alive() || disposed_) {
        co_return;
    }
    if (*ok) {
        error_.reset();
    } else {
        error_ = texts_->error_generic();
    }
    rebuild();
}

void TalkiePage::retry()
{
    wendl::runDetached(_retry(), QStringLiteral("talkie retry"));
}

void TalkiePage::_tapFeedback()
{
    // Asked here as well because onBlockedPress calls this without checking _wanted itself.
    if (!_wanted() || !feedback_) {
        return;
    }
    try {
        feedback_->play();
    } catch (...) {
        // Feedback that fails changes nothing.
    }
}

// Can run twice, first from QML and then from the destructor; disposed_ makes the second call do
// nothing.
void TalkiePage::dispose()
{
    if (disposed_) {
        return;
    }
    // Set first, so that _wanted answers false and the other entry points turn back during the
    // steps below.
    disposed_ = true;
    ++generation_;
    ticker_.reset();
    disconnect(lifecycleSubscription_);
    // Cut before the context call below, so that a change it sets off does not rebuild a page that
    // is going away.
    disconnect(controllerSubscription_);
    unavailableWatch_.reset();
    if (!controller_ || !services_) {
        return;
    }
    controller_->context(false, false);
    // Another page may have registered its own controller of the same type by now; removing by
    // type would then close that one. In that case removed_ stays the ready future it started as.
    if (!setup_.holds(*services_, controller_.get())) {
        return;
    }
    // The registry closes the controller as it removes it.
    AppServices *services = services_;
    std::shared_ptr<LoggingService> logging = registeredOrNone<LoggingService>(*services);
    // The removal can outlast the page, so the coroutine gets its own copies of the setup and the
    // logger and does not touch this. The registry is passed as a plain pointer and has to live
    // until the removal ends.
    removed_ = wendl::share([](AppServices *services, TalkiePageSetup setup,
                               std::shared_ptr<LoggingService> logging) -> QCoro::Task<> {
        try {
            co_await setup.remove(*services);
        } catch (...) {
            const QString text = QStringLiteral("The talkie controller did not close: ") +
                                 wendl::describeException(std::current_exception());
            if (logging) {
                logging->logger().error(text);
            } else {
                qCWarning(lcPages).noquote() << text;
            }
        }
    }(services, setup_, std::move(logging)));
}

// The controls are refreshed before the signal, so that handlers of changed find them up to date.
void TalkiePage::rebuild()
{
    if (controls_) {
        controls_->refresh();
    }
    Q_EMIT changed();
}

void TalkiePage::logError(const QString &text) const
{
    const std::shared_ptr<LoggingService> logging = services_ ? registeredOrNone<LoggingService>(*services_) : nullptr;
    if (logging) {
        logging->logger().error(text);
    } else {
        qCWarning(lcPages).noquote() << text;
    }
}

// Takes one snapshot for decideTalkiePage. Without a controller the capture fields keep their
// defaults: hasAudioInput stays true and canRecord false, so a wanted page shows the unavailable
// text and not the busy one.
TalkiePageInputs TalkiePage::inputs() const
{
    TalkiePageInputs in;
    in.publicScope = setup_.publicScope;
    in.title = setup_.title;
    in.pageError = error_;
    in.wanted = _wanted();
    if (setup_.unavailableText) {
        in.unavailableText = setup_.unavailableText();
    }
    if (!controller_) {
        return in;
    }
    wendl::TalkieCapture &capture = controller_->capture();
    in.hasController = true;
    in.capture = capture.state();
    in.elapsed = capture.elapsed();
    in.sentCount = capture.sentCount();
    in.waitingForSpeaker = controller_->waitingForSpeaker();
    in.floorSpeakerName = controller_->floorSpeakerName();
    in.floorRemaining = controller_->floorRemaining();
    in.speakerName = controller_->speakerName();
    in.lastError = controller_->lastError();
    in.hasAudioInput = controller_->audioInput() != nullptr;
    in.canRecord = controller_->canRecord();
    return in;
}

TalkiePageView TalkiePage::decided() const
{
    // QML can read the view before attach has set the texts, so English fills in until then.
    return decideTalkiePage(inputs(), texts_ ? *texts_ : *lookupAppLocalizations(u"en"));
}

// The keys are the names QML reads, so a new field of TalkiePageView has to be added here too.
// "ready" comes from the page itself and tells whether a controller was created and registered.
QVariantMap TalkiePage::view() const
{
    const TalkiePageView v = decided();
    return {
        {QStringLiteral("appTitle"), v.appTitle},
        {QStringLiteral("publicIcon"), v.publicIcon},
        {QStringLiteral("publicHint"), v.publicHint},
        {QStringLiteral("publicTooltip"), v.publicTooltip},
        {QStringLiteral("title"), v.title},
        {QStringLiteral("ownTimeShown"), v.ownTimeShown},
        {QStringLiteral("ownTime"), v.ownTime},
        {QStringLiteral("floorShown"), v.floorShown},
        {QStringLiteral("floorText"), v.floorText},
        {QStringLiteral("floorTimeShown"), v.floorTimeShown},
        {QStringLiteral("floorTime"), v.floorTime},
        {QStringLiteral("speakerShown"), v.speakerShown},
        {QStringLiteral("speakerText"), v.speakerText},
        {QStringLiteral("errorText"), v.errorText},
        {QStringLiteral("retryLabel"), v.retryLabel},
        {QStringLiteral("sentText"), v.sentText},
        {QStringLiteral("availability"), v.availability},
        {QStringLiteral("closingNote"), v.closingNote},
        {QStringLiteral("ready"), controller_ != nullptr},
    };
}

} // namespace wendloper

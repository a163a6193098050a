/*
 * Opens, drives and tears down the screen that saves one stored voice clip as a file. The opener
 * clears a leftover controller and hands the page a handle; begin() finds the services, and
 * attach() builds and registers the new controller. After that, route, focus, lifecycle and
 * runtime changes all run through _sync(), which works out whether the page is in front, counts
 * each flip and retires pending presses when it leaves. A press carries the count it was drawn
 * with, so a stale one is dropped. The displayed values are computed afresh from the controller
 * each time they are read.
 */
#include "view/pages/bitchat/bitchat_voice_preview_page.h"

#include "controller/app_service_context.h"
#include "controller/bitchat_voice_duration.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/shell/app_ui.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/widgets/page_model.h"

#include "core/errors.h"

namespace wendloper {

namespace {

// Falls back to the Qt log category when the services were not found or hold no logger, so early
// failures are still written.
void logFailure(const AppServices *services, const QString &text)
{
    const std::shared_ptr<LoggingService> logging = services ? registeredOrNone<LoggingService>(*services) : nullptr;
    if (logging) {
        logging->logger().error(text);
    } else {
        qCWarning(lcPages).noquote() << text;
    }
}

} // namespace

BitchatVoicePreviewView decideBitchatVoicePreview(const BitchatVoicePreviewInputs &in, const AppLocalizations &t)
{
    BitchatVoicePreviewView view;
    view.loadingPage = !in.hasController;
    view.title = t.voiceMessageLabel();
    view.nickname = in.nickname;
    // Without a controller the defaults stand: loading page, no hint, no error text and a disabled
    // button. A factory that fails or returns null therefore leaves the page loading.
    if (!in.hasController) {
        return view;
    }
    if (in.duration) {
        view.durationText = formatBitchatVoiceDuration(*in.duration, in.languageTag);
    }
    view.hint = t.bitchatVoiceExportHint();
    if (in.saved) {
        view.savedText = t.fileSavedLabel();
    }
    // An inactive controller shows an error even when nothing failed, and its text wins: failed
    // and inactive together give the unavailable text, not the generic one.
    if (in.failed || !in.active) {
        view.errorText = in.active ? t.error_generic() : t.talkieUnavailable();
    }
    view.progress = in.loading || in.saving;
    if (!in.jobRunning) {
        view.buttonLabel = t.saveFile();
        view.buttonIcon = QStringLiteral("save");
        view.buttonEnabled = in.canStart;
        view.buttonStarts = true;
    } else {
        view.buttonLabel = t.babyMonitorStop();
        view.buttonIcon = QStringLiteral("stop");
        // A job can be stopped only until saving begins. With loading and saving both true, the
        // stop button stays visible but disabled.
        view.buttonEnabled = in.loading && !in.saving;
        view.buttonStarts = false;
    }
    return view;
}

QCoro::Task<> showBitchatVoicePreview(QPointer<QObject> context, QString nickname, QPointer<QObject> runtime,
                                      BitchatVoicePreviewFactory factory, std::function<bool()> allowed)
{
    if (!context || !allowed || !allowed()) {
        co_return;
    }
    // Declared outside the try so that the handler can log with it; it is still null if the lookup
    // itself throws.
    AppServices *services = nullptr;
    try {
        services = &AppServiceContext::services(context);
        // Cleared before the page opens, because attach() registers its own controller under the
        // same type.
        if (services->contains<BitchatVoicePreviewController>()) {
            co_await services->remove<BitchatVoicePreviewController>();
        }
        // The removal may suspend, so the context can be gone or the permission withdrawn by now;
        // both are tested again.
        if (!context || !allowed()) {
            co_return;
        }
        AppUi &ui = AppServiceContext::ui(context);
        const auto handle =
            std::make_shared<BitchatVoicePreviewHandle>(std::move(nickname), std::move(runtime), std::move(factory));
        const PageBuilder page = qmlPageBuilder(
            QString::fromLatin1(kBitchatVoicePreviewPageUrl), QStringLiteral("The Bitchat voice preview page"),
            {{QStringLiteral("previewHandle"), QVariant::fromValue<QObject *>(handle.get())}});
        // The page property holds only a raw pointer. This coroutine keeps the handle alive until
        // the page has closed, and the captured copy keeps it for as long as the builder exists.
        const wendl::Future<QVariant> closed = ui.open([page, handle](QObject *parent) { return page(parent); });
        co_await closed;
    } catch (...) {
        logFailure(services, QStringLiteral("The Bitchat voice preview did not open: ") +
                                 wendl::describeException(std::current_exception()));
    }
}

BitchatVoicePreviewPage::BitchatVoicePreviewPage(QObject *parent) : QObject(parent) {}

BitchatVoicePreviewPage::~BitchatVoicePreviewPage()
{
    dispose();
}

void BitchatVoicePreviewPage::begin(QObject *handle)
{
    const auto *given = qobject_cast<BitchatVoicePreviewHandle *>(handle);
    // A second call, a call after disposal, and a null or foreign object are all ignored.
    if (services_ || disposed_ || !given) {
        return;
    }
    PageModel::attach(this, lcPages, "Failed to attach the Bitchat voice preview to its services:",
                      [&](AppServices &services) {
                          std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
                          attach(services, *given, texts ? texts : lookupAppLocalizations(u"en"));
                      });
}

void BitchatVoicePreviewPage::attach(AppServices &services, const BitchatVoicePreviewHandle &handle,
                                     std::shared_ptr<const AppLocalizations> texts)
{
    if (services_ || disposed_) {
        return;
    }
    services_ = &services;
    texts_ = std::move(texts);
    nickname_ = handle.nickname;
    lifecycle_ = registeredOrNone<ApplicationState>(services);
    gate_ = registeredOrNone<ForegroundGate>(services);
    if (lifecycle_) {
        lifecycleSubscription_ = connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, [this] { _sync(); });
    }
    // The runtime is a plain QObject, so its signal is looked up by name and connected in the
    // string form; an object without that signal is simply not followed.
    if (handle.runtime && handle.runtime->metaObject()->indexOfSignal("changed()") >= 0) {
        runtimeSubscription_ = connect(handle.runtime.data(), SIGNAL(changed()), this, SLOT(runtimeChanged()));
    }
    try {
        std::shared_ptr<BitchatVoicePreviewController> made = handle.factory ? handle.factory(services) : nullptr;
        if (made) {
            // Registered before it is stored: if add() throws, controller_ stays empty, the page
            // keeps loading and dispose() has nothing to remove.
            services.add<BitchatVoicePreviewController>(made);
            controller_ = std::move(made);
            controllerSubscription_ =
                connect(controller_.get(), &AppLifecycle::changed, this, &BitchatVoicePreviewPage::changed);
        }
    } catch (...) {
        logFailure(&services, QStringLiteral("The Bitchat voice preview could not start: ") +
                                  wendl::describeException(std::current_exception()));
    }
    // Also runs after a failed start. It picks up a route state that setRouteCurrent() stored
    // before the services were attached.
    _sync();
}

void BitchatVoicePreviewPage::runtimeChanged()
{
    if (services_ && !disposed_) {
        _sync();
    }
}

// A missing lifecycle or focus gate does not hold the page back; only the route must be reported
// as current.
bool BitchatVoicePreviewPage::surface() const
{
    if (disposed_ || !routeCurrent_) {
        return false;
    }
    if (lifecycle_ && !lifecycle_->resumed()) {
        return false;
    }
    return !gate_ || gate_->appHasForegroundFocus();
}

void BitchatVoicePreviewPage::_sync()
{
    if (disposed_) {
        return;
    }
    const bool next = surface();
    // The count moves only on a flip. Shown is 1, hidden 2, shown again 3, so a button drawn at 1
    // no longer matches after a trip to the background.
    if (next != surface_) {
        surface_ = next;
        ++surfaceGeneration_;
        if (!next) {
            for (const Action &action : gestures_) {
                action->retire();
            }
        }
    }
    // Passed on without a flip too: the route can become current while the app is not resumed,
    // which leaves surface_ false but changes the second argument.
    if (controller_) {
        controller_->context(surface_, routeCurrent_);
    }
    Q_EMIT changed();
}

void BitchatVoicePreviewPage::setRouteCurrent(bool current)
{
    if (disposed_) {
        return;
    }
    routeCurrent_ = current;
    if (services_) {
        _sync();
    }
}

void BitchatVoicePreviewPage::focusChanged()
{
    if (services_ && !disposed_) {
        _sync();
    }
}

void BitchatVoicePreviewPage::press(int generation)
{
    if (disposed_ || !surface_ || !controller_ || std::uint64_t(generation) != surfaceGeneration_) {
        return;
    }
    // The same test as jobRunning in decided(), so a press does what the drawn button offered:
    // start when idle, cancel when a job runs.
    const bool starts = !controller_->starting() && !controller_->stopping();
    if (starts ? !controller_->canStart() : !controller_->loading()) {
        return;
    }
    const QPointer<BitchatVoicePreviewPage> self(this);
    const std::uint64_t drawn = surfaceGeneration_;
    // Lets the action ask later whether the press still counts. The answer turns false once the
    // page is destroyed, disposed, out of front or in a newer generation.
    auto action = std::make_shared<wendl::SocialProfileAction>(
        [self, drawn] { return self && !self->disposed_ && self->surface_ && self->surfaceGeneration_ == drawn; });
    gestures_.push_back(action);
    wendl::runDetached(runPress(action, starts), QStringLiteral("Bitchat voice preview press"));
}

QCoro::Task<> BitchatVoicePreviewPage::runPress(Action action, bool starts)
{
    const QPointer<BitchatVoicePreviewPage> self(this);
    // Local copies, because the page may be destroyed while a call below is awaited; its members
    // are touched afterwards only through self.
    const std::shared_ptr<BitchatVoicePreviewController> controller = controller_;
    AppServices *services = services_;
    try {
        if (starts) {
            const wendl::Future<void> running = controller->start(action);
            // start() receives the action itself, whereas cancel() takes none, so the claim is
            // made here and a refused one cancels nothing.
            co_await running;
        } else if (action->claim()) {
            const wendl::Future<void> running = controller->cancel();
            co_await running;
        }
    } catch (...) {
        logFailure(services, QStringLiteral("A Bitchat voice preview press failed: ") +
                                 wendl::describeException(std::current_exception()));
    }
    action->retire();
    if (self) {
        std::erase(self->gestures_, action);
    }
}

void BitchatVoicePreviewPage::dispose()
{
    if (disposed_) {
        return;
    }
    // Set first, so that a _sync() reached from the calls below returns at once, and the
    // destructor's call after one from QML does nothing.
    disposed_ = true;
    disconnect(lifecycleSubscription_);
    disconnect(runtimeSubscription_);
    disconnect(controllerSubscription_);
    for (const Action &action : gestures_) {
        action->retire();
    }
    if (!controller_ || !services_) {
        return;
    }
    controller_->context(false, false);
    // A later page may have registered its own controller by now; only this page's controller is
    // removed.
    if (!services_->contains<BitchatVoicePreviewController>() ||
        services_->readShared<BitchatVoicePreviewController>() != controller_) {
        return;
    }
    // The services pointer is a parameter, not a capture: parameters are kept in the coroutine,
    // while captures would die with the temporary lambda. The page is not used, since it may
    // already be in its destructor.
    wendl::runDetached(
        [](AppServices *services) -> QCoro::Task<> {
            try {
                co_await services->remove<BitchatVoicePreviewController>();
            } catch (...) {
                logFailure(services, QStringLiteral("The Bitchat voice preview controller did not close: ") +
                                         wendl::describeException(std::current_exception()));
            }
        }(services_),
        QStringLiteral("Bitchat voice preview removal"));
}

BitchatVoicePreviewView BitchatVoicePreviewPage::decided() const
{
    BitchatVoicePreviewInputs in;
    in.nickname = nickname_;
    in.languageTag = texts_ ? texts_->localeName() : QStringLiteral("en");
    if (BitchatVoicePreviewController *c = controller_.get()) {
        in.hasController = true;
        in.duration = c->duration();
        in.saved = c->saved();
        in.failed = c->failure() != nullptr;
        in.active = c->active();
        in.loading = c->loading();
        in.saving = c->saving();
        in.jobRunning = c->starting() || c->stopping();
        in.canStart = !disposed_ && c->canStart();
    }
    return decideBitchatVoicePreview(in, texts_ ? *texts_ : *lookupAppLocalizations(u"en"));
}

// buttonStarts is left out of the map, since press() decides between start and cancel from the
// controller's current state.
QVariantMap BitchatVoicePreviewPage::view() const
{
    const BitchatVoicePreviewView v = decided();
    return {
        {QStringLiteral("loading"), v.loadingPage},
        {QStringLiteral("title"), v.title},
        {QStringLiteral("nickname"), v.nickname},
        {QStringLiteral("durationText"), v.durationText},
        {QStringLiteral("hint"), v.hint},
        {QStringLiteral("savedText"), v.savedText},
        {QStringLiteral("errorText"), v.errorText},
        {QStringLiteral("progress"), v.progress},
        {QStringLiteral("buttonLabel"), v.buttonLabel},
        {QStringLiteral("buttonIcon"), v.buttonIcon},
        {QStringLiteral("buttonEnabled"), v.buttonEnabled},
    };
}

} // namespace wendloper

/*
 * Opens and drives the page for one Bitchat photo, which is either chosen and sent or revealed and
 * saved. showBitchatImage pushes the page with a handle, whose factory makes the controller that
 * attach registers. Route, focus, app state and runtime changes lead to _sync, which works out
 * whether the page is in front and counts each change of that in foregroundGeneration_. press ties
 * an action to that count and runPress carries it out, so an action lapses when the page leaves
 * the front. Once a photo is sent, the page asks to be closed.
 */
#include "view/pages/bitchat/bitchat_image_page.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "service/bitchat/bitchat_history_errors.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/shell/app_ui.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/widgets/page_model.h"

#include "core/errors.h"

#include <QQuickItem>
#include <QTimer>

namespace wendloper {

namespace {

void logFailure(const AppServices *services, const QString &text)
{
    const std::shared_ptr<LoggingService> logging = services ? registeredOrNone<LoggingService>(*services) : nullptr;
    if (logging) {
        logging->logger().error(text);
    } else {
        qCWarning(lcPages).noquote() << text;
    }
}

// Picks out the one failure that has its own message. The type behind an exception_ptr is found by
// throwing it again; null counts as no such failure.
bool tooLarge(const std::exception_ptr &error)
{
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const BitchatImageTooLarge &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

BitchatImageView decideBitchatImage(const BitchatImageInputs &in, const AppLocalizations &t)
{
    BitchatImageView view;
    // Without a controller the view ends here, with an unnamed and disabled button.
    view.loading = !in.hasController;
    view.title = t.socialProfilePhoto();
    view.nickname = in.nickname;
    if (!in.hasController) {
        return view;
    }
    view.photoShown = in.hasClip;
    if (in.sendPurpose && in.isPublic) {
        view.publicNotice = t.bitchatPublicPhotoNotice();
    }
    // The first match wins and the order matters: a photo that is too large also sets hasError, as
    // both come from the same controller error, so the specific text must be tried before the
    // general one.
    if (!in.active) {
        view.problem = t.attachmentUnavailable();
    } else if (in.tooLarge) {
        view.problem = t.bitchatPhotoSmaller();
    } else if (in.hasError) {
        view.problem = t.bitchatPhotoFailure();
    }
    if (in.saved) {
        view.savedText = t.fileSavedLabel();
    }
    view.progress = in.working;
    // One button takes the photo through its steps. Sending goes from reveal (choose a photo) to
    // send, receiving from reveal (show it) to save. runPress picks the operation by these same
    // names, so they must change together.
    if (!in.hasClip) {
        view.button = QStringLiteral("reveal");
        view.buttonLabel = in.sendPurpose ? t.socialProfileChoosePhoto() : t.socialProfileShowPhoto();
        view.buttonEnabled = in.canReveal;
    } else if (in.sendPurpose) {
        view.button = QStringLiteral("send");
        view.buttonLabel = t.sendMessageAction();
        view.buttonEnabled = in.canSend;
    } else {
        view.button = QStringLiteral("save");
        view.buttonLabel = t.saveFile();
        view.buttonEnabled = in.canSave;
    }
    return view;
}

// Gives true only if the page opened and closed with a result that converts to true; a refusal, a
// failure or an empty result gives false.
QCoro::Task<bool> showBitchatImage(QPointer<QObject> context, QString nickname, QPointer<QObject> runtime,
                                   BitchatImageFactory factory, std::function<bool()> canOpen)
{
    if (!context || !canOpen || !canOpen()) {
        co_return false;
    }
    AppServices *services = nullptr;
    try {
        services = &AppServiceContext::services(context);
        if (services->contains<BitchatImageController>()) {
            co_await services->remove<BitchatImageController>();
        }
        // Removing the old controller suspends, so the context and canOpen are both asked again.
        if (!context || !canOpen()) {
            co_return false;
        }
        AppUi &ui = AppServiceContext::ui(context);
        const auto handle =
            std::make_shared<BitchatImageHandle>(std::move(nickname), std::move(runtime), std::move(factory));
        const PageBuilder page =
            qmlPageBuilder(QString::fromLatin1(kBitchatImagePageUrl), QStringLiteral("The Bitchat photo page"),
                           {{QStringLiteral("imageHandle"), QVariant::fromValue<QObject *>(handle.get())}});
        const wendl::Future<QVariant> closed = ui.open([page, handle](QObject *parent) { return page(parent); });
        const QVariant result = co_await closed;
        co_return result.toBool();
    } catch (...) {
        logFailure(services, QStringLiteral("The Bitchat photo page did not open: ") +
                                 wendl::describeException(std::current_exception()));
    }
    co_return false;
}

BitchatImagePage::BitchatImagePage(QObject *parent) : QObject(parent) {}

BitchatImagePage::~BitchatImagePage()
{
    dispose();
}

void BitchatImagePage::begin(QObject *handle)
{
    const auto *given = qobject_cast<BitchatImageHandle *>(handle);
    if (services_ || disposed_ || !given) {
        return;
    }
    PageModel::attach(this, lcPages, "Failed to attach the Bitchat photo page to its services:",
                      [&](AppServices &services) {
                          std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
                          attach(services, *given, texts ? texts : lookupAppLocalizations(u"en"));
                      });
}

void BitchatImagePage::attach(AppServices &services, const BitchatImageHandle &handle,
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
    ui_ = registeredOrNone<AppUi>(services);
    if (ui_) {
        // The notifier has to be kept, as Qt stops calling back once it is destroyed. A change in
        // what covers the page can alter whether the photo is seen.
        occlusionSubscription_ = ui_->bindableOcclusionRevision().addNotifier([this] { scheduleRead(); });
    }
    if (lifecycle_) {
        lifecycleSubscription_ = connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, [this] { _sync(); });
    }
    // The runtime is known only as a QObject, so signal and slot are connected by name. Renaming
    // runtimeChanged would break this without a compile error.
    if (handle.runtime && handle.runtime->metaObject()->indexOfSignal("changed()") >= 0) {
        runtimeSubscription_ = connect(handle.runtime.data(), SIGNAL(changed()), this, SLOT(runtimeChanged()));
    }
    try {
        std::shared_ptr<BitchatImageController> made = handle.factory ? handle.factory(services) : nullptr;
        if (made) {
            services.add<BitchatImageController>(made);
            controller_ = std::move(made);
            controllerSubscription_ = connect(controller_.get(), &AppLifecycle::changed, this, [this] { _changed(); });
        }
    } catch (...) {
        logFailure(&services, QStringLiteral("The Bitchat photo page could not start: ") +
                                  wendl::describeException(std::current_exception()));
    }
    _sync();
}

void BitchatImagePage::runtimeChanged()
{
    if (services_ && !disposed_) {
        _sync();
    }
}

bool BitchatImagePage::surface() const
{
    if (disposed_ || !routeCurrent_ || !routeSettled_) {
        return false;
    }
    if (lifecycle_ && !lifecycle_->resumed()) {
        return false;
    }
    return !gate_ || gate_->appHasForegroundFocus();
}

void BitchatImagePage::_sync()
{
    if (disposed_) {
        return;
    }
    const bool next = surface();
    // Only a real change counts. For an action made at generation 6, losing the front makes it 7
    // and coming back 8, so the action stays out of date although the page is in front again.
    if (next != foreground_) {
        foreground_ = next;
        ++foregroundGeneration_;
    }
    if (controller_) {
        // A file dialog that only takes the window focus leaves a running choice alive.
        controller_->context(foreground_, routeCurrent_);
    }
    std::erase_if(gestures_, [](const Action &action) { return !action->current(); });
    Q_EMIT changed();
}

void BitchatImagePage::_changed()
{
    if (disposed_) {
        return;
    }
    if (controller_ && controller_->sent() && !popScheduled_) {
        // Never cleared: the page closes at most once this way.
        popScheduled_ = true;
        // Closing waits for the event loop, outside the controller's signal. The state is checked
        // again then, as the page may have been disposed or covered meanwhile.
        QTimer::singleShot(0, this, [this] {
            if (!disposed_ && routeCurrent_ && controller_ && controller_->sent()) {
                Q_EMIT closeRequested();
            }
        });
    }
    Q_EMIT changed();
}

void BitchatImagePage::setRouteState(bool current, bool settled)
{
    if (disposed_) {
        return;
    }
    routeCurrent_ = current;
    routeSettled_ = settled;
    if (services_) {
        _sync();
        // Coming to the front can bring the photo into view without a new photoDrawn call.
        if (foreground_) {
            scheduleRead();
        }
    }
}

void BitchatImagePage::photoDrawn(QObject *photo, QObject *body)
{
    if (disposed_) {
        return;
    }
    photo_ = photo;
    body_ = body;
    scheduleRead();
}

void BitchatImagePage::scheduleRead()
{
    if (disposed_ || readScheduled_) {
        return;
    }
    // Several requests before the timer fires become one read. The flag is cleared before the
    // read, so a request made during it starts another.
    readScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        readScheduled_ = false;
        if (disposed_ || !foreground_ || !controller_) {
            return;
        }
        const QPointer<BitchatImagePage> self(this);
        // The controller gets a check rather than an answer. Called after the page is gone, it
        // gives false through the QPointer.
        controller_->displayed([self] { return self && self->photoSeen(); });
    });
}

bool BitchatImagePage::photoSeen() const
{
    if (disposed_ || !foreground_ || !controller_ || !controller_->active() || !controller_->clip()) {
        return false;
    }
    const auto *photo = qobject_cast<const QQuickItem *>(photo_.data());
    const auto *body = qobject_cast<const QQuickItem *>(body_.data());
    // Unlike a missing foreground gate, a missing AppUi means no: without it nothing tells whether
    // the photo is covered.
    if (!ui_ || !photo || !body || !photo->isVisible() || body->width() <= 0 || body->height() <= 0) {
        return false;
    }
    // Both areas are taken in global coordinates and only their overlap counts. A photo from y 50
    // to 450 in a body from 100 to 300 leaves 100 to 300 to check; one scrolled wholly out of the
    // body leaves nothing and is not seen.
    const QRectF photoRect(photo->mapToGlobal(QPointF(0, 0)), photo->size());
    const QRectF bodyRect(body->mapToGlobal(QPointF(0, 0)), body->size());
    const QRectF inside = photoRect.intersected(bodyRect);
    return !inside.isEmpty() && ui_->isBitchatTextUncovered(inside);
}

void BitchatImagePage::focusChanged()
{
    if (services_ && !disposed_) {
        _sync();
    }
}

void BitchatImagePage::press(int generation)
{
    // The caller passes the generation its button belonged to, and a press from an earlier one is
    // dropped, as is one made while the controller is busy.
    if (disposed_ || !foreground_ || !controller_ || controller_->busy() ||
        std::uint64_t(generation) != foregroundGeneration_) {
        return;
    }
    const QString button = decided().button;
    const QPointer<BitchatImagePage> self(this);
    const std::uint64_t drawn = foregroundGeneration_;
    auto action = std::make_shared<wendl::SocialProfileAction>(
        [self, drawn] { return self && !self->disposed_ && self->foreground_ && self->foregroundGeneration_ == drawn; });
    // Listed before it runs, so that dispose can retire it during the wait.
    gestures_.push_back(action);
    wendl::runDetached(runPress(action, button), QStringLiteral("Bitchat photo press"));
}

QCoro::Task<> BitchatImagePage::runPress(Action action, QString button)
{
    // The page can be destroyed during the wait below. Controller and services are therefore held
    // in locals, and after the wait members are reached only through self.
    const QPointer<BitchatImagePage> self(this);
    const std::shared_ptr<BitchatImageController> controller = controller_;
    AppServices *services = services_;
    try {
        wendl::Future<void> running = wendl::Future<void>::ready();
        if (button == u"reveal") {
            running = controller->reveal(action);
        } else if (button == u"send") {
            running = controller->send(action);
        } else {
            running = controller->save(action);
        }
        co_await running;
    } catch (...) {
        logFailure(services, QStringLiteral("A Bitchat photo press failed: ") +
                                 wendl::describeException(std::current_exception()));
    }
    // A revealed received photo stays valid exactly as long as this action.
    const bool keep = button == u"reveal" && !controller->sendPurpose() && controller->clip().has_value();
    // A send, a save, a reveal made for sending and a reveal that gave no clip retire their action
    // here. A kept action stays in gestures_ until the page leaves the front or is disposed.
    if (!keep) {
        action->retire();
        if (self) {
            std::erase(self->gestures_, action);
        }
    }
}

void BitchatImagePage::dispose()
{
    if (disposed_) {
        return;
    }
    disposed_ = true;
    disconnect(lifecycleSubscription_);
    disconnect(runtimeSubscription_);
    disconnect(controllerSubscription_);
    occlusionSubscription_.reset();
    // Retired before the controller is told and removed, so that no listed action is still current
    // while it shuts down.
    for (const Action &action : gestures_) {
        action->retire();
    }
    if (!controller_ || !services_) {
        return;
    }
    controller_->context(false, false);
    // A newer photo page may have registered its own controller by now, and that one must be left
    // alone.
    if (!services_->contains<BitchatImageController>() ||
        services_->readShared<BitchatImageController>() != controller_) {
        return;
    }
    // The pointer is a parameter, since captures would die with the temporary lambda while the
    // coroutine still runs.
    wendl::runDetached(
        [](AppServices *services) -> QCoro::Task<> {
            try {
                co_await services->remove<BitchatImageController>();
            } catch (...) {
                logFailure(services, QStringLiteral("The Bitchat photo controller did not close: ") +
                                         wendl::describeException(std::current_exception()));
            }
        }(services_),
        QStringLiteral("Bitchat photo removal"));
}

QByteArray BitchatImagePage::photoBytes() const
{
    if (!controller_) {
        return {};
    }
    const std::optional<wendl::BitchatImageClip> clip = controller_->clip();
    return clip ? clip->content() : QByteArray();
}

BitchatImageView BitchatImagePage::decided() const
{
    BitchatImageInputs in;
    in.nickname = nickname_;
    if (BitchatImageController *c = controller_.get()) {
        in.hasController = true;
        in.hasClip = c->clip().has_value();
        in.sendPurpose = c->sendPurpose();
        in.isPublic = c->isPublic();
        in.active = c->active();
        in.hasError = c->error() != nullptr;
        in.tooLarge = tooLarge(c->error());
        in.saved = c->saved();
        in.working = c->revealing() || c->saving();
        // A disposed page enables no button, whatever the controller says.
        in.canReveal = !disposed_ && c->canReveal();
        in.canSend = !disposed_ && c->canSend();
        in.canSave = !disposed_ && c->canSave();
    }
    return decideBitchatImage(in, texts_ ? *texts_ : *lookupAppLocalizations(u"en"));
}

QVariantMap BitchatImagePage::view() const
{
    const BitchatImageView v = decided();
    return {
        {QStringLiteral("loading"), v.loading},
        {QStringLiteral("title"), v.title},
        {QStringLiteral("nickname"), v.nickname},
        {QStringLiteral("photoShown"), v.photoShown},
        {QStringLiteral("publicNotice"), v.publicNotice},
        {QStringLiteral("problem"), v.problem},
        {QStringLiteral("savedText"), v.savedText},
        {QStringLiteral("progress"), v.progress},
        {QStringLiteral("button"), v.button},
        {QStringLiteral("buttonLabel"), v.buttonLabel},
        {QStringLiteral("buttonEnabled"), v.buttonEnabled},
    };
}

} // namespace wendloper

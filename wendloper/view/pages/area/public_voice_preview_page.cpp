/*
 * Opens the page that fetches one public voice clip and saves it, and ties that page to the
 * controller doing the work. showPublicVoicePreview pushes a page with the post in a handle; begin
 * unpacks the handle, and attach builds and registers the controller. From then on foreground,
 * focus and route changes go through _sync to the controller, while its changed signal makes QML
 * read view again, which rests on the pure decidePublicVoicePreview. dispose stops this and
 * removes the controller only if it is still the registered one.
 */
#include "view/pages/area/public_voice_preview_page.h"

#include "controller/app_service_context.h"
#include "controller/talkie_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "platform/save_dialog.h"
#include "service/area/area_voice_service.h"
#include "service/attachments/attachment_export.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/messaging/message_repository.h"
#include "service/shell/app_ui.h"
#include "service/talkie/native_talkie_audio_output.h"
#include "view/pages/area/area_ports.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/widgets/page_model.h"

#include "core/errors.h"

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

// Arguments are taken by value so that they live in the coroutine's own frame while the dialog is
// open. Gives false when the request is no longer current, or without a dialog or clip.
QCoro::Task<bool> saveClip(std::shared_ptr<SaveDialog> dialog, QString title, wendl::TalkieClip clip,
                           std::function<bool()> current)
{
    if (!current()) {
        co_return false;
    }
    if (!dialog || !clip) {
        co_return false;
    }
    const QByteArray bytes(clip->content().data(), clip->content().size());
    co_return co_await saveExport(*dialog, bytes, QString::fromLatin1(kPublicVoiceFileName), std::move(title),
                                  std::move(current));
}

// The transport's present copy of `post` (its updates and ending included), or `post` itself once
// the transport lists it no more (its deadline still applies).
wendl::AreaPost currentAreaPost(const AreaTransport &transport, const wendl::AreaPost &post)
{
    // Matched by id. The permission check calls this each time it is asked, so a change to the
    // post takes effect while the page is open.
    for (const wendl::AreaPost &held : transport.areaPosts()) {
        if (held.id() == post.id()) {
            return held;
        }
    }
    return post;
}

} // namespace

// Depends on its arguments alone. With running and saving both true, for example, Cancel is shown
// but disabled.
PublicVoicePreviewView decidePublicVoicePreview(const PublicVoicePreviewInputs &in, const AppLocalizations &t)
{
    PublicVoicePreviewView view;
    view.appTitle = t.voiceMessageLabel();
    view.authorName = in.authorName;
    view.hint = t.talkiePublicHint();
    view.fetching = in.fetching;
    if (in.fetching) {
        view.waitingText = t.messageWaitingFileLabel();
    }
    if (in.saved) {
        view.savedText = t.fileSavedLabel();
    }
    // A missing controller shows the same general error as a failed run. decided() reports one as
    // present until attach has failed, so a page still starting shows no error.
    if (in.failed || !in.hasController) {
        view.errorText = t.error_generic();
    }
    view.saveLabel = t.saveFile();
    view.saveEnabled = in.hasController && in.canStart;
    view.cancelShown = in.running;
    view.cancelEnabled = in.running && !in.saving;
    view.cancelLabel = t.cancel();
    view.privacy = t.talkiePublicPrivacy();
    return view;
}

// Completes when the page has closed, not when it has opened. The context can be destroyed during
// the waits, hence the QPointer.
QCoro::Task<> showPublicVoicePreview(QPointer<QObject> context, wendl::AreaPost post)
{
    if (!context) {
        co_return;
    }
    AppServices *services = nullptr;
    try {
        services = &AppServiceContext::services(context);
        const std::shared_ptr<AreaTransport> transport = registeredOrNone<AreaTransport>(*services);
        // Checked before the older controller is removed, so a request that is refused leaves an
        // open clip page working.
        if (!services->contains<AreaVoiceService>() || !transport || !transport->mayUseAreaVoice(post)) {
            co_return;
        }
        // The new page registers its controller under the same type, so the old one goes first.
        // The removal suspends this coroutine, hence the second look at the context below.
        if (services->contains<PublicVoicePreviewController>()) {
            co_await services->remove<PublicVoicePreviewController>();
        }
        if (!context) {
            co_return;
        }
        AppUi &ui = AppServiceContext::ui(context);
        // The handle lives while the builder does, which is until the page has been built.
        const auto handle = std::make_shared<AreaPostHandle>(std::move(post));
        // The property carries only a raw pointer, so the lambda below holds the handle too and
        // keeps it alive while the builder exists.
        const PageBuilder page =
            qmlPageBuilder(QString::fromLatin1(kPublicVoicePageUrl), QStringLiteral("The public voice clip page"),
                           {{QStringLiteral("postHandle"), QVariant::fromValue<QObject *>(handle.get())}});
        const wendl::Future<QVariant> closed = ui.open([page, handle](QObject *parent) { return page(parent); });
        co_await closed;
    } catch (...) {
        logFailure(services, QStringLiteral("The public voice clip page did not open: ") +
                                 wendl::describeException(std::current_exception()));
        if (context && services) {
            std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(context);
            if (!texts) {
                texts = lookupAppLocalizations(u"en");
            }
            if (const std::shared_ptr<AppUi> ui = registeredOrNone<AppUi>(*services)) {
                ui->message(texts->error(), texts->error_generic());
            }
        }
    }
}

PublicVoicePreviewPage::PublicVoicePreviewPage(QObject *parent) : QObject(parent) {}

PublicVoicePreviewPage::~PublicVoicePreviewPage()
{
    dispose();
}

void PublicVoicePreviewPage::begin(QObject *postHandle)
{
    const auto *handle = qobject_cast<AreaPostHandle *>(postHandle);
    if (services_ || disposed_ || !handle) {
        return;
    }
    PageModel::attach(
        this, lcPages, "Failed to attach the public voice clip page to its services:",
        [&](AppServices &services) {
            std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
            attach(services, handle->post, texts ? texts : lookupAppLocalizations(u"en"));
        });
}

void PublicVoicePreviewPage::attach(AppServices &services, wendl::AreaPost post,
                                    std::shared_ptr<const AppLocalizations> texts)
{
    if (services_ || disposed_) {
        return;
    }
    services_ = &services;
    post_ = post;
    texts_ = std::move(texts);
    lifecycle_ = registeredOrNone<ApplicationState>(services);
    gate_ = registeredOrNone<ForegroundGate>(services);
    foreground_ = !lifecycle_ || lifecycle_->resumed();
    if (lifecycle_) {
        lifecycleSubscription_ = connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, [this] {
            foreground_ = lifecycle_->resumed();
            _sync();
        });
    }
    try {
        const std::shared_ptr<AreaTransport> transport = services.readShared<AreaTransport>();
        const std::shared_ptr<SaveDialog> dialog = registeredOrNone<SaveDialog>(services);
        const QString title = texts_->saveFile();
        // The save callback captures the dialog and the title but not the page, so a save still
        // running does not depend on the page being alive.
        auto made = std::make_shared<PublicVoicePreviewController>(
            [dialog, title](wendl::TalkieClip clip, std::function<bool()> current) {
                return saveClip(dialog, title, std::move(clip), std::move(current));
            },
            services.read<MessageRepository>().historyGuards(), createTalkieAudioOutput(),
            [transport, post] { return transport->mayUseAreaVoice(currentAreaPost(*transport, post)); }, post,
            services.read<AreaVoiceService>(), followTalkieGates(services));
        // Registered before it is stored in controller_: if add throws, the page shows its error
        // state instead of driving a controller the services do not know.
        services.add<PublicVoicePreviewController>(made);
        controller_ = std::move(made);
        controllerSubscription_ =
            connect(controller_.get(), &AppLifecycle::changed, this, &PublicVoicePreviewPage::changed);
    } catch (...) {
        // No listening scope (the service closing or full): the page stays without a controller.
        broken_ = true;
        logFailure(&services, QStringLiteral("The public voice clip page could not start: ") +
                                  wendl::describeException(std::current_exception()));
    }
    // Runs after a failure too, so that QML reads the view again and finds the error.
    _sync();
}

// Tells the controller two separate things: whether the app is in front, which needs both the
// resumed state and focus, and whether this page is the current route.
void PublicVoicePreviewPage::_sync()
{
    if (controller_ && !disposed_) {
        const bool focused = !gate_ || gate_->appHasForegroundFocus();
        controller_->context(foreground_ && focused, visible_);
    }
    Q_EMIT changed();
}

void PublicVoicePreviewPage::setRouteCurrent(bool current)
{
    if (disposed_) {
        return;
    }
    // Kept even before attach, whose closing _sync passes it on; until the first call the page
    // counts as not visible.
    visible_ = current;
    if (services_) {
        _sync();
    }
}

void PublicVoicePreviewPage::focusChanged()
{
    if (services_ && !disposed_) {
        _sync();
    }
}

// The result of start is not waited for; the outcome comes back through the controller's state and
// its changed signal.
void PublicVoicePreviewPage::save()
{
    if (controller_ && !disposed_) {
        (void)controller_->start();
    }
}

void PublicVoicePreviewPage::cancel()
{
    if (controller_ && !disposed_) {
        wendl::runDetached(controller_->cancel(), QStringLiteral("public voice cancel"));
    }
}

void PublicVoicePreviewPage::dispose()
{
    if (disposed_) {
        return;
    }
    disposed_ = true;
    disconnect(lifecycleSubscription_);
    disconnect(controllerSubscription_);
    if (!controller_ || !services_) {
        return;
    }
    controller_->context(false, false);
    // The services may by now hold the controller of a newer clip page. Removal goes by type, so
    // without this comparison the old page would take down the new page's controller.
    if (!services_->contains<PublicVoicePreviewController>() ||
        services_->readShared<PublicVoicePreviewController>() != controller_) {
        return;
    }
    AppServices *services = services_;
    // The services go in as a parameter because a lambda's captures die with the temporary lambda
    // at the end of this statement, while parameters stay in the coroutine's frame. The task
    // touches no page member, so it can outlive the page.
    removed_ = wendl::share([](AppServices *services) -> QCoro::Task<> {
        try {
            co_await services->remove<PublicVoicePreviewController>();
        } catch (...) {
            logFailure(services, QStringLiteral("The public voice clip controller did not close: ") +
                                     wendl::describeException(std::current_exception()));
        }
    }(services));
}

PublicVoicePreviewView PublicVoicePreviewPage::decided() const
{
    PublicVoicePreviewInputs in;
    if (post_) {
        in.authorName = post_->profile().name;
    }
    if (controller_) {
        in.hasController = true;
        in.fetching = controller_->fetching();
        in.saving = controller_->saving();
        in.saved = controller_->saved();
        in.failed = controller_->failure() != nullptr;
        in.canStart = !disposed_ && controller_->canStart();
        in.running = controller_->running();
    } else {
        // Before attach this is true although there is no controller, which keeps the error text
        // away; canStart stays false, so saving is disabled anyway.
        in.hasController = !broken_;
    }
    return decidePublicVoicePreview(in, texts_ ? *texts_ : *lookupAppLocalizations(u"en"));
}

QVariantMap PublicVoicePreviewPage::view() const
{
    const PublicVoicePreviewView v = decided();
    return {
        {QStringLiteral("appTitle"), v.appTitle},
        {QStringLiteral("authorName"), v.authorName},
        {QStringLiteral("hint"), v.hint},
        {QStringLiteral("fetching"), v.fetching},
        {QStringLiteral("waitingText"), v.waitingText},
        {QStringLiteral("savedText"), v.savedText},
        {QStringLiteral("errorText"), v.errorText},
        {QStringLiteral("saveLabel"), v.saveLabel},
        {QStringLiteral("saveEnabled"), v.saveEnabled},
        {QStringLiteral("cancelShown"), v.cancelShown},
        {QStringLiteral("cancelEnabled"), v.cancelEnabled},
        {QStringLiteral("cancelLabel"), v.cancelLabel},
        {QStringLiteral("privacy"), v.privacy},
    };
}

} // namespace wendloper

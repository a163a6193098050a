/*
 * Opens a push-to-talk screen for a group, a private contact or the public area, and finishes only
 * when that screen has closed. The three entry points differ in the controller type and the page
 * properties they hand to one shared coroutine, which clears a leftover controller, looks at the
 * microphone and pushes the page. A failure on the way is caught there, logged and, while the
 * calling screen still exists, shown to the user.
 */
#include "view/pages/talkie/talkie_openers.h"

#include "controller/app_service_context.h"
#include "controller/group_talkie_controller.h"
#include "controller/messages_controller.h"
#include "controller/private_talkie_controller.h"
#include "controller/public_talkie_controller.h"
#include "l10n/generated/app_localizations.h"
#include "service/area/area_voice_service.h"
#include "service/attachments/audio_recording_service.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/shell/app_ui.h"
#include "view/pages/talkie/talkie_ports.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/root/qml_page_builder.h"

#include "core/errors.h"

#include <QVariantMap>

namespace wendloper {

namespace {

// Only publicScope changes the flow, by adding the area voice checks; the other two take the same
// path.
enum class Opener { group, privateScope, publicScope };

// A service that is not registered counts as not using the microphone, so with neither present the
// answer is false.
bool microphoneTaken(const AppServices &services)
{
    const std::shared_ptr<MessagesController> messages = registeredOrNone<MessagesController>(services);
    if (messages && messages->isReviewingVoiceMessage()) {
        return true;
    }
    const std::shared_ptr<AudioRecordingService> recording = registeredOrNone<AudioRecordingService>(services);
    return recording && !recording->captureAvailable();
}

template<typename C>
QCoro::Task<> openTalkie(QPointer<QObject> context, Opener kind, QVariantMap properties)
{
    if (!context) {
        co_return;
    }
    // Declared outside the try so that the handler can tell how far the opening got: with either
    // still null, it shows no message.
    AppServices *services = nullptr;
    std::shared_ptr<const AppLocalizations> texts;
    try {
        services = &AppServiceContext::services(context);
        texts = AppLocalizations::of(context);
        if (!texts) {
            texts = lookupAppLocalizations(u"en");
        }
        if (kind == Opener::publicScope) {
            const std::shared_ptr<TalkieTransport> transport = registeredOrNone<TalkieTransport>(*services);
            if (!services->contains<AreaVoiceService>() || !transport || !transport->areaVoicePermitted()) {
                co_return;
            }
        }
        // Awaited because the new page registers its own controller under the same type C.
        if (services->contains<C>()) {
            co_await services->remove<C>();
        }
        // The calling object may be destroyed during the wait, which clears the QPointer.
        if (!context) {
            co_return;
        }
        AppUi &ui = AppServiceContext::ui(context);
        if (microphoneTaken(*services)) {
            SnackBar bar;
            bar.text = texts->talkieBusy();
            ui.show(bar);
            co_return;
        }
        const wendl::Future<QVariant> closed =
            ui.open(qmlPageBuilder(QString::fromLatin1(kTalkiePageUrl), QStringLiteral("The talkie page"),
                                   std::move(properties)));
        // Waiting inside the try lets the handler also catch a failure that arrives through the
        // page's future.
        co_await closed;
    } catch (...) {
        const QString text =
            QStringLiteral("The talkie screen did not open: ") + wendl::describeException(std::current_exception());
        const std::shared_ptr<LoggingService> logging =
            services ? registeredOrNone<LoggingService>(*services) : nullptr;
        if (logging) {
            logging->logger().error(text);
        } else {
            qCWarning(lcPages).noquote() << text;
        }
        if (context && services && texts) {
            if (const std::shared_ptr<AppUi> ui = registeredOrNone<AppUi>(*services)) {
                ui->message(texts->error(), texts->error_generic());
            }
        }
    }
}

// The scope values "group" and "public" are the ones TalkiePage::begin compares against.
QVariantMap pageProperties(const char *scope, const QString &id, const QString &name)
{
    return {{QStringLiteral("scope"), QString::fromLatin1(scope)},
            {QStringLiteral("scopeId"), id},
            {QStringLiteral("scopeName"), name}};
}

} // namespace

QCoro::Task<> showGroupTalkie(QPointer<QObject> context, QString groupId, QString groupName)
{
    return openTalkie<GroupTalkieController>(std::move(context), Opener::group,
                                             pageProperties("group", groupId, groupName));
}

// The name comes before the id here, unlike in showGroupTalkie; both are QString, so a swapped
// call still compiles.
QCoro::Task<> showPrivateTalkie(QPointer<QObject> context, QString peerName, QString peerId)
{
    return openTalkie<PrivateTalkieController>(std::move(context), Opener::privateScope,
                                               pageProperties("private", peerId, peerName));
}

QCoro::Task<> showPublicTalkie(QPointer<QObject> context)
{
    return openTalkie<PublicTalkieController>(std::move(context), Opener::publicScope,
                                              pageProperties("public", QString(), QString()));
}

} // namespace wendloper

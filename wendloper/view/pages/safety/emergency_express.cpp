/*
 * Leads the user from a recipient to a phrase and sends that phrase, as one coroutine with two
 * dialogs in its middle. The page can vanish and communication can be withdrawn during each wait,
 * so both are tested again before sending. A contact is reached through MessageService and a group
 * through the safety transport. Failed sends are caught close to the send, other failures by the
 * outer handler, and both end in the same generic error.
 */
#include "view/pages/safety/emergency_express.h"

#include "controller/app_service_context.h"
#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"
#include "model/message.h"
#include "model/private_target.h"
#include "service/core/app_services.h"
#include "service/messaging/message_service.h"
#include "service/safety/safety_groups.h"
#include "service/safety/safety_transport.h"
#include "service/shell/app_ui.h"
#include "view/pages/safety/safety_ports.h"
#include "transport/ports/transport_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/common/express_picker.h"
#include "view/widgets/popup_host.h"

#include "core/errors.h"

#include <QPointer>
#include <QUrl>
#include <QVariantList>

namespace wendloper {

namespace {

const QUrl kRecipientDialog(QStringLiteral("qrc:/Wendloper/qml/pages/safety/EmergencyRecipientDialog.qml"));

// Keeps the order of the targets, since the dialog's answer is used as a position in that list.
QVariantList recipientRows(const QList<PrivateTarget> &targets)
{
    QVariantList rows;
    for (const PrivateTarget &target : targets) {
        rows.append(QVariantMap{{QStringLiteral("key"), target.key()},
                                {QStringLiteral("name"), target.name},
                                {QStringLiteral("group"), target.isGroup()}});
    }
    return rows;
}

} // namespace

QCoro::Task<> showEmergencyExpress(QObject *context)
{
    QPointer<QObject> page(context);
    // Declared outside the try so the outer handler can still show an error. If the failure comes
    // before they are filled, it is only logged.
    std::shared_ptr<AppUi> ui;
    std::shared_ptr<const AppLocalizations> texts;
    try {
        AppServices &services = AppServiceContext::services(context);
        TransportLogin &login = services.read<TransportLogin>();
        if (!login.communicationAllowed()) {
            co_return;
        }
        ui = services.contains<AppUi>() ? services.readShared<AppUi>() : nullptr;
        std::shared_ptr<const AppLocalizations> found = AppLocalizations::of(context);
        texts = found ? found : lookupAppLocalizations(u"en");
        // A directly registered SafetyTransport takes precedence over the one offered by
        // SafetyPagesTransport.
        SafetyTransport &transport = services.contains<SafetyTransport>()
                                         ? services.read<SafetyTransport>()
                                         : services.read<SafetyPagesTransport>().safety();
        const QList<PrivateTarget> targets = privateSafetyTargets(transport, transport.localGroupMemberId());

        const QVariant picked =
            co_await showPopup(context, kRecipientDialog, {{QStringLiteral("rows"), recipientRows(targets)}});
        // The answer counts rows from 1. With three targets, 1 to 3 become 0 to 2, and 4 becomes 3
        // and is refused. A result that is no number converts to 0, giving -1, which ends the flow
        // as well.
        const int index = picked.toInt() - 1;
        if (!page || index < 0 || index >= targets.size()) {
            co_return;
        }
        const PrivateTarget target = targets.at(index);
        const std::optional<wendl::ExpressMessage> message = co_await showExpressPicker(page.data(), false, target.name);
        if (!page || !message) {
            co_return;
        }
        // The first test may be long out of date after two dialogs, so permission is read again
        // just before the send.
        if (!login.communicationAllowed()) {
            co_return;
        }
        const QString text = LocalizedExpressMessage::text(*message, *texts);
        const int code = wendl::code(*message);
        bool sent = true;
        // This inner try turns a failed send into a flag, so success and failure share the message
        // below.
        try {
            if (!target.isGroup()) {
                // Consent is asked for at the moment of sending, as it may have changed since the
                // list was built.
                if (!transport.hasConversationConsent(target.id)) {
                    wendl::raise<wendl::StateError>("Conversation no longer permitted");
                }
                MessageService &messages = services.read<MessageService>();
                const std::optional<Message> queued =
                    co_await messages.sendMessage(text, target.id, target.name, std::nullopt, code);
                // A send can also fail without throwing: no message, or one already marked failed,
                // takes the same path as an exception.
                if (!queued || queued->status == MessageStatus::failed) {
                    wendl::raise<wendl::StateError>("Message not queued");
                }
            } else {
                SafetyGroupPost post;
                post.express = code;
                // Passes on the epoch the group had when the recipient list was built, not its
                // present one.
                post.expectedEpoch = target.epoch;
                auto posting = transport.postGroup(target.id, text, std::move(post));
                co_await std::move(posting);
            }
        } catch (const std::exception &) {
            qCInfo(lcPages).noquote() << "A quick message was not sent:"
                                      << wendl::describeException(std::current_exception());
            sent = false;
        }
        if (page && ui) {
            // Success is worded as pending, because at this point the message has only been handed
            // over.
            ui->message(QString(), sent ? texts->messagePendingLabel() : texts->error_generic());
        }
    } catch (...) {
        // Nothing may escape here, as the emergency page starts this coroutine detached and
        // doesn't wait for a result.
        qCWarning(lcPages).noquote() << "The quick-message flow failed:"
                                     << wendl::describeException(std::current_exception());
        if (page && ui && texts) {
            ui->message(QString(), texts->error_generic());
        }
    }
}

} // namespace wendloper

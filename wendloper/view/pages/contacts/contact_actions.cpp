/*
 * Carries out the ask-then-act steps of the contact screens: texts come from the screen's locale,
 * a popup supplies the answer, and a failing action ends in a log line and a notice.
 * confirmContactReset chains all of these. The screen is held by QPointer and tested again after a
 * suspension, since it can be destroyed while a dialog is open. The services are held by reference
 * and have to outlive the coroutines.
 */
#include "view/pages/contacts/contact_actions.h"

#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "service/messaging/message_repository_participants.h"
#include "service/shell/app_ui.h"
#include "view/pages/contacts/contacts_ports.h"
#include "view/pages/contacts/contact_decisions.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/popup_host.h"

#include "core/errors.h"

#include <QQuickItem>

namespace wendloper {

const QUrl kContactConfirmDialogUrl(QStringLiteral("qrc:/Wendloper/qml/pages/contacts/ContactConfirmDialog.qml"));

std::shared_ptr<const AppLocalizations> contactTexts(const QObject *screen)
{
    std::shared_ptr<const AppLocalizations> texts = screen ? AppLocalizations::of(screen) : nullptr;
    return texts ? texts : lookupAppLocalizations(u"en");
}

QCoro::Task<bool> confirmContactChoice(QPointer<QQuickItem> screen, QString title, QString text)
{
    if (!screen) {
        co_return false;
    }
    const QVariantMap properties{{QStringLiteral("title"), title}, {QStringLiteral("text"), text}};
    QCoro::Task<QVariant> showing = showPopup(screen.data(), kContactConfirmDialogUrl, properties);
    const QVariant answer = co_await std::move(showing);
    // An answer that carries no value converts to false, so it counts as a refusal. A screen
    // destroyed while the popup was open also gives false, even if the user had agreed.
    co_return screen && answer.toBool();
}

QCoro::Task<> performContactAction(AppServices &services, QPointer<QQuickItem> screen,
                                   std::function<QCoro::Task<>()> action)
{
    try {
        // The action was taken by value and lives in this coroutine's frame, so its captures stay
        // valid until the awaited task ends.
        co_await action();
    } catch (...) {
        qCWarning(lcPages).noquote() << "A contact action failed:"
                                     << wendl::describeException(std::current_exception());
        // The failure is logged in any case; the notice also needs a living screen, whose locale
        // picks the text, and a registered AppUi.
        if (screen && services.contains<AppUi>()) {
            services.read<AppUi>().message(QString(), contactTexts(screen)->error_generic());
        }
    }
}

QString historyErasureExplanation(const AppServices &services, const AppLocalizations &texts, QString text,
                                  std::optional<QString> peerId)
{
    // Without a registered participant nothing can be active, and the text comes back unchanged.
    if (!services.contains<ArrivalHistoryParticipant>() || !services.read<ArrivalHistoryParticipant>().hasActiveHistory(peerId)) {
        return text;
    }
    return text + QStringLiteral("\n\n") + texts.arrivalClearWarning();
}

QCoro::Task<> confirmContactReset(AppServices &services, QPointer<QQuickItem> screen, QString peerId,
                                  bool verified)
{
    if (!screen) {
        co_return;
    }
    const std::shared_ptr<const AppLocalizations> texts = contactTexts(screen);
    // The decision is made once, before asking, so the operation run later is the one the dialog
    // described, even if the contact's verification changes in the meantime.
    const ContactResetDialog dialog = decideContactResetDialog(verified);
    const QString title = texts->text(dialog.titleKey);
    QCoro::Task<bool> asking = confirmContactChoice(screen, title, texts->text(dialog.textKey));
    const bool confirmed = co_await std::move(asking);
    // The transport is looked up only after the answer, and nothing happens when none is
    // registered.
    if (!confirmed || !screen || !services.contains<ContactsTransport>()) {
        co_return;
    }
    ContactsTransport *transport = &services.read<ContactsTransport>();
    const bool clearsVerification = dialog.clearsVerification;
    QCoro::Task<> acting = performContactAction(services, screen, [transport, peerId, clearsVerification]() {
        // This closure is not a coroutine itself; it starts the transport's task, which takes the
        // id by value. Because performContactAction makes the call, an exception thrown while
        // starting is handled there too.
        return clearsVerification ? transport->clearVerification(peerId) : transport->resetPairing(peerId);
    });
    co_await std::move(acting);
}

} // namespace wendloper

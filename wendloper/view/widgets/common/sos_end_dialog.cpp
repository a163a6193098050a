/*
 * Ends an SOS batch after a confirmation and tells the user the outcome. showSosEnd derives a
 * label from the status, asks through the given callback or _confirmEnd, closes the batch through
 * SosBatchCoordinator and reports under the same label.
 */
#include "view/widgets/common/sos_end_dialog.h"

#include "l10n/generated/app_localizations.h"
#include "service/safety/sos_batch_coordinator.h"
#include "service/safety/sos_sender_service.h"
#include "service/shell/app_ui.h"
#include "view/widgets/popup_host.h"

#include <QPointer>
#include <QUrl>
#include <QVariant>

namespace wendloper {

QCoro::Task<bool> _confirmEnd(QObject *context, QString title)
{
    const std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(context);
    const QVariant answer = co_await showPopup(
        context, QUrl(QStringLiteral("qrc:/Wendloper/qml/pages/area/ConfirmEndDialog.qml")),
        {{QStringLiteral("title"), title},
         {QStringLiteral("message"), texts ? texts->updateConfirmMessage() : QString()}});
    // Only the answer 1 confirms. A dismissed dialog that yields an invalid QVariant converts to 0
    // and so counts as no.
    co_return answer.toInt() == 1;
}

QString sosEndLabel(wendl::AuthorUpdateStatus status, const AppLocalizations &texts)
{
    return status == wendl::AuthorUpdateStatus::resolved ? texts.sosEndAction() : texts.updateFalseAlarm();
}

QCoro::Task<> showSosEnd(QObject *context, std::shared_ptr<SosSenderService> sender, std::shared_ptr<AppUi> ui,
                         std::shared_ptr<const AppLocalizations> texts, SosBatch batch,
                         wendl::AuthorUpdateStatus status, EndConfirmation confirm)
{
    const QPointer<QObject> alive(context);
    const QString label = sosEndLabel(status, *texts);
    bool confirmed = false;
    // An empty std::function, the default, selects the built-in dialog.
    if (confirm) {
        confirmed = co_await confirm(context, label);
    } else {
        confirmed = co_await _confirmEnd(context, label);
    }
    // The context may have been destroyed while the question was open; the batch then stays
    // untouched.
    if (!confirmed || !alive) {
        co_return;
    }
    bool ended = true;
    try {
        co_await SosBatchCoordinator::closeBatch(*sender, batch.id(), status, texts->updateFallback(label));
    } catch (const std::exception &) {
        // An SOS that ended already, or one that can no longer be ended: the same notice.
        ended = false;
    }
    // No second check of the context is needed: the frame owns ui, texts and label.
    ui->message(label, ended ? texts->updateQueued() : texts->updateUnavailable());
}

} // namespace wendloper

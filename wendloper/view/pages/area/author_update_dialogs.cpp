#include "view/pages/area/author_update_dialogs.h"

#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "service/safety/sos_batch_coordinator.h"
#include "service/shell/app_ui.h"
#include "view/widgets/popup_host.h"

#include "core/errors.h"

#include <QPointer>
#include <QUrl>

namespace wendloper {

QCoro::Task<bool> _confirmEnd(QObject *context, QString title)
{
    const std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(context);
    const QVariant answer = co_await showPopup(
        context, QUrl(QStringLiteral("qrc:/Wendloper/qml/pages/area/ConfirmEndDialog.qml")),
        {{QStringLiteral("title"), title},
         {QStringLiteral("message"), texts ? texts->updateConfirmMessage() : QString()}});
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
    if (confirm) {
        confirmed = co_await confirm(context, label);
    } else {
        confirmed = co_await _confirmEnd(context, label);
    }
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
    ui->message(label, ended ? texts->updateQueued() : texts->updateUnavailable());
}

std::optional<QString> SenderSosEnding::batchForReference(const QString &uniqueId) const
{
    if (!services_.contains<SosSenderService>()) {
        return std::nullopt;
    }
    const std::optional<SosBatch> batch =
        SosBatchCoordinator::batchForReference(services_.read<SosSenderService>(), uniqueId);
    return batch ? std::optional<QString>(batch->id()) : std::nullopt;
}

QCoro::Task<> SenderSosEnding::showSosEnd(QObject *context, QString batchId)
{
    if (!services_.contains<SosSenderService>() || !services_.contains<AppUi>()) {
        co_return;
    }
    const std::shared_ptr<SosSenderService> sender = services_.readShared<SosSenderService>();
    std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(context);
    if (!texts) {
        texts = lookupAppLocalizations(u"en");
    }
    for (const SosBatch &batch : sender->batches()) {
        if (batch.id() == batchId) {
            co_await wendloper::showSosEnd(context, sender, services_.readShared<AppUi>(), texts, batch);
            co_return;
        }
    }
}

} // namespace wendloper

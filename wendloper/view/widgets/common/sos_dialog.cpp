#include "view/widgets/common/sos_dialog.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "service/safety/sos_sender_service.h"
#include "service/shell/app_ui.h"
#include "view/widgets/popup_host.h"
#include "view/widgets/widgets_log.h"

#include "core/async.h"
#include "core/errors.h"

#include <QUrl>

namespace wendloper {

SosPendingView decideSosPending(const SosPendingInputs &inputs)
{
    SosPendingView view;
    view.attention = !inputs.pending.isEmpty() || inputs.sendProblem || inputs.unreadable > 0;
    view.delivery = inputs.hasFeedback;
    view.storageNotice = inputs.sendProblem || inputs.unreadable > 0;
    bool waiting = false;
    for (const PendingSos &job : inputs.pending) {
        waiting = waiting || !job.failed();
    }
    view.retryEnabled = !inputs.busy && (inputs.sendProblem || waiting);
    return view;
}

SosPendingNoticeModel::SosPendingNoticeModel(QObject *parent) : QObject(parent) {}

SosPendingNoticeModel::~SosPendingNoticeModel()
{
    *alive_ = false;
}

void SosPendingNoticeModel::componentComplete()
{
    // No exception may leave QML's construction; a notice outside an application scope stays empty.
    try {
        AppServices &services = AppServiceContext::services(this);
        if (!services.contains<SosSenderService>()) {
            return;
        }
        std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
        attach(services.readShared<SosSenderService>(), services.readShared<AppUi>(),
               texts ? texts : lookupAppLocalizations(u"en"));
    } catch (...) {
        qCCritical(lcWidgets).noquote() << "Failed to attach the SOS pending notice to its services:"
                                        << wendl::describeException(std::current_exception());
    }
}

void SosPendingNoticeModel::attach(std::shared_ptr<SosSenderService> sender, std::shared_ptr<AppUi> ui,
                                   std::shared_ptr<const AppLocalizations> texts)
{
    sender_ = std::move(sender);
    ui_ = std::move(ui);
    texts_ = std::move(texts);
    const auto redraw = [this] { rebuild(); };
    observers_.push_back(sender_->bindablePending().addNotifier(redraw));
    observers_.push_back(sender_->bindableFeedback().addNotifier(redraw));
    observers_.push_back(sender_->bindableSendProblem().addNotifier(redraw));
    observers_.push_back(sender_->bindableUnreadableCount().addNotifier(redraw));
    observers_.push_back(sender_->bindableBusy().addNotifier(redraw));
    rebuild();
}

void SosPendingNoticeModel::rebuild()
{
    pending_ = sender_->pending();
    view_ = decideSosPending(SosPendingInputs{pending_, sender_->feedback().has_value(), sender_->sendProblem(),
                                              sender_->unreadableCount(), sender_->busy()});
    Q_EMIT changed();
}

QVariantList SosPendingNoticeModel::rows() const
{
    QVariantList rows;
    for (const PendingSos &job : pending_) {
        rows.append(QVariantMap{
            {QStringLiteral("id"), job.id()},
            {QStringLiteral("name"), job.target().name},
            {QStringLiteral("status"),
             texts_ ? (job.failed() ? texts_->failed() : texts_->messagePendingLabel()) : QString()},
        });
    }
    return rows;
}

void SosPendingNoticeModel::tellFailure()
{
    if (ui_ && texts_) {
        ui_->message(texts_->sosPending(), texts_->error_generic());
    }
}

QCoro::Task<> SosPendingNoticeModel::retry()
{
    const std::shared_ptr<bool> alive = alive_;
    bool failed = false;
    try {
        co_await sender_->resume();
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed && *alive) {
        tellFailure();
    }
}

QCoro::Task<> SosPendingNoticeModel::abandon(QString jobId)
{
    const std::shared_ptr<bool> alive = alive_;
    bool failed = false;
    try {
        co_await sender_->abandon(jobId);
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed && *alive) {
        tellFailure();
    }
}

void SosPendingNoticeModel::requestRetry()
{
    if (sender_ && view_.retryEnabled) {
        wendl::runDetached(retry(), QStringLiteral("SOS retry"));
    }
}

void SosPendingNoticeModel::requestAbandon(const QString &jobId)
{
    if (sender_) {
        wendl::runDetached(abandon(jobId), QStringLiteral("SOS abandon"));
    }
}

QCoro::Task<> SosPendingNoticeModel::_showPending()
{
    co_await showPopup(parent() ? parent() : this,
                       QUrl(QStringLiteral("qrc:/Wendloper/qml/widgets/common/SosPendingDialog.qml")),
                       {{QStringLiteral("model"), QVariant::fromValue(static_cast<QObject *>(this))}});
}

void SosPendingNoticeModel::showPending()
{
    wendl::runDetached(_showPending(), QStringLiteral("SOS pending dialog"));
}

} // namespace wendloper

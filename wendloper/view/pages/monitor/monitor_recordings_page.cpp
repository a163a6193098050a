#include "view/pages/monitor/monitor_recordings_page.h"

#include "l10n/generated/app_localizations.h"
#include "service/monitor/monitor_recordings_controller.h"
#include "view/widgets/babyphone/recording_labels.h"

#include "core/async.h"

namespace wendloper {

MonitorRecordingsPage::MonitorRecordingsPage(QObject *parent) : QObject(parent) {}

MonitorRecordingsPage::~MonitorRecordingsPage()
{
    QObject::disconnect(changes_);
}

void MonitorRecordingsPage::attach(std::shared_ptr<MonitorRecordingsController> controller,
                                   std::shared_ptr<const AppLocalizations> texts, QString localeName)
{
    QObject::disconnect(changes_);
    controller_ = std::move(controller);
    texts_ = std::move(texts);
    localeName_ = std::move(localeName);
    if (controller_)
        changes_ = connect(controller_.get(), &AppLifecycle::changed, this, &MonitorRecordingsPage::changed);
    Q_EMIT changed();
}

MonitorRecordingsPageInputs MonitorRecordingsPage::inputs() const
{
    MonitorRecordingsPageInputs in;
    in.controller = controller_ != nullptr;
    if (!controller_) {
        in.preparing = true;
        return in;
    }
    in.loading = controller_->loading();
    in.controllerError = controller_->error() != nullptr;
    in.entries = int(controller_->entries().size());
    in.unreadable = controller_->unreadable();
    in.moreAvailable = controller_->moreAvailable();
    return in;
}

QVariantMap MonitorRecordingsPage::view() const
{
    QVariantMap map;
    if (!texts_)
        return map;
    const MonitorRecordingsPageView v = decideMonitorRecordingsPage(inputs(), *texts_);
    map.insert(QStringLiteral("progress"), v.progress);
    map.insert(QStringLiteral("failure"), v.failure);
    map.insert(QStringLiteral("retryEnabled"), v.retryEnabled);
    map.insert(QStringLiteral("emptyNote"), v.emptyNote);
    map.insert(QStringLiteral("unreadableNote"), v.unreadableNote);
    map.insert(QStringLiteral("showMore"), v.showMore);
    map.insert(QStringLiteral("showMoreEnabled"), v.showMoreEnabled);
    map.insert(QStringLiteral("leaveRetry"), v.leaveRetry);
    return map;
}

QVariantList MonitorRecordingsPage::rows() const
{
    QVariantList list;
    if (!controller_ || !texts_)
        return list;
    const MonitorRecordingsPageInputs in = inputs();
    for (const MonitorRecording &recording : controller_->entries()) {
        const MonitorRecordingRowActions actions = decideMonitorRecordingRow(in, recording.state(), false);
        QVariantMap row;
        row.insert(QStringLiteral("id"), recording.id());
        row.insert(QStringLiteral("summary"),
                   recordingSummaryMap(recordingSummary(recording, std::nullopt, localeName_, *texts_)));
        row.insert(QStringLiteral("play"), actions.play);
        row.insert(QStringLiteral("playEnabled"), actions.playEnabled);
        row.insert(QStringLiteral("deleteEnabled"), actions.deleteEnabled);
        list.append(row);
    }
    return list;
}

void MonitorRecordingsPage::retry()
{
    const MonitorRecordingsPageView v = texts_ ? decideMonitorRecordingsPage(inputs(), *texts_) : MonitorRecordingsPageView{};
    if (!controller_ || !v.retryEnabled)
        return;
    wendl::runDetached(wendl::toTask(controller_->refresh()), QStringLiteral("recordings list"));
}

void MonitorRecordingsPage::showMore()
{
    const MonitorRecordingsPageView v = texts_ ? decideMonitorRecordingsPage(inputs(), *texts_) : MonitorRecordingsPageView{};
    if (!controller_ || !v.showMoreEnabled)
        return;
    wendl::runDetached(wendl::toTask(controller_->loadMore()), QStringLiteral("recordings list"));
}

void MonitorRecordingsPage::play(const QString &id)
{
    if (!controller_)
        return;
    const MonitorRecordingsPageInputs in = inputs();
    for (const MonitorRecording &recording : controller_->entries()) {
        if (recording.id() == id && decideMonitorRecordingRow(in, recording.state(), false).playEnabled) {
            Q_EMIT playRequested(id);
            return;
        }
    }
}

} // namespace wendloper

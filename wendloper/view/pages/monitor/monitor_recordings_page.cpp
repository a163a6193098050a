/*
 * Runs the recordings screen as a set of coroutines over one list controller. begin() looks up the
 * services and starts _prepare(), which obtains the controller; from then on its changes are
 * passed on as changed(), and view() and rows() are worked out afresh from inputs() at each read.
 * Preview, deletion and leaving each take a liveness watch, because the page may be destroyed
 * while they wait, and test it before touching a member again. Leaving and disposal meet in
 * _closeOwned(), which waits for a running preparation before it gives the controller back.
 */
#include "view/pages/monitor/monitor_recordings_page.h"

#include "controller/app_service_context.h"
#include "controller/devices_controller.h"
#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "service/monitor/monitor_recording_store.h"
#include "service/monitor/monitor_recordings_controller.h"
#include "view/pages/monitor/monitor_recording_preview_page.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/babyphone/recording_labels.h"

#include "core/errors.h"

namespace wendloper {

MonitorRecordingsPage::MonitorRecordingsPage(QObject *parent) : QObject(parent) {}

MonitorRecordingsPage::~MonitorRecordingsPage()
{
    // Covers a page destroyed without dispose(); after an earlier dispose() the call returns at
    // once.
    dispose();
}

void MonitorRecordingsPage::begin()
{
    // A page that already has its services, through an earlier begin() or attach(), is not
    // prepared a second time.
    if (services_ || disposed_ || preparing_)
        return;
    try {
        AppServices &services = AppServiceContext::services(this);
        std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
        if (!texts)
            texts = lookupAppLocalizations(u"en");
        // Set only after both lookups above: if one of them throws, services_ is still null and a
        // later begin() may try again.
        services_ = &services;
        localeName_ = texts->localeName();
        texts_ = std::move(texts);
        // A registry without a store is no error here; _prepare() raises it, so that it reaches
        // the screen as a failure with Retry.
        store_ = services.contains<MonitorRecordingStore>() ? services.readShared<MonitorRecordingStore>() : nullptr;
    } catch (...) {
        qCCritical(lcPages).noquote() << "Failed to attach the recordings page to its services:"
                                       << wendl::describeException(std::current_exception());
        return;
    }
    // Kept as a shared future because two sides need it: inputs() asks whether it has ended, and
    // _closeOwned() waits for it.
    preparing_ = wendl::share(_prepare());
    Q_EMIT changed();
}

QCoro::Task<> MonitorRecordingsPage::_prepare()
{
    // Taken before the first wait, while the page surely exists; afterwards only the watch can
    // tell whether the members may be used.
    const wendl::Liveness::Watch alive = alive_.watch();
    std::shared_ptr<MonitorRecordingsController> controller;
    bool failure = false;
    try {
        if (!store_)
            wendl::raise<wendl::StateError>("Recording archive unavailable");
        controller = co_await installMonitorRecordings(*services_, store_);
    } catch (...) {
        failure = true;
        qCWarning(lcPages).noquote() << "The recordings list did not open:"
                                     << wendl::describeException(std::current_exception());
    }
    if (!alive.alive() || leaving_ || disposed_) {
        // Left meanwhile: the close waits for this preparation and gives the controller back.
        if (alive.alive())
            controller_ = controller;
        co_return;
    }
    if (controller)
        listen(std::move(controller));
    // Also clears the failure of an earlier attempt when this one succeeds.
    failed_ = failure;
    Q_EMIT changed();
}

void MonitorRecordingsPage::listen(std::shared_ptr<MonitorRecordingsController> controller)
{
    // The old connection goes first, or a replaced controller would still trigger changed().
    QObject::disconnect(changes_);
    controller_ = std::move(controller);
    if (controller_)
        changes_ = connect(controller_.get(), &AppLifecycle::changed, this, &MonitorRecordingsPage::changed);
}

void MonitorRecordingsPage::attach(std::shared_ptr<MonitorRecordingsController> controller,
                                   std::shared_ptr<const AppLocalizations> texts, QString localeName,
                                   std::shared_ptr<MonitorRecordingStore> store, AppServices *services)
{
    texts_ = std::move(texts);
    localeName_ = std::move(localeName);
    store_ = std::move(store);
    services_ = services;
    listen(std::move(controller));
    Q_EMIT changed();
}

std::optional<QString> MonitorRecordingsPage::_name(const QString &peerId) const
{
    if (!services_ || !services_->contains<DevicesController>())
        return std::nullopt;
    const DevicesController &devices = services_->read<DevicesController>();
    for (const QList<Device> &list : {devices.devices(), devices.conversationPartners()}) {
        for (const Device &device : list) {
            if (device.id == peerId)
                return device.username;
        }
    }
    return std::nullopt;
}

MonitorRecordingsPageInputs MonitorRecordingsPage::inputs() const
{
    MonitorRecordingsPageInputs in;
    in.controller = controller_ != nullptr;
    in.failed = failed_;
    in.leaving = leaving_;
    in.deleting = int(deleting_.size());
    in.previewOpen = opening_;
    // The future stays stored after it ends, so its presence alone does not mean that the
    // preparation still runs.
    in.preparing = preparing_ && !preparing_->isReady();
    // Before begin() has run there is neither controller nor failure, so preparing is true: the
    // progress bar shows, and the zero entries do not bring up the empty note.
    if (!controller_) {
        // Without a controller and no failure the list is still being installed.
        in.preparing = in.preparing || !failed_;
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
    // Before the texts are known the map has no keys at all, so a reader must cope with missing
    // fields.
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
    // One snapshot serves all rows; only the row's own deletion is looked up for each. While one
    // of three recordings is being deleted, Play is disabled on all three but Delete only on that
    // one.
    const MonitorRecordingsPageInputs in = inputs();
    for (const MonitorRecording &recording : controller_->entries()) {
        const MonitorRecordingRowActions actions =
            decideMonitorRecordingRow(in, recording.state(), deleting_.count(recording.id()) > 0);
        QVariantMap row;
        row.insert(QStringLiteral("id"), recording.id());
        row.insert(QStringLiteral("summary"),
                   recordingSummaryMap(recordingSummary(recording, _name(recording.peer()), localeName_, *texts_)));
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
    // Must come before the leaving_ test below: after a failed leave leaving_ stays true, and that
    // test would end the call without a new attempt.
    if (v.leaveRetry) {
        wendl::runDetached(_leave(), QStringLiteral("Leaving the recordings"));
        return;
    }
    if (!v.retryEnabled || leaving_ || disposed_)
        return;
    // No controller means the installation failed, so it is run again. Clearing failed_ first
    // makes inputs() report preparing instead of the old failure.
    if (!controller_) {
        if (!services_)
            return;
        failed_ = false;
        preparing_ = wendl::share(_prepare());
        Q_EMIT changed();
        return;
    }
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
        // The false for the row's own deletion does not matter here, since any running deletion
        // already disables Play through inputs.deleting.
        if (recording.id() == id && decideMonitorRecordingRow(in, recording.state(), false).playEnabled) {
            Q_EMIT playRequested(id);
            if (services_)
                wendl::runDetached(_preview(recording), QStringLiteral("Opening a recording"));
            // Leaves the loop at once, because the calls above may have changed the entries it
            // walks over.
            return;
        }
    }
}

// Takes the recording by value: the coroutine's own copy outlives changes to the controller's
// entries during the wait.
QCoro::Task<> MonitorRecordingsPage::_preview(MonitorRecording recording)
{
    // Tested again although play() has just decided, because a handler of playRequested runs in
    // between and may have changed the state.
    if (leaving_ || disposed_ || opening_ || !deleting_.empty())
        co_return;
    const wendl::Liveness::Watch alive = alive_.watch();
    // Blocks Play and Delete on every row through previewOpen, until the refresh after the preview
    // has ended too.
    opening_ = true;
    Q_EMIT changed();
    bool failure = false;
    try {
        co_await showMonitorRecordingPreview(this, recording, _name(recording.peer()));
        if (alive.alive() && !leaving_ && !disposed_ && controller_)
            co_await wendl::toTask(controller_->refresh());
    } catch (...) {
        failure = true;
        qCWarning(lcPages).noquote() << "The recording preview did not open:"
                                     << wendl::describeException(std::current_exception());
    }
    if (!alive.alive())
        co_return;
    opening_ = false;
    // A refresh that throws lands in the same catch, so it is shown as a failure just like a
    // preview that did not open.
    if (failure)
        failed_ = true;
    Q_EMIT changed();
}

void MonitorRecordingsPage::remove(const QString &id)
{
    if (!controller_ || leaving_ || disposed_ || deleting_.count(id))
        return;
    wendl::runDetached(_delete(id), QStringLiteral("Deleting a recording"));
}

QCoro::Task<> MonitorRecordingsPage::_delete(QString id)
{
    const wendl::Liveness::Watch alive = alive_.watch();
    // Repeats the checks of remove(), as this operation can also be called directly.
    if (!controller_ || !store_ || !texts_ || leaving_ || disposed_ || deleting_.count(id))
        co_return;
    // A copy, not a pointer into the entries: the list may change while the question is open, and
    // the store is still given the recording the user was asked about.
    std::optional<MonitorRecording> recording;
    for (const MonitorRecording &entry : controller_->entries()) {
        if (entry.id() == id)
            recording = entry;
    }
    if (!recording || !decideMonitorRecordingRow(inputs(), recording->state(), false).deleteEnabled)
        co_return;
    const std::shared_ptr<const AppLocalizations> texts = texts_;
    // Stays false when the question throws, so nothing is deleted without an answer.
    bool confirmed = false;
    try {
        confirmed = co_await confirmRecordingDeletion(this, *texts);
    } catch (...) {
        qCWarning(lcPages).noquote() << "The deletion was not asked:"
                                     << wendl::describeException(std::current_exception());
    }
    // Everything is tested again after the question. The page may have been left meanwhile, and if
    // the same row was asked about twice, the first confirmation has put the id into deleting_ and
    // the second ends here.
    if (!alive.alive() || !confirmed || leaving_ || disposed_ || deleting_.count(id))
        co_return;
    deleting_.insert(id);
    failed_ = false;
    Q_EMIT changed();
    // The local pointer keeps the store alive through the removal even if the page goes away.
    const std::shared_ptr<MonitorRecordingStore> store = store_;
    bool failure = false;
    try {
        co_await store->remove(*recording);
    } catch (...) {
        failure = true;
        qCWarning(lcPages).noquote() << "The recording was not deleted:"
                                     << wendl::describeException(std::current_exception());
    }
    if (!alive.alive())
        co_return;
    // The row itself goes with the store's change.
    deleting_.erase(id);
    if (failure)
        failed_ = true;
    Q_EMIT changed();
}

void MonitorRecordingsPage::back()
{
    if (!disposed_)
        wendl::runDetached(_leave(), QStringLiteral("Leaving the recordings"));
}

// A failure leaves leaving_ true and sets failed_, which together give leaveRetry; retry() then
// runs this operation again. Success ends with the request to pop.
QCoro::Task<> MonitorRecordingsPage::_leave()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    bool failure = false;
    try {
        co_await _closeOwned();
    } catch (...) {
        failure = true;
        qCWarning(lcPages).noquote() << "The recordings list did not close:"
                                     << wendl::describeException(std::current_exception());
    }
    if (!alive.alive() || disposed_)
        co_return;
    if (failure) {
        failed_ = true;
        Q_EMIT changed();
        co_return;
    }
    // Must be true before popRequested is emitted, so that a route popping in that handler already
    // finds the page willing.
    canPop_ = true;
    Q_EMIT changed();
    Q_EMIT popRequested();
}

wendl::Future<void> MonitorRecordingsPage::_closeOwned()
{
    // Callers arriving during a close share it. One that has ended, also with a failure, does not
    // count, which lets a failed leave be tried again.
    if (closing_ && !closing_->isReady())
        return *closing_;
    // Set before the wait, so that a preparation ending now stores its controller without
    // listening to it; the steps below then find it in controller_.
    leaving_ = true;
    // Captures nothing on purpose: the closure is gone once this function returns, while
    // parameters are copied into the coroutine and last through its waits.
    const auto steps = [](std::optional<wendl::Future<void>> preparing, wendl::Liveness::Watch alive,
                          MonitorRecordingsPage *page) -> QCoro::Task<> {
        if (preparing) {
            co_await *preparing;
        }
        // The raw page pointer may be used only after this test.
        if (!alive.alive())
            co_return;
        QObject::disconnect(page->changes_);
        const std::shared_ptr<MonitorRecordingsController> controller = page->controller_;
        AppServices *services = page->services_;
        if (!controller)
            co_return;
        // The registry entry is removed only if it is this very controller. Another one registered
        // in its place stays, and the page's own is closed directly.
        if (services && services->contains<MonitorRecordingsController>()
            && services->readShared<MonitorRecordingsController>() == controller) {
            co_await services->remove<MonitorRecordingsController>();
        } else {
            co_await controller->onClose();
        }
    };
    const wendl::Future<void> closing = wendl::share(steps(preparing_, alive_.watch(), this));
    closing_ = closing;
    Q_EMIT changed();
    return closing;
}

void MonitorRecordingsPage::dispose()
{
    if (disposed_)
        return;
    QObject::disconnect(changes_);
    // A page that never got services or a controller has nothing to give back.
    if (services_ || controller_) {
        const wendl::Future<void> closing = _closeOwned();
        wendl::runDetached([](wendl::Future<void> closing) -> QCoro::Task<> {
            try {
                co_await closing;
            } catch (...) {
                // the page is gone; nothing shows the failure
            }
        }(closing),
                           QStringLiteral("Closing the recordings page"));
    }
    disposed_ = true;
}

} // namespace wendloper

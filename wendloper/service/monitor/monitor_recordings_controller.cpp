#include "service/monitor/monitor_recordings_controller.h"

#include "service/core/app_services.h"
#include "service/messaging/message_history_guards.h"
#include "service/messaging/message_repository.h"
#include "service/monitor/monitor_recording_preview.h"
#include "service/monitor/monitor_recording_store.h"

#include "core/errors.h"

namespace wendloper {

MonitorRecordingsController::MonitorRecordingsController(Check permission,
                                                         std::shared_ptr<MonitorRecordingStore> store,
                                                         MessageHistoryGuards *guards, Pages pages)
    : permission_(std::move(permission)), store_(std::move(store)), guards_(guards), pages_(std::move(pages))
{
    if (!pages_ && store_) {
        pages_ = [store = store_](std::optional<QString> cursor) { return store->recentPage(std::move(cursor)); };
    }
}

MonitorRecordingsController::~MonitorRecordingsController()
{
    QObject::disconnect(storeChanges_);
    QObject::disconnect(history_);
}

void MonitorRecordingsController::onInit()
{
    if (initialised_ || closing_) {
        return;
    }
    initialised_ = true;
    if (store_) {
        storeChanges_ = connect(store_.get(), &AppLifecycle::changed, this, [this] { refresh(); });
    }
    if (guards_) {
        history_ = connect(guards_.data(), &MessageHistoryGuards::changes, this, [this] { historyChanged(); });
    }
    permittedProperty_.setBinding([this] { return permitted(); });
    permissionWatcher_ = permittedProperty_.addNotifier([this] { permissionChanged(); });
    permissionChanged();
}

void MonitorRecordingsController::permissionChanged()
{
    if (permittedProperty_.value()) {
        refresh();
        return;
    }
    ++generation_;
    entries_.clear();
    cursor_.reset();
    moreAvailable_ = false;
    unreadable_ = 0;
    pagesLoaded_ = 0;
    error_ = nullptr;
    update();
}

void MonitorRecordingsController::historyChanged()
{
    if (!guards_) {
        return;
    }
    const auto erased = [this](const MonitorRecording &recording) {
        return guards_->erasingWhere([&recording](const MessageHistoryScope &scope) {
            return !scope.messageId && scope.affectsPrivate(recording.account(), recording.peer());
        });
    };
    const auto gone = std::remove_if(entries_.begin(), entries_.end(), erased);
    if (gone != entries_.end()) {
        entries_.erase(gone, entries_.end());
        update();
    }
    refresh();
}

std::vector<MonitorRecording> MonitorRecordingsController::entries() const
{
    return entries_;
}

wendl::Future<void> MonitorRecordingsController::refresh()
{
    if (!open()) {
        return wendl::Future<void>::ready();
    }
    ++generation_;
    reloadRequested_ = true;
    return load();
}

wendl::Future<void> MonitorRecordingsController::loadMore()
{
    if (!moreAvailable_ || !open()) {
        return wendl::Future<void>::ready();
    }
    return load();
}

wendl::Future<void> MonitorRecordingsController::load()
{
    if (loading_) {
        return *loading_;
    }
    update();
    const wendl::Future<void> loading = wendl::share(runLoad());
    if (!loading.isReady()) {
        loading_ = loading;
    }
    return loading;
}

QCoro::Task<> MonitorRecordingsController::runLoad()
{
    std::exception_ptr failure;
    try {
        co_await pump();
    } catch (...) {
        failure = std::current_exception();
    }
    loading_.reset();
    if (failure && open() && permitted()) {
        error_ = failure;
    }
    update();
}

QCoro::Task<> MonitorRecordingsController::pump()
{
    while (open() && permitted() && pages_) {
        const int generation = generation_;
        const bool reload = reloadRequested_;
        reloadRequested_ = false;
        const int wanted = reload && pagesLoaded_ > 0 ? pagesLoaded_ : 1;
        std::optional<QString> cursor = reload ? std::nullopt : cursor_;
        std::vector<MonitorRecording> fresh;
        int pages = 0;
        int unreadable = 0;
        bool superseded = false;
        do {
            const MonitorRecordingPage page = co_await pages_(cursor);
            if (!open() || !permitted()) {
                co_return;
            }
            if (generation_ != generation) {
                superseded = true;
                break;
            }
            for (const MonitorRecording &recording : page.recordings) {
                const auto same = std::find_if(fresh.begin(), fresh.end(), [&recording](const MonitorRecording &other) {
                    return other.id() == recording.id();
                });
                if (same != fresh.end()) {
                    *same = recording;
                } else {
                    fresh.push_back(recording);
                }
            }
            cursor = page.cursor;
            ++pages;
            unreadable += page.unreadable;
        } while (cursor && pages < wanted);
        if (!superseded && generation_ == generation) {
            if (reload) {
                entries_.clear();
            }
            for (const MonitorRecording &recording : fresh) {
                const auto same = std::find_if(entries_.begin(), entries_.end(),
                                               [&recording](const MonitorRecording &other) {
                                                   return other.id() == recording.id();
                                               });
                if (same != entries_.end()) {
                    *same = recording;
                } else {
                    entries_.push_back(recording);
                }
            }
            unreadable_ = unreadable + (reload ? 0 : unreadable_);
            pagesLoaded_ = pages + (reload ? 0 : pagesLoaded_);
            cursor_ = cursor;
            moreAvailable_ = cursor.has_value();
            error_ = nullptr;
            update();
        }
        if (!reloadRequested_) {
            break;
        }
    }
}

QCoro::Task<> MonitorRecordingsController::onClose()
{
    closing_ = true;
    ++generation_;
    QObject::disconnect(storeChanges_);
    permissionWatcher_.reset();
    QObject::disconnect(history_);
    if (loading_) {
        const wendl::Future<void> loading = *loading_;
        co_await loading;
    }
    entries_.clear();
    co_await AppLifecycle::onClose();
}

QCoro::Task<std::shared_ptr<MonitorRecordingsController>>
installMonitorRecordings(AppServices &services, std::shared_ptr<MonitorRecordingStore> store)
{
    if (!services.contains<MonitorRecordingStore>() || services.readShared<MonitorRecordingStore>() != store) {
        wendl::raise<wendl::StateError>("Recording store belongs to another graph");
    }
    if (services.contains<MonitorRecordingsController>()) {
        co_await services.remove<MonitorRecordingsController>();
    }
    MonitorRecordingsController::Check permission = monitorRecordingsPermission(services);
    MessageHistoryGuards *guards =
        services.contains<MessageRepository>() ? &services.read<MessageRepository>().historyGuards() : nullptr;
    if (!permission()) {
        wendl::raise<wendl::StateError>("Recording archive unavailable");
    }
    auto controller =
        std::make_shared<MonitorRecordingsController>(std::move(permission), std::move(store), guards);
    services.add(controller);
    co_return controller;
}

} // namespace wendloper

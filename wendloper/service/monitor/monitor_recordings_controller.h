#pragma once

// The recordings screen's list: the logged-in account's monitor recordings newest first, page by
// page. It reloads when the store changes, drops the rows whose conversation is being erased and
// empties itself while the recordings permission is lost. Installed when the screen prepares,
// removed when it is left. Event loop only.

#include "service/core/app_lifecycle.h"

#include "model/monitor_recording.h"

#include "core/async.h"

#include <QMetaObject>
#include <QPointer>
#include <QProperty>
#include <QPropertyNotifier>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AppServices;
class MessageHistoryGuards;
class MonitorRecordingStore;

class MonitorRecordingsController final : public AppLifecycle {
    Q_OBJECT

public:
    using Check = std::function<bool()>;
    using Pages = std::function<QCoro::Task<MonitorRecordingPage>(std::optional<QString> cursor)>;

    // `permission` is evaluated inside a property binding, like the preview's. `pages` empty: the
    // store's recent pages. Follows the store's changes when there is one.
    MonitorRecordingsController(Check permission, std::shared_ptr<MonitorRecordingStore> store,
                                MessageHistoryGuards *guards, Pages pages = {});
    ~MonitorRecordingsController() override;

    void onInit() override;
    QCoro::Task<> onClose() override;

    // Both give the running load, which never fails: its failure becomes error().
    wendl::Future<void> refresh();
    wendl::Future<void> loadMore();

    std::vector<MonitorRecording> entries() const;
    bool loading() const { return loading_.has_value(); }
    std::exception_ptr error() const { return error_; }
    int unreadable() const { return unreadable_; }
    bool moreAvailable() const { return moreAvailable_; }
    int pagesLoaded() const { return pagesLoaded_; }

private:
    bool open() const { return !closing_ && !closed(); }
    bool permitted() const { return permission_ && permission_(); }
    wendl::Future<void> load();
    QCoro::Task<> runLoad();
    QCoro::Task<> pump();
    void historyChanged();
    void permissionChanged();

    Check permission_;
    std::shared_ptr<MonitorRecordingStore> store_;
    QPointer<MessageHistoryGuards> guards_;
    Pages pages_;
    // Insertion order is display order.
    std::vector<MonitorRecording> entries_;
    std::optional<QString> cursor_;
    bool moreAvailable_ = true;
    bool reloadRequested_ = false;
    bool closing_ = false;
    bool initialised_ = false;
    std::optional<wendl::Future<void>> loading_;
    std::exception_ptr error_;
    int unreadable_ = 0;
    int generation_ = 0;
    int pagesLoaded_ = 0;
    QMetaObject::Connection storeChanges_;
    QMetaObject::Connection history_;
    QProperty<bool> permittedProperty_;
    std::optional<QPropertyNotifier> permissionWatcher_;
};

// StateError "Recording store belongs to another graph", "Recording archive unavailable".
QCoro::Task<std::shared_ptr<MonitorRecordingsController>>
installMonitorRecordings(AppServices &services, std::shared_ptr<MonitorRecordingStore> store);

} // namespace wendloper

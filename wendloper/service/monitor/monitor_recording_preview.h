#pragma once

// Plays one stored monitor recording for the preview screen: a read claim from the store for every
// opening, given to a native preview output, both handed back as soon as the screen leaves the
// foreground, the permission goes, the recording's conversation is being erased, the store
// withdraws the claim or playback fails. Installed when the screen prepares, removed when it is
// left. Event loop only.

#include "service/core/app_lifecycle.h"
#include "service/monitor/recording_preview_output.h"

#include "model/monitor_recording.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QMetaObject>
#include <QPointer>
#include <QProperty>
#include <QPropertyNotifier>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppServices;
class MessageHistoryGuards;
class MonitorRecordingRead;
class MonitorRecordingStore;

class MonitorRecordingPreview final : public AppLifecycle {
    Q_OBJECT

public:
    using Check = std::function<bool()>;
    using OutputFactory = std::function<std::shared_ptr<RecordingPreviewOutput>()>;

    // `permission` is evaluated inside a property binding: the bindable values it reads are
    // watched, and the claim is released whenever it turns false.
    MonitorRecordingPreview(std::shared_ptr<MonitorRecordingStore> store, MessageHistoryGuards *guards,
                            Check permission, Check visible, OutputFactory outputs);
    ~MonitorRecordingPreview() override;

    void onInit() override;
    QCoro::Task<> onClose() override;

    // Ends when the opening has ended. StateError "Another recording is loading", "Visible
    // recording preview unavailable", "Recording preview remains owned"; FormatError "Invalid
    // recording playback duration"; the store's and the output's failures.
    QCoro::Task<> open(MonitorRecording recording);
    QCoro::Task<> closeRead();
    // Play, pause, or play again from the start after the end.
    QCoro::Task<> toggle();
    QCoro::Task<> seek(wendl::Micros position);
    // StateError "Recording selection retired"; the store's failures.
    QCoro::Task<> keepSelected();
    QCoro::Task<> removeSelected();

    bool loaded() const;
    std::optional<RecordingPreviewImage> image() const;
    std::optional<wendl::Micros> effectiveDuration() const;
    const std::optional<MonitorRecording> &selected() const { return selected_; }
    std::exception_ptr error() const { return error_; }
    wendl::Micros position() const { return position_; }
    bool playing() const { return playing_; }
    bool completed() const { return completed_; }
    bool opening() const { return opening_.has_value(); }
    bool closing() const { return closing_.has_value(); }
    bool seeking() const { return seeking_.has_value(); }
    bool toggling() const { return toggling_.has_value(); }

private:
    using Token = std::shared_ptr<int>;

    bool current(int generation) const;
    bool readCurrent() const;
    bool permitted() const;
    QCoro::Task<> runOpen(MonitorRecording recording, int generation, Token token);
    QCoro::Task<> runClose();
    wendl::Future<void> disposeNative();
    QCoro::Task<> runDispose();
    QCoro::Task<> retireOutput(Token token);
    void failed(std::exception_ptr error);
    void suspendInBackground();
    QCoro::Task<> runToggle();
    QCoro::Task<> runSeek(wendl::Micros target, std::shared_ptr<RecordingPreviewOutput> output, int generation);
    void historyChanged();

    std::shared_ptr<MonitorRecordingStore> store_;
    QPointer<MessageHistoryGuards> guards_;
    Check permission_;
    Check visible_;
    OutputFactory outputs_;

    std::shared_ptr<RecordingPreviewOutput> output_;
    std::shared_ptr<MonitorRecordingRead> read_;
    std::optional<wendl::Future<void>> opening_;
    std::optional<wendl::Future<void>> attaching_;
    std::optional<wendl::Future<void>> closing_;
    std::optional<wendl::Future<void>> disposing_;
    std::optional<wendl::Future<void>> seeking_;
    std::optional<wendl::Future<void>> toggling_;
    Token token_;
    bool closed_ = false;
    bool initialised_ = false;
    QMetaObject::Connection history_;
    QProperty<bool> permittedProperty_;
    std::optional<QPropertyNotifier> permissionWatcher_;
    int generation_ = 0;
    int openingSerial_ = 0;
    std::optional<int> loadedGeneration_;
    std::optional<MonitorRecording> selected_;
    std::optional<QString> loadingId_;
    std::exception_ptr error_;
    std::optional<wendl::Micros> loadedDuration_;
    wendl::Micros position_{0};
    bool playing_ = false;
    bool completed_ = false;
};

// The recordings permission of the account logged in now: its login controller open and still on
// that account, communication allowed and contacts not restricted. Reads only bindable values
// besides the controller's closing, so a binding over it follows them.
MonitorRecordingPreview::Check monitorRecordingsPermission(AppServices &services);

// Installs a preview controller for a visible screen (replacing one already installed).
// StateError "Recording store belongs to another graph", "Visible preview unavailable".
QCoro::Task<std::shared_ptr<MonitorRecordingPreview>>
installMonitorRecordingPreview(AppServices &services, MonitorRecordingPreview::Check visible,
                               std::shared_ptr<MonitorRecordingStore> store,
                               MonitorRecordingPreview::OutputFactory outputs);

} // namespace wendloper

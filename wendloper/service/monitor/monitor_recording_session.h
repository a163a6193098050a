#pragma once

// The listener's recordings of one live monitor session, one at a time: when one may start, its
// reservation and output at the store, its recorder and consent capture, its end into a verified
// stored recording, and keeping or discarding what an interrupted one left.

#include "model/monitor_recording.h"
#include "platform/local_recording_indication.h"
#include "platform/media/local_audio_recording_target.h"
#include "service/core/app_lifecycle.h"
#include "service/monitor/local_monitor_recording.h"
#include "service/monitor/monitor_recording_store.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/time_source.h"
#include "monitor/baby_monitor_recording.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class MessageHistoryGuards;

// The named arguments of MonitorRecordingSession.
struct MonitorRecordingSessionOptions {
    MonitorRecordingStore *store = nullptr;
    // The guards whose erasures clear a finished recording; may be none.
    MessageHistoryGuards *guards = nullptr;
    QString peer;
    // The monitor page is the current screen, in the foreground.
    std::function<bool()> allowed;
    // The live session can be recorded now.
    std::function<bool()> canRecord;
    // This device can record pictures and the session carries pictures that may be recorded.
    std::function<bool()> videoAllowed;
    std::function<std::shared_ptr<platform::LocalAudioRecordingTarget>(MonitorRecordingKind kind)> targetFor;
    // The monitor's consent for a token.
    std::function<wendl::Future<bool>(const QString &token, MonitorRecordingKind kind, std::function<bool()> check)>
        request;
    std::function<void(const QString &token)> release;
    std::function<wendl::Future<void>(const QString &token, MonitorRecordingKind kind, std::function<bool()> check)>
        showRecording;
    std::function<wendl::Future<void>(const QString &token)> hideRecording;
    std::function<std::shared_ptr<LocalRecordingIndication>()> indication;
    std::function<std::shared_ptr<SelectedLocalMonitorRecording>(LocalMonitorRecordingOptions options)>
        recorderFactory;
    wendl::TimeSource *time = nullptr;
};

class MonitorRecordingSession final : public AppLifecycle {
    Q_OBJECT

public:
    using Options = MonitorRecordingSessionOptions;

    struct Attempt {
        MonitorRecordingKind kind = MonitorRecordingKind::audio;
        std::shared_ptr<platform::LocalAudioRecordingTarget> target;
        MonitorRecordingStore::LeasePtr lease;
        std::shared_ptr<SelectedLocalMonitorRecording> recorder;
        std::shared_ptr<wendl::BabyMonitorRecording> recording;
        QString token;
        bool ending = false;
    };
    using AttemptPtr = std::shared_ptr<Attempt>;

    explicit MonitorRecordingSession(Options options);
    ~MonitorRecordingSession() override;

    MonitorRecordingStore &store() const { return *store_; }
    // False once the store has gone (the account's registry let it go before the session).
    bool hasStore() const { return !store_.isNull(); }
    std::optional<wendl::BabyMonitorCaptureState> state() const;
    wendl::Micros elapsed() const;
    bool canStart() { return canStartKind(MonitorRecordingKind::audio); }
    bool canStartKind(MonitorRecordingKind kind);
    bool canKeepInterrupted();
    bool ownsResources() const;
    const AttemptPtr &attempt() const { return attempt_; }
    bool starting() const { return running(starting_); }
    bool stopping() const { return running(stopping_); }
    bool keeping() const { return running(keeping_); }
    std::exception_ptr lastError() const { return lastError_; }
    const std::optional<MonitorRecording> &completed() const { return completed_; }
    std::optional<LocalMonitorRecordingCompletion> completion() const { return completion_; }
    // The page puts back the recording its preview returned.
    void setCompleted(std::optional<MonitorRecording> recording);

    // Whether the recording started; never fails.
    wendl::Future<bool> startLocally(MonitorRecordingKind kind);
    // The finished record, or none.
    wendl::Future<std::optional<MonitorRecording>> stopLocally();
    wendl::Future<void> discardLocally();
    wendl::Future<void> keepCompleted();
    wendl::Future<void> keepInterruptedLocally();
    // Checks the running recording; stops it once the recorder reached a limit.
    wendl::Future<void> refresh();
    wendl::Future<void> closeCapture();

    QCoro::Task<> onClose() override;

private:
    template<typename T>
    static bool running(const std::optional<wendl::Future<T>> &future)
    {
        return future && !future->isReady();
    }
    bool busy() const;
    bool kindPermitted(MonitorRecordingKind kind) const;
    bool validTarget(MonitorRecordingKind kind,
                     const std::shared_ptr<platform::LocalAudioRecordingTarget> &target) const;
    bool current(const AttemptPtr &attempt) const;
    std::function<bool()> currentCheck(const AttemptPtr &attempt) const;
    void drop(const AttemptPtr &attempt);
    void stopStopwatch();
    void historyChanged();

    QCoro::Task<bool> runStart(wendl::Liveness::Watch watch, AttemptPtr attempt);
    QCoro::Task<> startSteps(wendl::Liveness::Watch watch, AttemptPtr attempt);
    QCoro::Task<> runCloseCapture(wendl::Liveness::Watch watch, AttemptPtr attempt);
    QCoro::Task<std::optional<MonitorRecording>> runFinish(wendl::Liveness::Watch watch);
    QCoro::Task<> runRefresh(wendl::Liveness::Watch watch, AttemptPtr attempt);
    QCoro::Task<> runDiscard(wendl::Liveness::Watch watch);
    QCoro::Task<> runKeepInterrupted(wendl::Liveness::Watch watch, AttemptPtr attempt);
    QCoro::Task<> runKeepCompleted(wendl::Liveness::Watch watch, MonitorRecording recording);
    QCoro::Task<> runClose(wendl::Liveness::Watch watch);

    QPointer<MonitorRecordingStore> store_;
    QPointer<MessageHistoryGuards> guards_;
    QString peer_;
    std::function<bool()> allowed_;
    std::function<bool()> canRecord_;
    std::function<bool()> videoAllowed_;
    std::function<std::shared_ptr<platform::LocalAudioRecordingTarget>(MonitorRecordingKind)> targetFor_;
    std::function<wendl::Future<bool>(const QString &, MonitorRecordingKind, std::function<bool()>)> request_;
    std::function<void(const QString &)> release_;
    std::function<wendl::Future<void>(const QString &, MonitorRecordingKind, std::function<bool()>)> showRecording_;
    std::function<wendl::Future<void>(const QString &)> hideRecording_;
    std::function<std::shared_ptr<LocalRecordingIndication>()> indication_;
    std::function<std::shared_ptr<SelectedLocalMonitorRecording>(LocalMonitorRecordingOptions)> recorderFactory_;
    wendl::TimeSource *time_;

    AttemptPtr attempt_;
    std::optional<wendl::Future<bool>> starting_;
    std::optional<wendl::Future<std::optional<MonitorRecording>>> stopping_;
    std::optional<wendl::Future<void>> discarding_;
    std::optional<wendl::Future<void>> keeping_;
    std::optional<wendl::Future<void>> closing_;
    bool closed_ = false;
    std::exception_ptr lastError_;
    std::optional<MonitorRecording> completed_;
    std::optional<LocalMonitorRecordingCompletion> completion_;
    std::optional<wendl::Micros> startedAt_;
    std::optional<wendl::Micros> stoppedAt_;
    QMetaObject::Connection historyChanges_;
    wendl::Liveness alive_;
};

} // namespace wendloper

#pragma once

// The application side of the native recorder of one monitor recording: it checks the media
// plug-in's recording methods, proves the recording mark is up before anything is recorded, hands
// the prepared output file to the plug-in with the received tracks' ids, polls it, stops it and
// accepts the file only on the plug-in's proof that it let go of it. Used for one attempt.

#include "model/monitor_recording.h"
#include "platform/local_recording_indication.h"
#include "platform/media/local_audio_recording_target.h"
#include "platform/media/media_plugin_channel.h"
#include "service/monitor/native_monitor_recording_files.h"

#include "core/async.h"
#include "core/liveness.h"
#include "monitor/baby_monitor_recording.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

// The native limit that ended a recording by itself.
enum class LocalMonitorRecordingCompletion { byteLimit, durationLimit, queueLimit };

std::optional<LocalMonitorRecordingCompletion> localMonitorRecordingCompletion(const QVariant &value);
QString localMonitorRecordingCompletionName(LocalMonitorRecordingCompletion completion);

// The plug-in's recording method set of a platform: suffixes after the channel's prefix.
struct SelectedRecordingMethods {
    QString capabilities;
    QString start;
    QString state;
    QString stop;
    int version = 0;
    bool nativeLoan = false;
    bool requiresIndication = true;
    bool sendsFileBudget = true;
    bool supportsVideo = true;
    bool reportsClosing = true;
};

// The named arguments of a recorder.
struct LocalMonitorRecordingOptions {
    std::function<bool()> current;
    // Shows the recording mark; the check says whether it is still wanted.
    std::function<wendl::Future<void>(std::function<bool()> permitted)> show;
    std::function<wendl::Future<void>()> hide;
    std::function<std::shared_ptr<LocalRecordingIndication>()> indication = {};
    std::shared_ptr<MonitorRecordingOutput> output = {};
    std::function<std::shared_ptr<platform::LocalAudioRecordingTarget>()> target = {};
};

class SelectedLocalMonitorRecording : public wendl::BabyMonitorRecorder {
public:
    using Options = LocalMonitorRecordingOptions;

    SelectedLocalMonitorRecording(platform::PlatformChannels &channels, SelectedRecordingMethods methods,
                                  Options options);
    ~SelectedLocalMonitorRecording() override;

    std::int64_t recorderId() const { return recorderId_; }
    const QString &wendlToken() const { return wendlToken_; }

    // True when the plug-in's recording methods answer this method set's version.
    wendl::Future<bool> initialize();
    bool supportsVideoRecording();

    bool available() override;
    wendl::Future<void> showRecordingIndicator(Check permitted) override;
    wendl::Future<void> openRecording(Check permitted) override;
    // Fails when the native recording failed.
    wendl::Future<void> refresh();
    // Idempotent; the recorder never records again.
    wendl::Future<void> closeRecording() override;
    wendl::Future<void> hideRecordingIndicator() override;

    // The accepted closed file, or none.
    std::optional<QString> closedFile();
    std::optional<LocalMonitorRecordingCompletion> completion() const { return completion_; }
    std::exception_ptr lastError() const { return lastError_; }
    bool nativeOwned() const { return nativeOwned_; }

    // The map every call carries and every answer repeats.
    QVariantMap binding() const;

private:
    using Target = std::shared_ptr<platform::LocalAudioRecordingTarget>;

    bool purpose();
    bool sameTarget(const Target &target);
    bool sameOutput() const;
    Check permittedFor(Target target, Check caller);
    bool matches(const QVariant &answer) const;
    void confirmClosed();
    void fail(std::exception_ptr error);

    QCoro::Task<bool> runInitialize(wendl::Liveness::Watch watch);
    QCoro::Task<> show(wendl::Liveness::Watch watch, Check caller);
    QCoro::Task<> runOpen(wendl::Liveness::Watch watch, Check caller, wendl::Completer<void> done);
    QCoro::Task<> open(wendl::Liveness::Watch watch, Check caller);
    QCoro::Task<> poll(wendl::Liveness::Watch watch);
    QCoro::Task<> pollSteps(wendl::Liveness::Watch watch);
    QCoro::Task<> runClose(wendl::Liveness::Watch watch, wendl::Completer<void> done);
    QCoro::Task<> close(wendl::Liveness::Watch watch);
    QCoro::Task<> hide(wendl::Liveness::Watch watch);
    // The answer of a call, or none once the file was released first.
    QCoro::Task<std::optional<QVariant>> callRacingRelease(QString method, QVariantMap arguments);

    platform::MediaPluginChannel channel_;
    SelectedRecordingMethods methods_;
    std::function<bool()> current_;
    std::function<wendl::Future<void>(std::function<bool()>)> show_;
    std::function<wendl::Future<void>()> hide_;
    std::shared_ptr<MonitorRecordingOutput> output_;
    std::function<Target()> target_;
    std::function<std::shared_ptr<LocalRecordingIndication>()> indication_;
    std::int64_t recorderId_;
    QString wendlToken_;
    wendl::Completer<void> released_;
    std::shared_ptr<LocalRecordingIndication> proof_;
    std::optional<MonitorRecordingKind> kind_;
    QString fileId_;
    Target capturedTarget_;
    bool prepared_ = false;
    bool closeRequested_ = false;
    bool nativeOwned_ = false;
    bool failed_ = false;
    bool startSent_ = false;
    bool shown_ = false;
    bool accepted_ = false;
    wendl::SharedTask<bool> initializing_;
    std::optional<wendl::Future<void>> opening_;
    std::optional<wendl::Future<void>> closing_;
    QString claimedPath_;
    std::exception_ptr lastError_;
    std::optional<LocalMonitorRecordingCompletion> completion_;
    wendl::Liveness alive_;
};

// The only recorder of this build, on the methods "wendlWindowsRecording…" of version 5.
class WindowsLocalMonitorRecording final : public SelectedLocalMonitorRecording {
public:
    static SelectedRecordingMethods methods();
    WindowsLocalMonitorRecording(platform::PlatformChannels &channels, Options options);
};

std::shared_ptr<SelectedLocalMonitorRecording> createLocalMonitorRecording(platform::PlatformChannels &channels,
                                                                           LocalMonitorRecordingOptions options);

} // namespace wendloper

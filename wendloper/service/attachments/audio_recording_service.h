#pragma once

// The one owner of the microphone: voice-message files without a lease, or one exclusive purpose
// lease at a time (push-to-talk clips, Bitchat voice notes, the baby monitor's PCM stream).

#include "service/core/app_lifecycle.h"
#include "service/core/logging_service.h"
#include "platform/audio_recorder.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/time_source.h"

#include <QBindable>
#include <QProperty>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AudioRecordingService;

// The purpose check of a start: true while the caller still wants the microphone.
using RecordingPurpose = std::function<bool()>;

// One holder's exclusive use of the microphone, until close().
class AudioRecordingLease : public std::enable_shared_from_this<AudioRecordingLease> {
public:
    AudioRecordingLease(AudioRecordingService &service, std::shared_ptr<const int> owner);

    // A file recording checked by `current` (none: always current); false unless the lease is current.
    wendl::Future<bool> start(RecordingPurpose current = {});
    // 16-bit mono PCM at 16000 Hz while the lease is current and `check` holds; else none.
    wendl::Future<std::shared_ptr<AudioChunkStream>> startPcm16Stream(RecordingPurpose check);
    // The file, or none (also when the lease is not current).
    wendl::Future<std::optional<QString>> stop();
    wendl::Future<void> cancel();
    // Cancels the recording and gives the microphone back; concurrent calls share one run. A
    // lease whose close failed stays the owner and may be closed again.
    wendl::Future<void> close();

    bool current() const;
    bool isClosed() const { return closed_; }

private:
    QCoro::Task<> runClose();

    AudioRecordingService &service_;
    std::shared_ptr<const int> owner_;
    wendl::SharedTask<void> closing_;
    bool closed_ = false;
};

class AudioRecordingService : public AppComponent {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged BINDABLE bindableIsRecording)
    Q_PROPERTY(int recordingSeconds READ recordingSeconds NOTIFY recordingSecondsChanged BINDABLE
                   bindableRecordingSeconds)

public:
    using DirectoryProvider = std::function<QCoro::Task<QString>()>;

    static constexpr const char *kFilePrefix = "audio_";
    static constexpr const char *kFileSuffix = ".m4a";

    // `directory` gives the folder for new voice files; the service creates it before each file.
    AudioRecordingService(AppServices &services, std::unique_ptr<AudioRecorder> recorder, wendl::TimeSource &time,
                          DirectoryProvider directory, Logger logger);
    ~AudioRecordingService() override;

    // AAC-LC, 96 kbit/s, 44100 Hz, mono, no gain control, echo cancellation or noise suppression.
    static const AudioRecordSettings &fileSettings();
    // 16-bit PCM, 16000 Hz, mono, the same switches off.
    static const AudioRecordSettings &streamSettings();

    bool captureAvailable() const;
    // None unless the microphone is available.
    std::shared_ptr<AudioRecordingLease> acquireLease();
    wendl::Future<bool> hasPermission();

    // The un-leased voice-message recording; while a lease is held: false, none, nothing.
    wendl::Future<bool> startRecording();
    wendl::Future<std::optional<QString>> stopRecording();
    wendl::Future<void> cancelRecording();

    bool isRecording() const { return isRecording_.value(); }
    QBindable<bool> bindableIsRecording() { return &isRecording_; }
    int recordingSeconds() const { return recordingSeconds_.value(); }
    QBindable<int> bindableRecordingSeconds() { return &recordingSeconds_; }

    // The first call closes; later calls share it. Fails with the recorder's dispose error, else
    // with the cancel's.
    QCoro::Task<> onClose() override;

Q_SIGNALS:
    void isRecordingChanged();
    void recordingSecondsChanged();

private:
    friend class AudioRecordingLease;
    struct StartAttempt;

    bool ownedBy(const std::shared_ptr<const int> &owner) const { return owner && leaseOwner_ == owner; }
    void releaseOwner(const std::shared_ptr<const int> &owner);

    wendl::Future<bool> startFile(RecordingPurpose current);
    wendl::Future<std::shared_ptr<AudioChunkStream>> startPcm(RecordingPurpose check,
                                                              std::shared_ptr<const int> owner);
    wendl::Future<std::optional<QString>> stop();
    wendl::Future<void> cancel();

    QCoro::Task<> settleFileStart(wendl::Liveness::Watch watch, std::uint64_t run,
                                  std::shared_ptr<StartAttempt> attempt, wendl::Completer<bool> result);
    QCoro::Task<bool> runFileStart(wendl::Liveness::Watch watch, std::shared_ptr<StartAttempt> attempt);
    QCoro::Task<std::shared_ptr<AudioChunkStream>> settlePcmStart(wendl::Liveness::Watch watch, std::uint64_t run,
                                                                  std::shared_ptr<StartAttempt> attempt,
                                                                  wendl::Completer<bool> pending);
    QCoro::Task<std::shared_ptr<AudioChunkStream>> runPcmStart(wendl::Liveness::Watch watch,
                                                               std::shared_ptr<StartAttempt> attempt);
    QCoro::Task<> settleStop(wendl::Liveness::Watch watch, std::uint64_t run,
                             std::optional<wendl::Future<bool>> starting,
                             wendl::Completer<std::optional<QString>> result);
    QCoro::Task<std::optional<QString>> finishNativeRecording();
    QCoro::Task<> runClose();
    bool valid(StartAttempt &attempt) const;
    void startTimer();
    void stopTimer();

    std::unique_ptr<AudioRecorder> recorder_;
    wendl::TimeSource &time_;
    DirectoryProvider directory_;
    Logger logger_;

    std::optional<QString> currentPath_;
    std::optional<wendl::Future<bool>> pendingStart_;
    std::optional<wendl::Future<std::optional<QString>>> pendingStop_;
    std::uint64_t generation_ = 0;
    // Which start or stop the pending slot holds.
    std::uint64_t startRuns_ = 0;
    std::uint64_t stopRuns_ = 0;
    std::int64_t lastStamp_ = 0;
    bool discard_ = false;
    bool recorderActive_ = false;
    std::optional<wendl::Future<void>> closing_;
    std::shared_ptr<const int> leaseOwner_;
    std::unique_ptr<wendl::Timer> timer_;
    wendl::Liveness alive_;

    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(AudioRecordingService, bool, isRecording_, false,
                                         &AudioRecordingService::isRecordingChanged)
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(AudioRecordingService, int, recordingSeconds_, 0,
                                         &AudioRecordingService::recordingSecondsChanged)
};

} // namespace wendloper

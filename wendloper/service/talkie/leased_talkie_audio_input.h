#pragma once

// The talkie's microphone on this platform: recordings through a purpose lease of the microphone
// service, each read back, checked as a clip and deleted.

#include "service/talkie/talkie_audio_input.h"

#include "core/liveness.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppServices;
class AudioRecordingLease;

class LeasedTalkieAudioInput final : public TalkieAudioInput {
public:
    // A recorded file must hold 1 to this many bytes.
    static constexpr qint64 maxClipBytes = 262'144;
    // One byte more than a clip may hold, so that a file that grew is seen.
    static constexpr qint64 readLimit = maxClipBytes + 1;

    // How recorded files are measured, read and deleted (on workers).
    struct RecordedFiles {
        // The file's length in bytes; 0 for a missing file.
        std::function<QCoro::Task<qint64>(QString path)> length;
        // At most `limit` bytes from the start of the file.
        std::function<QCoro::Task<QByteArray>(QString path, qint64 limit)> read;
        // Deletes the file if it exists; StateError "Recording file could not be deleted".
        std::function<QCoro::Task<>(QString path)> remove;

        static RecordedFiles onDisk();
    };

    explicit LeasedTalkieAudioInput(std::shared_ptr<AudioRecordingLease> lease,
                                    RecordedFiles files = RecordedFiles::onDisk());
    // Gives the microphone back when close() was not called.
    ~LeasedTalkieAudioInput() override;

    // False when closed or while a finish or cancel is pending.
    wendl::Future<bool> start() override;
    // None when closed, when nothing was recorded or when a cancel overtook it. FormatError
    // "Talkie clip exceeds Bluetooth budget", "Clip changed", or the clip check's errors; the
    // recorded file is deleted in every case.
    wendl::Future<wendl::TalkieClip> finish() override;
    wendl::Future<void> cancel() override;
    wendl::Future<void> close() override;

    bool isClosed() const { return closed_; }

private:
    QCoro::Task<wendl::TalkieClip> runFinish(wendl::Liveness::Watch watch, std::uint64_t generation);
    QCoro::Task<wendl::TalkieClip> readClip(wendl::Liveness::Watch watch, std::uint64_t generation, QString path);
    QCoro::Task<> runCancel(wendl::Liveness::Watch watch);
    QCoro::Task<> runClose(wendl::Liveness::Watch watch);
    // Deletes every recorded file still present; the first failure is raised once all were tried.
    QCoro::Task<> deleteRecorded(wendl::Liveness::Watch watch);
    // Deletes the recorded files; raises `error`, else a deletion's.
    QCoro::Task<> deleteRecordedThen(wendl::Liveness::Watch watch, std::exception_ptr error);
    bool stillCurrent(std::uint64_t generation) const { return !closed_ && generation_ == generation; }
    bool finishPending() const { return finishing_ && !finishing_->isReady(); }

    std::shared_ptr<AudioRecordingLease> lease_;
    RecordedFiles disk_;
    QSet<QString> files_;
    std::optional<wendl::Future<wendl::TalkieClip>> finishing_;
    wendl::SharedTask<void> cancelling_;
    wendl::SharedTask<void> closing_;
    bool closed_ = false;
    std::uint64_t generation_ = 0;
    wendl::Liveness alive_;
};

// A talkie microphone over the registry's microphone service; none while the microphone cannot
// be leased (another talkie screen or recording feature holds it).
std::unique_ptr<LeasedTalkieAudioInput> createTalkieAudioInput(AppServices &services);

} // namespace wendloper

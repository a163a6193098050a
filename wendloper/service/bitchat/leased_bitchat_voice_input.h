#pragma once

// Bitchat voice recordings through a purpose lease of the microphone service: each recorded file
// is checked, read into memory, prepared as a clip and deleted.

#include "service/bitchat/bitchat_prepared_media.h"
#include "service/bitchat/bitchat_voice_input.h"

#include "core/liveness.h"

#include <QSet>
#include <QString>

#include <exception>
#include <optional>

namespace wendloper {

class AppServices;
class AudioRecordingLease;

class LeasedBitchatVoiceInput final : public BitchatVoiceInput {
public:
    LeasedBitchatVoiceInput(std::shared_ptr<AudioRecordingLease> lease, BitchatAttachmentPreparer preparer,
                            QString fileName);
    // Gives the microphone back when close() was not called.
    ~LeasedBitchatVoiceInput() override;

    wendl::Future<bool> start(std::function<bool()> current) override;
    wendl::Future<std::shared_ptr<PreparedBitchatVoice>> finish(std::function<bool()> current) override;
    wendl::Future<void> cancel() override;
    wendl::Future<void> close() override;

    bool isClosed() const { return closed_; }
    // Recorded files not yet deleted.
    const QSet<QString> &files() const { return files_; }

private:
    class Purpose;

    QCoro::Task<bool> runStart(wendl::Liveness::Watch watch, std::shared_ptr<Purpose> purpose);
    QCoro::Task<std::shared_ptr<PreparedBitchatVoice>> runFinish(wendl::Liveness::Watch watch,
                                                                 std::shared_ptr<Purpose> purpose);
    QCoro::Task<std::shared_ptr<PreparedBitchatVoice>> readRecording(wendl::Liveness::Watch watch, QString path,
                                                                     std::shared_ptr<Purpose> purpose);
    QCoro::Task<> runCancel(wendl::Liveness::Watch watch);
    QCoro::Task<> runClose(wendl::Liveness::Watch watch);
    // Deletes every recorded file still present; the first failure once all were tried.
    QCoro::Task<> cleanUp(wendl::Liveness::Watch watch);
    // Keeps the first failure of any operation.
    void record(std::exception_ptr error);

    std::shared_ptr<AudioRecordingLease> lease_;
    BitchatAttachmentPreparer preparer_;
    QString fileName_;
    QSet<QString> files_;
    std::shared_ptr<Purpose> purpose_;
    std::optional<wendl::Future<bool>> starting_;
    std::optional<wendl::Future<std::shared_ptr<PreparedBitchatVoice>>> finishing_;
    std::optional<wendl::Future<void>> cancelling_;
    std::optional<wendl::Future<void>> closing_;
    std::exception_ptr failure_;
    bool closed_ = false;
    wendl::Liveness alive_;
};

// A Bitchat microphone over the registry's microphone and media services; none while the
// microphone cannot be leased.
std::unique_ptr<LeasedBitchatVoiceInput> createBitchatVoiceInput(AppServices &services, QString fileName);

} // namespace wendloper

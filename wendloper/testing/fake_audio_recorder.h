#pragma once

// A recorder the test scripts: whether permission is granted, starts that wait for a release,
// and failures of start, stop and dispose. A file start writes a few bytes at its path first, as
// a real recorder leaves a half-made file behind.

#include "platform/audio_recorder.h"

#include "core/async.h"

#include <QStringList>

#include <exception>
#include <memory>
#include <optional>

namespace wendloper {

class FakeAudioRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override;
    QCoro::Task<> start(AudioRecordSettings settings, QString path) override;
    QCoro::Task<std::shared_ptr<AudioChunkStream>> startStream(AudioRecordSettings settings) override;
    QCoro::Task<std::optional<QString>> stop() override;
    QCoro::Task<> dispose() override;

    // Hands `bytes` to the running stream's listeners.
    void push(const QByteArray &bytes);
    // Ends the running stream as a source that went away does, the recording still running.
    void endStream();
    bool running() const { return running_; }

    bool permission = true;
    // A start waits for this future before it starts (or fails).
    std::optional<wendl::Future<void>> startGate;
    std::exception_ptr startError;
    std::exception_ptr stopError;
    std::exception_ptr disposeError;
    // What a file stop leaves in the file (none: what start wrote), and whether it loses the file
    // (answers none) as a recorder that could not finish it does.
    std::optional<QByteArray> finishedBytes;
    bool loseFile = false;

    // "permission", "start <path>", "stream", "stop", "dispose", in order.
    QStringList calls;
    std::optional<AudioRecordSettings> lastSettings;

private:
    bool running_ = false;
    std::optional<QString> path_;
    std::shared_ptr<AudioChunkStream> stream_;
};

} // namespace wendloper

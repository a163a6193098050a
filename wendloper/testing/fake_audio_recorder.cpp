/*
 * Answers the recorder interface from fields the test sets, noting each call in `calls` before it
 * can wait or fail. The two starts mark the recorder running and leave a path or a chunk stream
 * behind, which stop then uses up. While a stream is there, push and endStream signal through it;
 * without one they do nothing.
 */
#include "testing/fake_audio_recorder.h"

#include <QFile>

namespace wendloper {

QCoro::Task<bool> FakeAudioRecorder::hasPermission()
{
    calls.append(QStringLiteral("permission"));
    co_return permission;
}

QCoro::Task<> FakeAudioRecorder::start(AudioRecordSettings settings, QString path)
{
    calls.append(QStringLiteral("start ") + path);
    lastSettings = settings;
    if (startGate) {
        // A local copy keeps this wait going even if the test resets or replaces `startGate`
        // meanwhile.
        const wendl::Future<void> gate = *startGate;
        co_await gate;
    }
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write("ftyp");
    }
    // Read after the gate, so a test can still set the error while the start is held.
    if (startError) {
        std::rethrow_exception(startError);
    }
    running_ = true;
    path_ = path;
}

QCoro::Task<std::shared_ptr<AudioChunkStream>> FakeAudioRecorder::startStream(AudioRecordSettings settings)
{
    calls.append(QStringLiteral("stream"));
    lastSettings = settings;
    if (startGate) {
        const wendl::Future<void> gate = *startGate;
        co_await gate;
    }
    if (startError) {
        std::rethrow_exception(startError);
    }
    running_ = true;
    path_.reset();
    stream_ = std::make_shared<AudioChunkStream>();
    std::shared_ptr<AudioChunkStream> stream = stream_;
    co_return stream;
}

QCoro::Task<std::optional<QString>> FakeAudioRecorder::stop()
{
    calls.append(QStringLiteral("stop"));
    // Failing here leaves the path and stream in place, so a later stop can still finish them.
    if (stopError) {
        std::rethrow_exception(stopError);
    }
    running_ = false;
    if (stream_) {
        Q_EMIT stream_->ended();
        stream_.reset();
    }
    // Emptying `path_` makes a second stop answer none and leave the file alone.
    std::optional<QString> path = std::exchange(path_, std::nullopt);
    if (path && finishedBytes) {
        QFile file(*path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write(*finishedBytes);
        }
    }
    if (loseFile) {
        path.reset();
    }
    co_return path;
}

QCoro::Task<> FakeAudioRecorder::dispose()
{
    calls.append(QStringLiteral("dispose"));
    if (disposeError) {
        std::rethrow_exception(disposeError);
    }
    running_ = false;
    co_return;
}

void FakeAudioRecorder::endStream()
{
    if (stream_) {
        Q_EMIT stream_->ended();
    }
}

void FakeAudioRecorder::push(const QByteArray &bytes)
{
    if (stream_) {
        Q_EMIT stream_->chunk(bytes);
    }
}

} // namespace wendloper

// The system's recorder over the native capture: every native call runs on a worker, since
// starting and finishing a file wait for the device; PCM blocks come back to the event loop.

#include "platform/audio_recorder.h"
#include "platform/audio_recorder_native.h"

#include "files/disk_worker.h"

#include <mutex>

namespace wendloper {
namespace {

using platform::NativeAudioCapture;
using platform::NativeAudioError;
using platform::NativeAudioFormat;

// Of the encoder only one distinction is left: pcm16bits gives pcm = true, any other encoder
// false.
NativeAudioFormat nativeFormat(const AudioRecordSettings &settings)
{
    NativeAudioFormat format;
    format.pcm = settings.encoder == AudioEncoder::pcm16bits;
    format.bitRate = settings.bitRate;
    format.sampleRate = settings.sampleRate;
    format.channels = settings.numChannels;
    return format;
}

// Hands PCM blocks from the capture's thread to the event loop while the recorder exists.
class ChunkRelay {
public:
    explicit ChunkRelay(QObject *target) : target_(target) {}

    void post(std::weak_ptr<AudioChunkStream> stream, QByteArray bytes)
    {
        // Held across both the check and the posting, so once detach has returned nothing more is
        // posted to the target.
        std::lock_guard lock(mutex_);
        if (!target_) {
            return;
        }
        QMetaObject::invokeMethod(
            target_,
            [stream = std::move(stream), bytes = std::move(bytes)] {
                // Runs in the target's thread. Blocks for a stream that is gone are dropped; a
                // living one is held until the signal returns, so a handler that lets go of it
                // cannot delete it in the middle.
                if (const std::shared_ptr<AudioChunkStream> open = stream.lock()) {
                    Q_EMIT open->chunk(bytes);
                }
            },
            Qt::QueuedConnection);
    }
    // After the blocks posted before it.
    void end(std::weak_ptr<AudioChunkStream> stream)
    {
        std::lock_guard lock(mutex_);
        if (!target_) {
            return;
        }
        QMetaObject::invokeMethod(
            target_,
            [stream = std::move(stream)] {
                if (const std::shared_ptr<AudioChunkStream> open = stream.lock()) {
                    Q_EMIT open->ended();
                }
            },
            Qt::QueuedConnection);
    }
    void detach()
    {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }

private:
    std::mutex mutex_;
    QObject *target_;
};

// Runs a native step on a worker; its error becomes the recorder's.
template<typename Step>
auto nativeStep(Step step) -> QCoro::Task<std::invoke_result_t<Step &>>
{
    // Only NativeAudioError is translated; other exceptions reach the caller as they are.
    try {
        co_return co_await wendl::onWorker(std::move(step));
    } catch (const NativeAudioError &error) {
        throw AudioRecorderError(QString::fromUtf8(error.what()));
    }
}

// Keeps what stop needs to know of the current recording: path_ for a file, stream_ for PCM. Each
// native step captures its own shared pointer to the capture and not this object, so the capture
// stays alive while a worker uses it. The members change outside those steps.
class SystemAudioRecorder final : public AudioRecorder {
public:
    SystemAudioRecorder()
        : native_(platform::createNativeAudioCapture()), relay_(std::make_shared<ChunkRelay>(&context_))
    {
    }
    // The capture's callbacks share the relay and may outlive this object, so the relay must
    // forget context_ before that is destroyed.
    ~SystemAudioRecorder() override { relay_->detach(); }

    QCoro::Task<bool> hasPermission() override
    {
        std::shared_ptr<NativeAudioCapture> native = native_;
        co_return co_await nativeStep([native] { return native->permitted(); });
    }

    QCoro::Task<> start(AudioRecordSettings settings, QString path) override
    {
        std::shared_ptr<NativeAudioCapture> native = native_;
        const std::u16string target = path.toStdU16String();
        const NativeAudioFormat format = nativeFormat(settings);
        co_await nativeStep([native, target, format] { native->startFile(target, format); });
        // Reached only when the capture has started; a start that throws leaves path_ unchanged.
        path_ = path;
    }

    QCoro::Task<std::shared_ptr<AudioChunkStream>> startStream(AudioRecordSettings settings) override
    {
        std::shared_ptr<NativeAudioCapture> native = native_;
        auto stream = std::make_shared<AudioChunkStream>();
        // The capture's thread holds the stream only weakly: the stream is a QObject of the event
        // loop's thread and must be released there.
        std::weak_ptr<AudioChunkStream> weak = stream;
        std::shared_ptr<ChunkRelay> relay = relay_;
        const NativeAudioFormat format = nativeFormat(settings);
        co_await nativeStep([native, format, weak, relay] {
            // Set before the capture starts, so that an end coming right after the start is not
            // missed.
            native->setPcmEnded([weak, relay] { relay->end(weak); });
            native->startPcm(format, [weak, relay](const char *data, std::size_t size) {
                // Copies the block, since it is delivered only after this callback has returned.
                relay->post(weak, QByteArray(data, static_cast<qsizetype>(size)));
            });
        });
        stream_ = stream;
        // PCM goes to no file, so the next stop must not return the path of an earlier recording.
        path_.reset();
        co_return stream;
    }

    QCoro::Task<std::optional<QString>> stop() override
    {
        std::shared_ptr<NativeAudioCapture> native = native_;
        const bool finished = co_await nativeStep([native] { return native->stop(); });
        // Taken and cleared in one step, so a second stop returns no path. If the native stop
        // throws, this is not reached and both path_ and stream_ stay as they were.
        std::optional<QString> path = std::exchange(path_, std::nullopt);
        endStream();
        // The capture did not report a finished file, so its path is not handed out, though the
        // stream has ended all the same.
        if (!finished) {
            path.reset();
        }
        co_return path;
    }

    QCoro::Task<> dispose() override
    {
        // The path is discarded, but an error from stopping still reaches the caller.
        QCoro::Task<std::optional<QString>> stopping = stop();
        co_await std::move(stopping);
    }

private:
    void endStream()
    {
        // The caller owns the stream; if it has already let go, there is nobody to tell. stream_
        // is emptied here, so a repeated stop does not announce the end again from this place.
        if (const std::shared_ptr<AudioChunkStream> stream = std::exchange(stream_, {}).lock()) {
            // After the blocks still queued for it.
            QMetaObject::invokeMethod(
                &context_, [weak = std::weak_ptr(stream)] {
                    if (const std::shared_ptr<AudioChunkStream> ending = weak.lock()) {
                        Q_EMIT ending->ended();
                    }
                },
                Qt::QueuedConnection);
        }
    }

    std::shared_ptr<NativeAudioCapture> native_;
    // Receiver of the queued calls, which run in its thread. Those still waiting when it is
    // destroyed are dropped by Qt.
    QObject context_;
    std::shared_ptr<ChunkRelay> relay_;
    std::optional<QString> path_;
    std::weak_ptr<AudioChunkStream> stream_;
};

} // namespace

std::unique_ptr<AudioRecorder> createSystemAudioRecorder()
{
    return std::make_unique<SystemAudioRecorder>();
}

} // namespace wendloper

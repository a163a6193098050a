#pragma once

// The microphone: AAC-LC files in an M4A container, or raw 16-bit PCM as a stream of byte chunks.

#include "core/errors.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace wendloper {

enum class AudioEncoder { aacLc, pcm16bits };

struct AudioRecordSettings {
    AudioEncoder encoder = AudioEncoder::aacLc;
    int bitRate = 0;
    int sampleRate = 0;
    int numChannels = 0;
    bool autoGain = false;
    bool echoCancel = false;
    bool noiseSuppress = false;
};

// A recording that could not start or stop, with the recorder's own text.
class AudioRecorderError : public wendl::WendlError {
public:
    using WendlError::WendlError;
    const char *typeName() const noexcept override { return "AudioRecorderError"; }
};

// The chunks of a PCM recording, in order, on the event-loop thread; ended() once it stops.
class AudioChunkStream : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void chunk(const QByteArray &bytes);
    void ended();
};

// One recorder; one recording at a time, started and stopped from the event-loop thread.
class AudioRecorder {
public:
    virtual ~AudioRecorder() = default;

    // Whether this process may capture from the default microphone now.
    virtual QCoro::Task<bool> hasPermission() = 0;
    // Starts recording to `path` (created or replaced). AudioRecorderError when it cannot.
    virtual QCoro::Task<> start(AudioRecordSettings settings, QString path) = 0;
    // Starts a PCM recording; its chunks arrive on the returned stream. AudioRecorderError when
    // it cannot.
    virtual QCoro::Task<std::shared_ptr<AudioChunkStream>> startStream(AudioRecordSettings settings) = 0;
    // Ends the recording: the finished file's path, or none (a stream, nothing running, or a file
    // that could not be finished). AudioRecorderError when the recorder fails to stop.
    virtual QCoro::Task<std::optional<QString>> stop() = 0;
    // Stops whatever runs and lets go of the device; the recorder is not used afterwards.
    virtual QCoro::Task<> dispose() = 0;
};

// The system's recorder (GStreamer over the sound server on Linux, Media Foundation on Windows).
std::unique_ptr<AudioRecorder> createSystemAudioRecorder();

} // namespace wendloper

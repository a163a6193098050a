#pragma once

#include "core/async.h"
#include "core/errors.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace wendloper {

// Where a player is with its current file.
enum class AudioProcessingState { idle, loading, buffering, ready, completed };

// A file that cannot be played, or a playback that the player stopped with an error.
class AudioPlaybackError : public wendl::WendlError {
public:
    using WendlError::WendlError;
    const char *typeName() const noexcept override { return "AudioPlaybackError"; }
};

// One audio player for local files. The state, the duration and the position are read at any
// time and announced by their signals; calls are made on the event-loop thread.
class AudioPlayback : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Replaces the current file. Settles once the file is ready to play; fails with
    // AudioPlaybackError when it cannot be opened, or when a newer open or dispose() replaced it.
    virtual wendl::Future<void> open(QString path) = 0;
    // Settles once playback has started (not when it ends).
    virtual wendl::Future<void> play() = 0;
    virtual wendl::Future<void> pause() = 0;
    virtual wendl::Future<void> seek(std::chrono::milliseconds position) = 0;

    virtual std::chrono::microseconds position() const = 0;
    // None while it is not known.
    virtual std::optional<std::chrono::microseconds> duration() const = 0;
    virtual bool playing() const = 0;
    virtual AudioProcessingState processingState() const = 0;

    // Stops and releases the file and the output; every later call fails.
    virtual void dispose() = 0;

Q_SIGNALS:
    // The playing flag or the processing state changed.
    void stateChanged();
    void durationChanged();
    void positionChanged();
    // Playback stopped with an error after the file was opened.
    void playbackError(const QString &message);
};

// A player of the system's (Qt Multimedia on the default audio output); each element that plays
// audio makes its own.
std::unique_ptr<AudioPlayback> createSystemAudioPlayback();

} // namespace wendloper

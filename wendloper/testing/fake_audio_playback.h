#pragma once

#include "platform/audio_playback.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

namespace wendloper {

// An audio player whose opens wait for the test to end them, and whose state, duration and
// position the test sets; it records each call ("open <path>", "play", "pause", "seek <ms>",
// "dispose") and fails the ones the test asks it to.
class FakeAudioPlayback final : public AudioPlayback {
public:
    struct Opening {
        QString path;
        wendl::Completer<void> done;
    };

    wendl::Future<void> open(QString path) override
    {
        calls.append(QStringLiteral("open ") + path);
        // A new file stops what played before, as the system's player does.
        playing_ = false;
        processing_ = AudioProcessingState::loading;
        opens.push_back({std::move(path), {}});
        Q_EMIT stateChanged();
        return opens.back().done.future();
    }
    wendl::Future<void> play() override
    {
        calls.append(QStringLiteral("play"));
        if (failPlay) {
            return failure();
        }
        setPlaying(true);
        return wendl::Future<void>::ready();
    }
    wendl::Future<void> pause() override
    {
        calls.append(QStringLiteral("pause"));
        if (failPause) {
            return failure();
        }
        setPlaying(false);
        return wendl::Future<void>::ready();
    }
    // Waits for the test to end it through `seeks` when holdSeeks is set.
    wendl::Future<void> seek(std::chrono::milliseconds position) override
    {
        calls.append(QStringLiteral("seek %1").arg(position.count()));
        if (failSeek) {
            return failure();
        }
        setPosition(position);
        if (processing_ == AudioProcessingState::completed) {
            setProcessing(AudioProcessingState::ready);
        }
        if (holdSeeks) {
            seeks.emplace_back();
            return seeks.back().future();
        }
        return wendl::Future<void>::ready();
    }

    std::chrono::microseconds position() const override { return position_; }
    std::optional<std::chrono::microseconds> duration() const override { return duration_; }
    bool playing() const override { return playing_; }
    AudioProcessingState processingState() const override { return processing_; }
    // Like the system's player, ends what still waits with an error.
    void dispose() override
    {
        calls.append(QStringLiteral("dispose"));
        disposed = true;
        for (Opening &opening : opens) {
            if (!opening.done.isCompleted()) {
                opening.done.fail(AudioPlaybackError(QStringLiteral("The player is disposed")));
            }
        }
        for (wendl::Completer<void> &seek : seeks) {
            if (!seek.isCompleted()) {
                seek.fail(AudioPlaybackError(QStringLiteral("The player is disposed")));
            }
        }
    }
    ~FakeAudioPlayback() override { dispose(); }

    // Ends open number `index` as loaded, with `duration`.
    void finishOpen(std::size_t index, std::optional<std::chrono::microseconds> duration)
    {
        duration_ = duration;
        Q_EMIT durationChanged();
        setProcessing(AudioProcessingState::ready);
        opens.at(index).done.complete();
    }
    void failOpen(std::size_t index)
    {
        setProcessing(AudioProcessingState::idle);
        opens.at(index).done.fail(AudioPlaybackError(QStringLiteral("The file cannot be played")));
    }
    void setPlaying(bool playing)
    {
        playing_ = playing;
        Q_EMIT stateChanged();
    }
    void setProcessing(AudioProcessingState state)
    {
        processing_ = state;
        Q_EMIT stateChanged();
    }
    void setPosition(std::chrono::microseconds position)
    {
        position_ = position;
        Q_EMIT positionChanged();
    }
    // Plays to the end: the position at the duration, completed and no longer playing.
    void complete()
    {
        setPosition(duration_.value_or(std::chrono::microseconds(0)));
        playing_ = false;
        setProcessing(AudioProcessingState::completed);
    }
    void reportError() { Q_EMIT playbackError(QStringLiteral("Playback stopped")); }

    QStringList calls;
    std::vector<Opening> opens;
    std::vector<wendl::Completer<void>> seeks;
    bool failPlay = false;
    bool failPause = false;
    bool failSeek = false;
    bool holdSeeks = false;
    bool disposed = false;

private:
    static wendl::Future<void> failure()
    {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(AudioPlaybackError(QStringLiteral("The player refused"))));
    }

    std::chrono::microseconds position_{0};
    std::optional<std::chrono::microseconds> duration_;
    bool playing_ = false;
    AudioProcessingState processing_ = AudioProcessingState::idle;
};

} // namespace wendloper

/*
 * Stands in for the media player behind a recording preview, with no media involved. play(),
 * pause() and seek() note their call, push the resulting state into a stream and return a finished
 * future, so a test needn't wait for them. What a player would do by itself comes from the test:
 * it completes attach, reports progress with moveTo() and the end of playback with complete().
 * dispose() ends all three streams and releases a setRecording() that is still waiting.
 */
#pragma once

// A recording player whose answers the test gives.

#include "service/monitor/recording_preview_output.h"

#include "core/errors.h"

#include <QStringList>

namespace wendloper::test {

// setRecording waits for `attach`; the controls are listed in `calls`; `image_` is the picture it
// reports.
class ScriptedOutput final : public RecordingPreviewOutput {
public:
    QCoro::Task<std::optional<wendl::Micros>> setRecording(std::shared_ptr<MonitorRecordingRead> read) override
    {
        // Keeps the read alive until the next setRecording() or the end of this object; dispose()
        // doesn't let go of it.
        read_ = read;
        const wendl::Future<std::optional<wendl::Micros>> answer = attach.future();
        co_return co_await answer;
    }
    QCoro::Task<> setFilePath(QString) override
    {
        wendl::raise<wendl::UnsupportedError>("Recording playback requires a catalogue read");
        // Not reached, but it makes this function a coroutine, so the error comes out of the
        // awaited task and not out of the call.
        co_return;
    }
    wendl::Future<void> play() override
    {
        calls.push_back(QStringLiteral("play"));
        states_.add({true, RecordingPreviewProcessing::ready});
        return wendl::Future<void>::ready();
    }
    wendl::Future<void> pause() override
    {
        calls.push_back(QStringLiteral("pause"));
        states_.add({false, RecordingPreviewProcessing::ready});
        return wendl::Future<void>::ready();
    }
    wendl::Future<void> seek(wendl::Micros position) override
    {
        calls.push_back(QStringLiteral("seek %1").arg(position.count()));
        positions_.add(position);
        // A seek reports a stopped player even after play(), and the new position goes out before
        // that state.
        states_.add({false, RecordingPreviewProcessing::ready});
        return wendl::Future<void>::ready();
    }
    wendl::Future<void> dispose() override
    {
        disposed_ = true;
        states_.close();
        positions_.close();
        events_.close();
        // Without this a waiting setRecording() would hang for good; an answer already given is
        // left alone.
        if (!attach.isCompleted())
            attach.fail(wendl::StateError(QStringLiteral("Recording playback retired")));
        return wendl::Future<void>::ready();
    }
    RecordingPreviewStream<RecordingPreviewPlayerState> &playerStateStream() override { return states_; }
    RecordingPreviewStream<wendl::Micros> &positionStream() override { return positions_; }
    RecordingPreviewStream<std::exception_ptr> &playbackEventStream() override { return events_; }
    std::optional<RecordingPreviewImage> image() const override { return image_; }
    bool disposed() const override { return disposed_; }

    void complete() { states_.add({false, RecordingPreviewProcessing::completed}); }
    void moveTo(wendl::Micros position) { positions_.add(position); }

    wendl::Completer<std::optional<wendl::Micros>> attach;
    QStringList calls;
    std::optional<RecordingPreviewImage> image_;

private:
    std::shared_ptr<MonitorRecordingRead> read_;
    RecordingPreviewStream<RecordingPreviewPlayerState> states_;
    RecordingPreviewStream<wendl::Micros> positions_;
    RecordingPreviewStream<std::exception_ptr> events_;
    bool disposed_ = false;
};

} // namespace wendloper::test

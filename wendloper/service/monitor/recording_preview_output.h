#pragma once

// The application side of a stored recording's playback: the media plug-in's native player opens
// the closed file of one catalogue read and draws its pictures into a texture, and this output
// looks to the preview controller like an ordinary player. At every step it checks that the
// native player still plays exactly that file, and at the end that the native side let it go.

#include "service/monitor/recording_preview_methods.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class MonitorRecordingRead;

namespace platform {
class PlatformChannels;
}

// The native texture that shows a recording's pictures.
struct RecordingPreviewImage {
    qint64 textureId = 0;
    int width = 0;
    int height = 0;
    bool operator==(const RecordingPreviewImage &) const = default;
};

enum class RecordingPreviewProcessing { loading, ready, completed };

struct RecordingPreviewPlayerState {
    bool playing = false;
    RecordingPreviewProcessing processing = RecordingPreviewProcessing::loading;
    bool operator==(const RecordingPreviewPlayerState &) const = default;
};

// A synchronous broadcast: each value goes to every listener at once; closed, it sends no more.
template<typename T>
class RecordingPreviewStream {
public:
    void listen(std::function<void(const T &)> listener) { listeners_.push_back(std::move(listener)); }
    void add(const T &value)
    {
        if (closed_)
            return;
        const auto listeners = listeners_;
        for (const auto &listener : listeners)
            listener(value);
    }
    void close()
    {
        closed_ = true;
        listeners_.clear();
    }
    bool closed() const { return closed_; }

private:
    std::vector<std::function<void(const T &)>> listeners_;
    bool closed_ = false;
};

class RecordingPreviewOutput {
public:
    virtual ~RecordingPreviewOutput() = default;

    // Opens native playback of the read's closed file; gives the duration.
    virtual QCoro::Task<std::optional<wendl::Micros>> setRecording(std::shared_ptr<MonitorRecordingRead> read) = 0;
    virtual QCoro::Task<> setFilePath(QString path) = 0;
    virtual wendl::Future<void> play() = 0;
    virtual wendl::Future<void> pause() = 0;
    virtual wendl::Future<void> seek(wendl::Micros position) = 0;
    // Stops the native player and closes the streams; a running disposal is shared.
    virtual wendl::Future<void> dispose() = 0;

    virtual RecordingPreviewStream<RecordingPreviewPlayerState> &playerStateStream() = 0;
    virtual RecordingPreviewStream<wendl::Micros> &positionStream() = 0;
    // Only errors.
    virtual RecordingPreviewStream<std::exception_ptr> &playbackEventStream() = 0;
    virtual std::optional<RecordingPreviewImage> image() const = 0;
    virtual bool disposed() const = 0;
};

// StateError "Recording playback remains owned", "Recording is not a closed catalogue read",
// "Recording playback retired", "Local recording playback proof unavailable", "Recording playback
// is not ready", "Native recording playback remains owned"; FormatError "Local recording path
// unavailable", "Recording playback timeline changed", "Original recording image unavailable";
// UnsupportedError "Local recording playback unavailable", "Recording playback requires a
// catalogue read"; the native side's errors unchanged.
class SelectedRecordingPreviewOutput final : public RecordingPreviewOutput {
public:
    static constexpr wendl::Micros pollInterval = std::chrono::milliseconds(200);

    // `playerToken` empty: a fresh token.
    SelectedRecordingPreviewOutput(platform::PlatformChannels &channels, wendl::TimeSource &time,
                                   SelectedRecordingPreviewMethods methods, QString playerToken = {});
    ~SelectedRecordingPreviewOutput() override;

    QCoro::Task<std::optional<wendl::Micros>> setRecording(std::shared_ptr<MonitorRecordingRead> read) override;
    QCoro::Task<> setFilePath(QString path) override;
    wendl::Future<void> play() override;
    wendl::Future<void> pause() override;
    wendl::Future<void> seek(wendl::Micros position) override;
    wendl::Future<void> dispose() override;

    RecordingPreviewStream<RecordingPreviewPlayerState> &playerStateStream() override { return states_; }
    RecordingPreviewStream<wendl::Micros> &positionStream() override { return positions_; }
    RecordingPreviewStream<std::exception_ptr> &playbackEventStream() override { return events_; }
    std::optional<RecordingPreviewImage> image() const override { return image_; }
    bool disposed() const override { return disposed_; }

    // {"version", "kind" for an audio-video recording, "playerToken", "fileId"}.
    QVariantMap binding() const;
    bool nativeOwned() const { return nativeOwned_; }

private:
    void guard() const;
    // The call raced against dispose: none when dispose came first.
    QCoro::Task<std::optional<QVariant>> whileCurrent(QString suffix, QVariantMap arguments);
    QCoro::Task<std::optional<QVariant>> raceRetired(wendl::Future<QVariant> call);
    void watchRelease(const wendl::Future<QVariant> &call);
    void released();
    void apply(const std::optional<QVariant> &reply);
    void poll();
    QCoro::Task<> pollStep();
    wendl::Future<void> control(QString suffix, QVariantMap arguments);
    QCoro::Task<> runDispose();

    platform::PlatformChannels &channels_;
    wendl::TimeSource &time_;
    SelectedRecordingPreviewMethods methods_;
    QString playerToken_;
    RecordingPreviewStream<RecordingPreviewPlayerState> states_;
    RecordingPreviewStream<wendl::Micros> positions_;
    RecordingPreviewStream<std::exception_ptr> events_;
    wendl::Completer<void> retired_;
    wendl::Completer<void> closed_;
    std::shared_ptr<MonitorRecordingRead> read_;
    std::optional<MonitorRecording> recording_;
    std::optional<RecordingPreviewImage> image_;
    std::optional<qint64> textureId_;
    std::optional<wendl::Micros> duration_;
    wendl::SerialChain controls_;
    std::optional<wendl::Future<void>> disposal_;
    std::unique_ptr<wendl::Timer> pollTimer_;
    bool disposed_ = false;
    bool nativeOwned_ = false;
    bool disposeFinished_ = false;
    bool opening_ = false;
    bool polling_ = false;
    bool failed_ = false;
    bool controlling_ = false;
    int generation_ = 0;
    // Cleared on destruction, so that a call still in flight does not touch this.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// This platform's output: drive paths on Windows, POSIX paths elsewhere.
std::unique_ptr<RecordingPreviewOutput> createRecordingPreviewOutput(platform::PlatformChannels &channels,
                                                                     wendl::TimeSource &time);

} // namespace wendloper

#pragma once

// The application's side of a closed recording's inspection: the media plug-in's native side reads
// the file and reports its container facts, and proves that its reader let go of the file before
// the store may move or delete it. One inspection at a time.

#include "model/monitor_recording.h"
#include "platform/platform_channels.h"
#include "service/monitor/native_monitor_recording_files.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

struct MonitorRecordingVideoFrames {
    std::int64_t videoFrames = 0;
    std::int64_t firstFrameUs = 0;
    std::int64_t secondFrameUs = 0;
    std::int64_t endFrameUs = 0;
};

struct MonitorRecordingMediaFields {
    QString fileId;
    MonitorRecordingKind kind = MonitorRecordingKind::audio;
    std::optional<MonitorRecordingVideoFrames> videoFrames; // audio-video only
    std::int64_t bytes = 0;
    std::int64_t durationUs = 0;
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    std::int64_t firstSampleUs = 0;
    std::int64_t secondSampleUs = 0;
    std::int64_t endSampleUs = 0;
};

// What an inspection found in a closed recording; times in microseconds.
class MonitorRecordingMedia {
public:
    explicit MonitorRecordingMedia(MonitorRecordingMediaFields fields) : f_(std::move(fields)) {}

    const QString &fileId() const { return f_.fileId; }
    MonitorRecordingKind kind() const { return f_.kind; }
    const std::optional<MonitorRecordingVideoFrames> &videoFrames() const { return f_.videoFrames; }
    std::int64_t bytes() const { return f_.bytes; }
    std::int64_t durationUs() const { return f_.durationUs; }
    std::int64_t sampleRate() const { return f_.sampleRate; }
    std::int64_t channels() const { return f_.channels; }
    std::int64_t firstSampleUs() const { return f_.firstSampleUs; }
    std::int64_t secondSampleUs() const { return f_.secondSampleUs; }
    std::int64_t endSampleUs() const { return f_.endSampleUs; }

private:
    MonitorRecordingMediaFields f_;
};

class MonitorRecordingInspector {
public:
    virtual ~MonitorRecordingInspector() = default;
    // Prepares once at a time; false when closed or not permitted.
    virtual QCoro::Task<bool> initialize() = 0;
    // Prepared, not closed and permitted.
    virtual bool available() const = 0;
    virtual QCoro::Task<MonitorRecordingMedia> inspect(std::shared_ptr<MonitorRecordingOutput> output) = 0;
    // Ends the current inspection of `fileId` and waits until the native reader has let go.
    virtual QCoro::Task<> drain(QString fileId) = 0;
    // Closed for good; drains the current inspection.
    virtual QCoro::Task<> close() = 0;
};

// The native side's inspection methods on this platform.
struct MonitorRecordingInspectorMethods {
    QString channel;
    QString prefix;
    int version = 0;
    QString videoCodec;
    bool audioVideo = false;
    // Whether the output lends the closed file to the native reader before inspecting.
    bool nativeReadClaim = false;

    // The media plug-in's "wendlWindows" methods, protocol 3, AVC pictures; no read claim.
    static MonitorRecordingInspectorMethods windows();
};

class SelectedMonitorRecordingInspector final : public MonitorRecordingInspector {
public:
    using Permission = std::function<bool()>;
    using TokenSource = std::function<QString()>;

    SelectedMonitorRecordingInspector(platform::PlatformChannels &channels, MonitorRecordingInspectorMethods methods,
                                      Permission permitted, TokenSource newToken = {});
    ~SelectedMonitorRecordingInspector() override;

    QCoro::Task<bool> initialize() override;
    bool available() const override;
    // StateError "Recording inspector retired", "Native inspection remains owned", "Recording
    // inspection retired", "Recording changed before inspection", "Recording changed during
    // inspection"; FormatError "Native reader closure proof unavailable", "Unexpected recording
    // video codec", "Invalid recording metadata", "Invalid local video progression", "Invalid local
    // recording metadata"; the native side's platform errors.
    QCoro::Task<MonitorRecordingMedia> inspect(std::shared_ptr<MonitorRecordingOutput> output) override;
    // StateError "Native recording reader remains owned" when the stop's reply does not prove the
    // release; the inspection then stays current.
    QCoro::Task<> drain(QString fileId) override;
    QCoro::Task<> close() override;

private:
    struct Inspection;

    QCoro::Task<bool> prepare();
    void guard(Inspection &inspection) const;
    QCoro::Task<MonitorRecordingMedia> runInspection(std::shared_ptr<Inspection> inspection);
    QCoro::Task<MonitorRecordingMedia> inspectNative(std::shared_ptr<Inspection> inspection);
    QCoro::Task<> runDrain(std::shared_ptr<Inspection> inspection);
    QCoro::Task<QVariant> call(const char *suffix, QVariantMap arguments) const;

    platform::PlatformChannels &channels_;
    MonitorRecordingInspectorMethods methods_;
    Permission permitted_;
    TokenSource newToken_;
    bool prepared_ = false;
    bool closed_ = false;
    wendl::SharedTask<bool> preparing_;
    std::shared_ptr<Inspection> current_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The inspector of this platform, permitted while `permitted` answers true.
std::unique_ptr<MonitorRecordingInspector> createMonitorRecordingInspector(platform::PlatformChannels &channels,
                                                                           std::function<bool()> permitted);

} // namespace wendloper

#pragma once

// This platform's native side of the media plug-in's inspection methods, in process: it answers
// the capability query, reads a closed recording's container facts on a worker and proves that it
// let go of the file. The file is opened read only without following a link and closed before the
// reply.

#include "platform/media/gst_monitor_recorder.h"
#include "platform/media/gst_recording_preview.h"
#include "platform/media/mp4_box_reader.h"
#include "platform/platform_channels.h"

#include "core/async.h"

#include <QString>
#include <QVariant>

#include <map>
#include <memory>

namespace wendloper::platform {

// The facts of the regular file at `path`, read and closed. FormatError from the reader;
// StateError "Recording file unavailable" when it cannot be opened or read, or is no regular file.
Mp4MediaFacts inspectMp4File(const QString &path);

class LinuxMediaPluginNative {
public:
    static constexpr int kInspectionVersion = 3;

    // Answers the media plug-in's channel of `channels` until destroyed; the recording methods only
    // with a `recorder`, the preview methods only with a `preview`.
    explicit LinuxMediaPluginNative(InProcessPlatformChannels &channels,
                                    std::shared_ptr<GstMonitorRecorder> recorder = {},
                                    std::shared_ptr<GstRecordingPreview> preview = {});
    LinuxMediaPluginNative(const LinuxMediaPluginNative &) = delete;
    LinuxMediaPluginNative &operator=(const LinuxMediaPluginNative &) = delete;
    ~LinuxMediaPluginNative();

private:
    QCoro::Task<QVariant> answer(QString method, QVariant arguments);
    QCoro::Task<QVariant> inspect(QVariantMap binding, QString path);
    QCoro::Task<QVariant> stop(QVariantMap binding);

    InProcessPlatformChannels &channels_;
    std::shared_ptr<GstMonitorRecorder> recorder_;
    std::shared_ptr<GstRecordingPreview> preview_;
    // The reads running, by request token: a stop waits for its read to end. Shared with the
    // running reads, which may end after this object is gone.
    using Reads = std::map<QString, wendl::Future<QVariant>>;
    std::shared_ptr<Reads> reading_ = std::make_shared<Reads>();
};

} // namespace wendloper::platform

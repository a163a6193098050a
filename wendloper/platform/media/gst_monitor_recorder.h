#pragma once

// This platform's native side of the monitor recorder's methods: it tees the decoded sound (and
// pictures) of a received track into AAC (and H.264) in an MP4 file opened without following a
// link, ends it at its byte, duration or queue limit or on a stop, and proves that it let go of
// the file; a file that lacks a track it was asked for is let go as failed, not finalized. It
// records only while the tray shows the recording mark the binding names.

#include "core/async.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <map>
#include <memory>

namespace wendloper {
class RecordingPermissionLookup;
}

namespace wendloper::platform {

// A received track's tee after its decoder, inside the peer connection's pipeline (both held by
// the caller as GstElement pointers while registered).
void registerGstRecordingTap(const QString &peerConnectionId, const QString &receiverId, const QString &trackId,
                             void *tee, void *pipeline);
void forgetGstRecordingTaps(const QString &peerConnectionId);
// True when the GstObject `source` of an error message is inside a recording: that recording is
// let go as failed, and the connection it records goes on. Safe on any thread.
bool claimGstRecordingError(void *source);

struct GstMonitorRecorderOptions {
    std::shared_ptr<RecordingPermissionLookup> permission;
    // A recording ends by itself as "durationLimit" once it holds this much media.
    wendl::Micros durationCap = std::chrono::minutes(30);
    // After its end, a file whose muxer has not written the index by then is let go as failed.
    wendl::Micros finishDeadline = std::chrono::seconds(20);
};

class GstMonitorRecorder {
public:
    static constexpr int kVersion = 5;
    static constexpr std::int64_t kFreeSpaceReserve = 64 * 1024 * 1024;

    explicit GstMonitorRecorder(GstMonitorRecorderOptions options);
    ~GstMonitorRecorder();
    GstMonitorRecorder(const GstMonitorRecorder &) = delete;
    GstMonitorRecorder &operator=(const GstMonitorRecorder &) = delete;

    static bool handles(const QString &method);
    QCoro::Task<QVariant> answer(QString method, QVariant arguments);

    class Recording;

private:
    QCoro::Task<QVariant> start(QVariantMap binding, QVariantMap arguments);
    QCoro::Task<QVariant> stop(QVariantMap binding);
    QVariant state(const QVariantMap &binding) const;

    GstMonitorRecorderOptions options_;
    std::map<QString, std::shared_ptr<Recording>> recordings_;
};

} // namespace wendloper::platform

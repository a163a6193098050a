#pragma once

// The runner's side of the local-media channel in memory, by the runner's rules: one presentation
// at a time, its texts checked against the runner's limits, a capture step for the monitor, a
// 20-second window (on the given clock) to become active, the recording mark, and "stop" once per
// binding. Failures answer "UNAVAILABLE" / "Local media unavailable".

#include "platform/platform_channels.h"
#include "platform/recording_permission_lookup.h"

#include "core/time_source.h"

#include <QHash>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace wendloper {

class FakeLocalMediaRunner {
public:
    static constexpr const char *kChannel = "wendloper_native/local_media";
    static constexpr std::int64_t kActiveWindowMs = 19'999;

    FakeLocalMediaRunner(platform::InProcessPlatformChannels &channels, wendl::TimeSource &time);
    ~FakeLocalMediaRunner();

    // The tray's stop action: "stop" to the application for the presenting binding.
    QCoro::Task<> pressStop();
    // Sends "stop" with any binding (a stale or foreign one).
    QCoro::Task<> sendStop(QString token, QString account);

    // The runner's own desktop checks (an unlocked session on the input desktop).
    bool desktopAvailable = true;
    // A method answered with this value in place of its own answer (after its checks).
    QHash<QString, QVariant> replies;
    // The next this many "release" calls are refused, the presentation kept.
    int releaseFailures = 0;

    struct Presentation {
        QString token;
        QString account;
        QString role;
        QVariantMap texts;
        std::int64_t presentedAtMs = 0;
        bool captured = false;
        bool active = false;
        bool retired = false;
        bool stopSent = false;
        std::optional<QString> recordingToken;
        QString recordingKind;
        QString recordingBody;
    };
    const std::optional<Presentation> &presentation() const { return presentation_; }
    // The recording permission by the runner's rules: a listener's active, valid presentation
    // showing this mark of this kind, with the desktop available.
    std::shared_ptr<RecordingPermissionLookup> recordingPermission();
    // The methods called, in order.
    QStringList calls;
    int stopsSent = 0;

private:
    QCoro::Task<QVariant> answer(QString method, QVariant arguments);
    QVariant dispatch(const QString &method, const QVariant &arguments);
    Presentation &bound(const QVariantMap &arguments);
    bool valid(Presentation &presentation);
    // Valid; else retired with a "stop" to the application, as the runner does on any call that
    // finds its presentation no longer valid.
    bool sound(Presentation &presentation);
    QVariant state(Presentation &presentation);
    QVariant recording(Presentation &presentation, const QVariantMap &arguments);
    void sendStopFor(Presentation &presentation);

    platform::InProcessPlatformChannels &channels_;
    wendl::TimeSource &time_;
    std::optional<Presentation> presentation_;
};

} // namespace wendloper

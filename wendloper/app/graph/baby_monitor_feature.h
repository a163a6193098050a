#pragma once

// Builds and connects every object of one monitoring session and registers its runtime.

#include "controller/baby_monitor_controller.h"
#include "platform/media/local_audio_peer.h"

#include "monitor/baby_monitor_invitation.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class TimeSource;
}

namespace wendloper {

class AppServices;
class BabyMonitorRuntime;

namespace platform {
class MediaEngine;
class PlatformChannels;
}

// The page's texts for the system indicator, in the user's language. A blank `cameraActive`
// offers no video; a blank `recordingLabel` offers no recording.
struct BabyMonitorIndicatorCopy {
    QString title;
    QString microphoneActive;
    QString listeningActive;
    QString stopLabel;
    QString stoppingLabel;
    QString recordingLabel;
    QString cameraActive;
    bool rtl = false;
};

using BabyMonitorTrackSink = std::function<void(const platform::LocalAudioTrack &track, BabyMonitorCheck valid)>;

// Closes a registered runtime first, checks access, probes video, reserves the indicator, builds
// the session's objects idle and registers the runtime (which starts it). StateError "Baby
// monitor unavailable", ArgumentError "Baby monitor requires its matching invitation",
// StateError "Verified monitor contact unavailable", "Baby monitor preparation retired" or
// "Another local media owner"; a failure after the reservation gives the indicator back first.
// `engine` and `time` outlive the session. Recording is offered only with the media plug-in's
// `mediaChannels` (none given: the graph's registered ones), which then outlive the session too.
QCoro::Task<std::shared_ptr<BabyMonitorRuntime>>
installBabyMonitorFeature(AppServices &services, BabyMonitorIndicatorCopy copy,
                          std::function<QCoro::Task<>()> closeVideoOutput, std::function<bool()> foreground,
                          std::optional<wendl::BabyMonitorQr> invitationCode, BabyMonitorTrackSink receivedTrack,
                          QString peerId, wendl::BabyMonitorRole role, platform::MediaEngine &engine,
                          wendl::TimeSource &time, std::shared_ptr<platform::PlatformChannels> mediaChannels = {});

} // namespace wendloper

#pragma once

// What the baby monitor page needs of the application: whether the entry is offered for a contact,
// the installation of one session, the media engine its received video draws with, and the
// reading of the session's runtime.

#include "controller/baby_monitor_controller.h"
#include "platform/media/local_audio_peer.h"

#include "monitor/baby_monitor_invitation.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppServices;
class BabyMonitorRuntime;
class BabyMonitorRuntimeSource;
class MonitorRecordingPreview;

namespace platform {
class MediaEngine;
}

// The page's texts for the system's media indicator.
struct BabyMonitorPageCopy {
    QString title;
    QString microphoneActive;
    QString listeningActive;
    QString stopLabel;
    QString stoppingLabel;
    QString recordingLabel;
    QString cameraActive;
    bool rtl = false;
};

// One session's installation as the page asks for it.
struct BabyMonitorInstall {
    BabyMonitorPageCopy copy;
    std::function<QCoro::Task<>()> closeVideoOutput;
    std::function<bool()> foreground;
    std::optional<wendl::BabyMonitorQr> invitationCode;
    std::function<void(const platform::LocalAudioTrack &track, BabyMonitorCheck valid)> receivedTrack;
    QString peerId;
    wendl::BabyMonitorRole role = wendl::BabyMonitorRole::monitor;
};

// Registered by the application; each member may be left empty, which offers no baby monitor.
struct BabyMonitorPorts {
    std::function<bool(AppServices &services, const QString &peerId)> entryAvailable;
    // Replaces a registered runtime, registers the new one and returns it.
    std::function<QCoro::Task<std::shared_ptr<BabyMonitorRuntime>>(AppServices &services, BabyMonitorInstall install)>
        install;
    // Outlives every page.
    std::function<platform::MediaEngine &()> engine;
    // Replaces a registered recording preview controller with one for a screen visible while
    // `visible` holds, and returns it.
    std::function<QCoro::Task<std::shared_ptr<MonitorRecordingPreview>>(AppServices &services,
                                                                        std::function<bool()> visible)>
        recordingPreview;
    // What the page draws of its session's runtime.
    std::shared_ptr<const BabyMonitorRuntimeSource> runtimeSource;
};

} // namespace wendloper

#pragma once

// One monitoring session's driver on one device: whether the session is still current, the port's
// signals into the control, the monitor's grant and start with its held offer and candidates, the
// listener's request to listen, the peer's media applied one at a time, received media watched on
// the listener, and a stop that releases everything in a fixed order.

#include "service/core/app_lifecycle.h"
#include "service/core/reactive_effect.h"
#include "transport/ports/transport_feature_types.h"

#include "platform/media/local_audio_peer.h"

#include "monitor/baby_monitor_capture.h"
#include "monitor/baby_monitor_control.h"
#include "monitor/baby_monitor_invitation.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

using BabyMonitorCheck = std::function<bool()>;

struct BabyMonitorControllerOptions {
    std::shared_ptr<wendl::BabyMonitorControl> control;
    BabyMonitorPort port;
    // The control's foreground check and clock.
    std::function<bool()> foreground;
    std::function<wendl::Micros()> now;
    // Monitor only.
    std::shared_ptr<wendl::BabyMonitorCapture> capture;
    std::shared_ptr<wendl::BabyMonitorInvitation> invitation;
    std::function<bool()> noiseCalibrated;
    // Listener only.
    std::shared_ptr<platform::LocalAudioPeer> listenerPeer;
    std::function<QCoro::Task<>(BabyMonitorCheck valid)> presentListening;
    std::function<QCoro::Task<>()> hideIndicator;
    std::function<QCoro::Task<>()> closeVideoOutput;
    std::function<QCoro::Task<>()> closeRecordingCapture;
    // Both.
    std::function<void(const platform::LocalAudioTrack &track, BabyMonitorCheck valid)> deliverTrack;
    std::function<void()> noiseReceived;
};

class BabyMonitorController final : public AppLifecycle {
    Q_OBJECT

public:
    using Options = BabyMonitorControllerOptions;
    using End = wendl::BabyMonitorEnd;

    static constexpr int maxMediaPending = 16;
    static constexpr qsizetype maxEarlyCandidates = 16;
    static constexpr wendl::Micros videoStaleAfter = std::chrono::seconds(30);

    // ArgumentError "Monitor requires its matching physical grant" or "Listener requires its
    // receive-only resources" when the resources do not match the control's role.
    explicit BabyMonitorController(Options options);
    ~BabyMonitorController() override;

    wendl::BabyMonitorControl &control() const { return *control_; }
    const BabyMonitorPort &port() const { return port_; }
    wendl::BabyMonitorRole role() const { return control_->role(); }
    const std::shared_ptr<wendl::BabyMonitorGrant> &grant() const { return grant_; }
    const std::shared_ptr<wendl::BabyMonitorInvitation> &invitation() const { return invitation_; }
    const std::shared_ptr<platform::LocalAudioPeer> &listenerPeer() const { return listenerPeer_; }
    const std::shared_ptr<platform::LocalAudioPeer> &monitorPeer() const { return monitorPeer_; }
    std::exception_ptr error() const { return error_; }
    bool released() const { return released_; }
    // A stop is in progress.
    bool stopping() const { return stopping_.isPending(); }
    bool videoEnded() const { return videoEnded_; }
    int mediaPending() const { return mediaPending_; }

    bool current() const;
    bool awaitingNoiseCalibration() const;
    bool canRequestListening() const;
    bool videoFresh() const;
    bool videoStale() const;

    void onInit() override;
    void refresh();
    void tick();
    wendl::Future<void> requestListeningLocally();
    wendl::Future<bool> startMonitoringLocally();
    bool confirmNoiseCalibration();
    void localAudioEvent(const platform::LocalAudioEvent &event);
    void localOffer(const QString &offer);
    // StateError "Another monitor resource owner" unless this monitor may bind that sending peer.
    void bindMonitorPeer(const std::shared_ptr<platform::LocalAudioPeer> &peer);
    void localNoise(bool loud);
    void restartVideoProgress();
    wendl::Future<void> stop(std::optional<End> end = End::local);
    // Publishes a failure of the session's own work and stops it as unavailable.
    void fail(std::exception_ptr error);
    QCoro::Task<> onClose() override;

private:
    bool monitor() const { return role() == wendl::BabyMonitorRole::monitor; }
    bool foreground() const;
    wendl::Micros now() const;
    void receiveSignal(const wendl::BabyMonitorSignal &signal);
    void receiveMedia(const wendl::BabyMonitorSignal &signal);
    void accessChanged();
    void stopInBackground(std::optional<End> end = End::local);
    QCoro::Task<> applyMedia(wendl::Liveness::Watch watch, wendl::Future<void> previous, wendl::BabyMonitorSignal signal);
    QCoro::Task<> applyOne(wendl::Liveness::Watch watch, wendl::BabyMonitorSignal signal);
    QCoro::Task<> requestListening(wendl::Liveness::Watch watch);
    QCoro::Task<bool> startMonitoring(wendl::Liveness::Watch watch);
    QCoro::Task<> refreshCapture(wendl::Liveness::Watch watch);
    QCoro::Task<> audioStats(wendl::Liveness::Watch watch);
    QCoro::Task<> videoStats(wendl::Liveness::Watch watch);
    QCoro::Task<> release(wendl::Liveness::Watch watch);
    static QCoro::Task<> stopQuietly(wendl::Liveness::Watch watch, BabyMonitorController *self, wendl::Future<void> stopping);

    std::shared_ptr<wendl::BabyMonitorControl> control_;
    BabyMonitorPort port_;
    std::function<bool()> foreground_;
    std::function<wendl::Micros()> now_;
    std::shared_ptr<wendl::BabyMonitorCapture> capture_;
    std::shared_ptr<wendl::BabyMonitorInvitation> invitation_;
    std::function<bool()> noiseCalibrated_;
    std::shared_ptr<platform::LocalAudioPeer> listenerPeer_;
    std::function<QCoro::Task<>(BabyMonitorCheck valid)> presentListening_;
    std::function<QCoro::Task<>()> hideIndicator_;
    std::function<QCoro::Task<>()> closeVideoOutput_;
    std::function<QCoro::Task<>()> closeRecordingCapture_;
    std::function<void(const platform::LocalAudioTrack &track, BabyMonitorCheck valid)> deliverTrack_;
    std::function<void()> noiseReceived_;

    std::shared_ptr<wendl::BabyMonitorGrant> grant_;
    std::shared_ptr<platform::LocalAudioPeer> monitorPeer_;
    bool initialized_ = false;
    bool ending_ = false;
    bool released_ = false;
    bool listeningRequested_ = false;
    // Cleared when the subscriptions end: the control's and the peer's listeners check it.
    std::shared_ptr<bool> subscribed_ = std::make_shared<bool>(false);
    QMetaObject::Connection portSignals_;
    QMetaObject::Connection portChanges_;
    std::unique_ptr<ReactiveEffect> accessWatch_;
    wendl::SharedTask<void> listenRun_;
    wendl::SharedTask<bool> startRun_;
    wendl::SharedTask<void> captureRefresh_;
    wendl::SharedTask<void> audioStatsRun_;
    wendl::SharedTask<void> videoStatsRun_;
    wendl::SharedTask<void> stopping_;
    wendl::Future<void> mediaChain_ = wendl::Future<void>::ready();
    int mediaPending_ = 0;
    std::optional<QString> earlyOffer_;
    std::vector<platform::LocalAudioCandidate> earlyCandidates_;
    std::exception_ptr error_;
    bool videoEnded_ = false;
    qint64 videoFrames_ = 0;
    std::optional<QString> videoTrack_;
    std::optional<wendl::Micros> videoProgressAt_;
    std::optional<wendl::Micros> videoWaitFrom_;
    wendl::Liveness alive_;
};

} // namespace wendloper

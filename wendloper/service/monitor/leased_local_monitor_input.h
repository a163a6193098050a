#pragma once

// The monitor device's microphone side of a session: a lease of the microphone service, the
// desktop indication's "capture" and "active", and then either the PCM stream into the noise
// detector or the monitor's media peer and its offer. Started once, stopped for good.

#include "platform/media/local_audio_peer.h"

#include "monitor/baby_monitor_capture.h"
#include "monitor/baby_monitor_noise.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AudioChunkStream;
class AudioRecordingLease;
class AudioRecordingService;

using MonitorInputCheck = std::function<bool()>;

// What the feature installation hands the input: the indicator's steps, the session's ports and
// its reports, each as a value.
struct LeasedLocalMonitorInputCallbacks {
    std::function<wendl::Micros()> now;
    // Presents the desktop indicator.
    std::function<QCoro::Task<>(wendl::BabyMonitorDelivery delivery, MonitorInputCheck current)> show;
    // Closes the recording handshake and releases the indicator after media stopped.
    std::function<QCoro::Task<>()> hide;
    // Binds the peer to the session and hands it the local offer.
    std::function<QCoro::Task<>(QString offer, MonitorInputCheck valid)> sendOffer;
    std::function<void(const platform::LocalAudioEvent &event)> onPeerEvent;
    std::function<void(const wendl::BabyMonitorNoise::Result &result)> onNoise;
    std::function<void(std::exception_ptr error)> onFailure;
    // The indicator's steps of the same names.
    std::function<QCoro::Task<>(MonitorInputCheck valid)> beforeCapture;
    std::function<QCoro::Task<>(MonitorInputCheck valid)> active;
    // Whether the live stream carries pictures; raises BabyMonitorVideoUnavailable when they are
    // wanted and cannot be sent.
    std::function<bool()> videoWanted;
};

class LeasedLocalMonitorInput final : public wendl::BabyMonitorCaptureBackend {
public:
    using Callbacks = LeasedLocalMonitorInputCallbacks;

    // `engine` makes the live-audio peer; both outlive the input.
    LeasedLocalMonitorInput(AudioRecordingService &microphone, platform::MediaEngine &engine, Callbacks callbacks);
    // Gives the microphone back when stopCapture() was not called.
    ~LeasedLocalMonitorInput() override;

    LeasedLocalMonitorInput(const LeasedLocalMonitorInput &) = delete;
    LeasedLocalMonitorInput &operator=(const LeasedLocalMonitorInput &) = delete;

    // Not stopped, no lease held, and the microphone free.
    bool available() const override;
    wendl::Future<void> showIndicator(wendl::BabyMonitorDelivery delivery, Check current) override;
    // StateError "Microphone unavailable", "Microphone already reserved", "Local microphone
    // permission unavailable", "Local microphone purpose retired", "Local sound input did not
    // start", "Local sound purpose retired", "Local audio purpose retired", or the error of the
    // indicator, the peer or the recorder. What was acquired stays held until stopCapture().
    wendl::Future<void> startCapture(wendl::BabyMonitorDelivery delivery, Check current) override;
    // Releases everything; the input never starts again.
    wendl::Future<void> stopCapture() override;
    wendl::Future<void> hideIndicator() override;

    bool stopped() const { return stopped_; }
    bool leaseHeld() const { return lease_ != nullptr; }
    const std::shared_ptr<platform::LocalAudioPeer> &peer() const { return peer_; }
    const std::shared_ptr<wendl::BabyMonitorNoise> &noise() const { return noise_; }

private:
    QCoro::Task<> runStart(wendl::Liveness::Watch watch, wendl::BabyMonitorDelivery delivery, Check current);
    QCoro::Task<> startNoise(wendl::Liveness::Watch watch, Check current, Check valid);
    QCoro::Task<> startLive(wendl::Liveness::Watch watch, Check current, Check valid);
    static QCoro::Task<> sendOfferThen(Callbacks callbacks, QString offer, Check valid);
    QCoro::Task<> runStop(wendl::Liveness::Watch watch);
    void fail(const Check &valid, std::exception_ptr error) const;

    AudioRecordingService &microphone_;
    platform::MediaEngine &engine_;
    Callbacks callbacks_;
    std::shared_ptr<AudioRecordingLease> lease_;
    std::shared_ptr<platform::LocalAudioPeer> peer_;
    std::shared_ptr<wendl::BabyMonitorNoise> noise_;
    std::shared_ptr<AudioChunkStream> stream_;
    QMetaObject::Connection chunks_;
    QMetaObject::Connection ended_;
    // Cleared to end the subscription to the peer's events.
    std::shared_ptr<bool> peerEvents_;
    bool stopped_ = false;
    wendl::SharedTask<void> stopping_;
    wendl::Liveness alive_;
};

} // namespace wendloper

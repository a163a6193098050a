#pragma once

#include "monitor/baby_monitor_control.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {

// Pictures were chosen for the session but cannot be sent now.
class BabyMonitorVideoUnavailable : public StateError {
public:
    BabyMonitorVideoUnavailable() : StateError(QStringLiteral("Monitor video unavailable")) {}
    const char *typeName() const noexcept override { return "BabyMonitorVideoUnavailable"; }
};

// The named arguments of BabyMonitorVideo.
struct BabyMonitorVideoOptions {
    // Monitor only: switches the local video sender on or off, done when applied.
    std::function<Future<void>(bool on)> sender = {};
    std::function<void()> changed = {};
    BabyMonitorControl *control = nullptr;
    // Listener: whether pictures may be asked for now.
    std::function<bool()> mayEnable = {};
    std::function<Micros()> clock = {};
};

// Pauses and resumes a session's pictures without a new media negotiation. The listener sends
// the wanted state with a fresh token until the monitor answers that token; the monitor applies
// the latest wanted state to its sender, one change at a time, and answers with what it applied.
class BabyMonitorVideo {
public:
    using Options = BabyMonitorVideoOptions;

    static constexpr Micros resendAfter = std::chrono::seconds(5);

    // ArgumentError "Only the original monitor owns a video sender" for a sender on the listener
    // or none on the monitor.
    explicit BabyMonitorVideo(Options options);
    ~BabyMonitorVideo();

    BabyMonitorVideo(const BabyMonitorVideo &) = delete;
    BabyMonitorVideo &operator=(const BabyMonitorVideo &) = delete;

    bool available() const;
    bool pending() const;
    // The listener asked for no pictures and the monitor's answer says they still flow.
    bool suspensionUnconfirmed() const;

    bool wanted() const { return wanted_; }
    bool applied() const { return applied_; }
    std::optional<bool> confirmed() const { return confirmed_; }
    std::exception_ptr lastError() const { return lastError_; }
    const QString &requestToken() const { return requestToken_; }
    bool closed() const { return closed_; }

    // Listener only: false when unavailable, or for on while pictures may not be asked for.
    bool request(bool on);
    void tick();
    // Marks closed at once; done once a running change has ended.
    Future<void> close();

private:
    bool monitor() const { return control_->role() == BabyMonitorRole::monitor; }
    bool negotiated() const { return control_->videoNegotiated(); }
    void receive(const BabyMonitorSignal &signal);
    void schedule();
    void reply();
    void changed();
    QCoro::Task<> runChange(Liveness::Watch watch, Completer<void> done);
    QCoro::Task<> change(Liveness::Watch watch);
    QCoro::Task<> runClose(Liveness::Watch watch, Completer<void> done);

    std::function<Future<void>(bool)> sender_;
    std::function<void()> changed_;
    BabyMonitorControl *control_;
    std::function<bool()> mayEnable_;
    std::function<Micros()> clock_;
    // Cleared to end the subscription to the control's signals.
    std::shared_ptr<bool> incoming_;
    std::optional<Future<void>> changing_;
    std::optional<Future<void>> closing_;
    QString requestToken_;
    std::optional<QString> lastChallenge_;
    bool awaitingReply_ = true;
    bool closed_ = false;
    bool wanted_ = true;
    bool applied_ = true;
    std::optional<bool> confirmed_;
    std::optional<Micros> lastRequestAt_;
    std::exception_ptr lastError_;
    Liveness alive_;
};

} // namespace wendl

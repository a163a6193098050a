#pragma once

#include "core/time_source.h"
#include "monitor/baby_monitor_challenges.h"
#include "monitor/baby_monitor_rtp_health.h"
#include "monitor/baby_monitor_signal.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace wendl {

enum class BabyMonitorRole { monitor, listener };
enum class BabyMonitorStage { waiting, ready, starting, active, closed };
enum class BabyMonitorDelivery { liveAudio, noiseAlerts };
// Why a session closed.
enum class BabyMonitorEnd { expired, local, remote, revoked, routeLost, unavailable };

// The capability bits a side announces: a listener 1, a monitor 2 | 4, each with 8, 16 and 32 as
// its device allows.
namespace BabyMonitorCapability {
inline constexpr std::int64_t listen = 1;
inline constexpr std::int64_t liveAudio = 2;
inline constexpr std::int64_t noiseAlerts = 4;
inline constexpr std::int64_t recording = 8;
inline constexpr std::int64_t video = 16;
inline constexpr std::int64_t videoRecording = 32;
inline constexpr std::int64_t mask = 63;
} // namespace BabyMonitorCapability

// Whether `bits` hold all of `wanted`, a non-empty set within the defined bits.
bool babyMonitorSupports(std::int64_t bits, std::int64_t wanted);

// The replay window of one session's incoming signals: 16 sequence numbers wide, each accepted
// once; a stop is accepted whatever its age and retires the window.
class BabyMonitorSignalWindow {
public:
    static constexpr std::int64_t size = 16;

    // FormatError "Invalid inventory ID" for a bad session id; ArgumentError "Invalid monitor
    // replay scope" for a peer id that is empty or above 256 characters.
    BabyMonitorSignalWindow(std::function<bool()> open, QString scope, QString session);

    bool receive(const QString &peer, const BabyMonitorSignal &signal);
    void retire() { retired_ = true; }
    bool retired() const { return retired_; }

private:
    QString session_;
    QString scope_;
    std::function<bool()> open_;
    std::set<std::int64_t> seen_;
    std::int64_t highest_ = -1;
    bool retired_ = false;
};

// Hands one signal to the contact's monitor port; the check is asked again just before it goes.
using BabyMonitorSend = std::function<QCoro::Task<>(BabyMonitorSignal signal, std::function<bool()> check)>;

// The named arguments of BabyMonitorControl.
struct BabyMonitorControlOptions {
    std::function<bool()> allowed;
    std::function<std::optional<std::int64_t>()> battery;
    std::int64_t capabilities = 0;
    std::function<bool()> foreground;
    std::function<bool()> localRoute;
    std::function<Micros()> now;
    QString peer;
    BabyMonitorRole role = BabyMonitorRole::listener;
    BabyMonitorSend send;
    QString session;
};

// The protocol state machine of one monitoring session in one role: builds every outgoing signal
// with the next sequence number, filters incoming ones by the replay window, role and stage,
// passes on those others act on, and decides when the session is ready, active and closed.
// Everything runs on one thread; `changes` and `incoming` reach their listeners synchronously.
class BabyMonitorControl {
public:
    using Options = BabyMonitorControlOptions;
    using Role = BabyMonitorRole;
    using Stage = BabyMonitorStage;
    using Delivery = BabyMonitorDelivery;
    using End = BabyMonitorEnd;

    static constexpr int maxInFlight = 16;
    static constexpr qsizetype maxEarlyMedia = 16;
    static constexpr Micros startWithin = std::chrono::seconds(120);

    // ArgumentError "Invalid local media capabilities" for capabilities outside 0..4294967295,
    // and the replay window's errors.
    explicit BabyMonitorControl(Options options);
    ~BabyMonitorControl();

    BabyMonitorControl(const BabyMonitorControl &) = delete;
    BabyMonitorControl &operator=(const BabyMonitorControl &) = delete;

    Role role() const { return role_; }
    const QString &session() const { return session_; }
    const QString &peer() const { return peer_; }
    Stage stage() const { return stage_; }
    std::optional<End> end() const { return end_; }
    std::optional<Delivery> delivery() const { return delivery_; }
    // The bits this side announces.
    std::int64_t capabilities() const { return capabilities_; }
    std::optional<std::int64_t> remoteCapabilities() const { return remoteCapabilities_; }
    std::optional<std::int64_t> remoteBattery() const { return remoteBattery_; }
    bool joined() const { return joined_; }
    bool requested() const { return requested_; }
    bool offered() const { return offered_; }
    bool answered() const { return answered_; }
    bool videoOffered() const { return videoOffered_; }
    int inFlight() const { return inFlight_; }

    bool current() const;
    bool videoNegotiated() const;
    bool canRecordVideo() const;
    bool canStart() const;

    // One event per observable change; accepted signals for the media, video and recording parts.
    void onChange(std::function<void()> listener);
    void onIncoming(std::function<void(const BabyMonitorSignal &)> listener);

    void refresh();
    void tick();
    void receive(const QString &peer, const BabyMonitorSignal &signal);

    bool requestLocally();
    bool startLocally();
    bool confirmedLocalCapture();
    bool offer(const QString &description);
    bool answer(const QString &description);
    bool candidate(const QString &text, std::optional<QString> mid, int mediaLine);
    bool noise();
    bool video(bool state, const QString &challenge, bool reply);
    // recordRequest, recordAck (with `accepted`) or recordStop; any other method gives false.
    bool recording(BabyMonitorMethod method, const QString &recordingId, bool mediaVideo,
                   std::optional<bool> accepted = std::nullopt);
    void observeRtp(std::int64_t bytesReceived, const QString &statsId);

    void stop(End reason, bool notifyPeer = true);
    // Closes with `local` and ends both streams.
    void dispose();

private:
    bool liveAudio() const;
    bool supports(std::int64_t bits) const;
    bool remoteSupports(std::int64_t bits) const;
    std::int64_t ownBattery() const;
    std::int64_t nextSequence();
    std::optional<BabyMonitorSignal> build(BabyMonitorMethod method, BabyMonitorSignal::Options options = {});
    bool dispatch(BabyMonitorMethod method, BabyMonitorSignal::Options options = {});
    bool sendSignal(BabyMonitorSignal signal);
    void changed();
    void pass(const BabyMonitorSignal &signal);
    void activate();
    void receiveReady(const BabyMonitorSignal &signal);
    void refreshReady();
    void flushEarlyMedia();
    bool acceptRecordingMutation(const BabyMonitorSignal &signal);
    void handle(const BabyMonitorSignal &signal);

    static QCoro::Task<> sendOne(BabyMonitorControl *self, std::shared_ptr<bool> alive, BabyMonitorSend send,
                                 BabyMonitorSignal signal);
    static QCoro::Task<> sendStop(BabyMonitorSend send, BabyMonitorSignal signal, std::function<bool()> allowed);

    Role role_;
    QString session_;
    QString peer_;
    std::function<Micros()> now_;
    std::function<bool()> allowed_;
    std::function<bool()> foreground_;
    std::function<bool()> localRoute_;
    std::int64_t capabilities_;
    std::function<std::optional<std::int64_t>()> battery_;
    BabyMonitorSend send_;
    Micros startedAt_;
    std::unique_ptr<BabyMonitorSignalWindow> window_;
    std::vector<std::function<void()>> changeListeners_;
    std::vector<std::function<void(const BabyMonitorSignal &)>> incomingListeners_;
    Stage stage_ = Stage::waiting;
    std::optional<End> end_;
    std::optional<Delivery> delivery_;
    std::optional<std::int64_t> remoteCapabilities_;
    std::optional<std::int64_t> remoteBattery_;
    bool joined_ = false;
    bool requested_ = false;
    std::int64_t nextSequence_ = 0;
    int inFlight_ = 0;
    std::int64_t lastRecordingSequence_ = -1;
    std::unique_ptr<BabyMonitorChallenges> challenges_;
    std::unique_ptr<BabyMonitorRtpHealth> rtpHealth_;
    std::optional<BabyMonitorSignal> pendingOffer_;
    std::optional<BabyMonitorSignal> pendingReady_;
    std::vector<BabyMonitorSignal> earlyMedia_;
    bool offered_ = false;
    bool answered_ = false;
    bool disposed_ = false;
    bool videoOffered_ = false;
    std::int64_t lastVideoSequence_ = -1;
    // Cleared on destruction, so that a send completing later touches nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendl

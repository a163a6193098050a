#pragma once

// The resources the native finding bridge hands out besides search indications: one native ring
// per ring work, and the single feedback output, location fix, lost indication and UWB permission
// request. Each is named by its binding in every call, fenced once when it is retired after a call
// reached the engine, and kept by the bridge until the engine confirms its release.

#include "model/finding_native_uwb_work.h"
#include "model/finding_native_work.h"
#include "platform/finding_native_host.h"

#include "core/time_source.h"
#include "features/finding/finding_fira_parameters.h"

#include "core/async.h"
#include "core/time_source.h"
#include "features/finding/finding_signal.h"
#include "safety/shared_location.h"
#include "features/finding/finding_uwb.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper::platform {

class FindingUwbNativeClock;

class NativeFindingResource : public std::enable_shared_from_this<NativeFindingResource> {
public:
    using Callback = std::function<QCoro::Task<>()>;

    enum class Kind { ring, feedback, pointCapture, lost, uwb, uwbPermission };

    // A resource's fence and close calls, the errors of their unconfirmed replies, and whether
    // retiring the resource also retires its work.
    struct Calls {
        QString fence;
        QString close;
        QString retirementError;
        QString releaseError;
        bool retiresWork = true;
    };

    // Only through the bridge's reservations. `keys` follow the bridge's binding in every call.
    NativeFindingResource(FindingNativeHost &host, Kind kind, std::shared_ptr<FindingNativeWork> work,
                          QVariantMap keys, Calls calls, Callback end, Callback revoke);
    virtual ~NativeFindingResource() = default;

    Kind kind() const { return kind_; }
    const QVariantMap &binding() const { return binding_; }
    // None for the UWB permission request.
    const std::shared_ptr<FindingNativeWork> &work() const { return work_; }
    bool retired() const { return retired_; }
    bool engaged() const { return engaged_; }
    bool released() const { return released_; }
    int attempt() const { return attempt_; }

    // Marks the resource retired; fences it on the engine once when a call reached it.
    void retire();
    // Waits for the calls in flight, then has the engine release the resource ("attempt": the
    // failed closes so far) and leaves the bridge. A resource that never reached the engine closes
    // without a call. A failed close is tried again by the next one.
    wendl::Future<void> close();

    // For the bridge: the engine ended the resource. On the next turn the end callback runs and,
    // with `revoke`, then the revoke action; a failure of the end callback passes on after it.
    QCoro::Task<> deliver(bool revoke);

protected:
    // Counts `future` among the calls a close waits for.
    void track(const wendl::Future<void> &future);
    // The engine closed its side in its reply: released without a close call.
    void releaseClosedByEngine();

    // One call with the binding and `arguments` on the next turn: StateError `failure` for a
    // reply that does not confirm it with `acknowledgement` or when `live` no longer holds after
    // it; "Finding native work retired" without calling when `live` does not hold before. Marks
    // the resource engaged; a close waits for it.
    wendl::Future<QVariant> invoke(QString method, QVariantMap arguments, QString acknowledgement, QString failure,
                                   std::function<bool()> live);

    // Run when the resource is first retired, before its fence; and once its release is confirmed.
    virtual void retiring() {}
    virtual void releasing() {}
    // For a request that never reached a handler: nothing to fence or release.
    void disengage() { engaged_ = false; }

    FindingNativeHost &host_;
    // A fence, close or `current()` after the host closed finds it gone: nothing goes out, and a
    // resource answers as a closed one does.
    QPointer<FindingNativeHost> hostAlive_;

private:
    QCoro::Task<QVariant> call(QString method, QVariantMap arguments, QString acknowledgement, QString failure,
                               std::function<bool()> live);
    QCoro::Task<> fence();
    QCoro::Task<> runClose();

    Kind kind_;
    std::shared_ptr<FindingNativeWork> work_;
    QVariantMap binding_;
    Calls calls_;
    Callback end_;
    Callback revoke_;
    std::vector<wendl::Future<void>> inFlight_;
    wendl::SharedTask<void> closing_;
    bool retired_ = false;
    bool engaged_ = false;
    bool fenced_ = false;
    bool released_ = false;
    int attempt_ = 0;
};

// The native side of one admitted ring: its indication prepared with the presentation, then
// sounded; under the ring work's token in the bridge.
class NativeFindingRing final : public NativeFindingResource {
public:
    using Check = std::function<bool()>;

    NativeFindingRing(FindingNativeHost &host, std::shared_ptr<FindingNativeWork> work,
                      FindingPresentation presentation, Callback end, Callback revoke);

    // Whether a call may still go out: the bridge available and holding this ring, the work
    // current and `check` true; otherwise the ring is retired for good.
    bool current(const Check &check);
    // "prepareRing" with the presentation; memoised.
    wendl::Future<void> prepare(Check check);
    // "soundRing" with "maximumMs" and "rampMs"; memoised. StateError "Finding native sound
    // unavailable" before the ring is prepared.
    wendl::Future<void> sound(Check check, std::chrono::milliseconds maximum, std::chrono::milliseconds ramp);
    bool prepared() const { return prepared_; }

private:
    QCoro::Task<> runCall(QString method, QVariantMap arguments, QString acknowledgement, Check check);

    FindingPresentation presentation_;
    std::optional<wendl::Future<void>> prepare_;
    std::optional<wendl::Future<void>> sound_;
    bool prepared_ = false;
};

// What a feedback output renders: the band and how long that stays valid.
struct NativeFeedbackFrame {
    wendl::FindingSignalBand band = wendl::FindingSignalBand::cold;
    wendl::Micros remaining{0};
};

// The one feedback output of a search ("token" and the work's keys, with "sound" and "haptic").
// The first update prepares it on the engine, every later one updates it, one after another with
// "sequence" 0, 1, 2...
class NativeFindingFeedback final : public NativeFindingResource {
public:
    using Snapshot = std::function<std::optional<NativeFeedbackFrame>()>;

    static constexpr std::int64_t lastSequence = 4'294'967'295;

    NativeFindingFeedback(FindingNativeHost &host, std::shared_ptr<FindingNativeWork> work, Callback end);

    // Not retired or released, the bridge able to give feedback and the work current.
    bool current();
    // Sends `snapshot`'s newest frame; asked for while a call is unanswered, the updates merge into
    // one further call. Gives the band sent by the last confirmed call, none without a frame.
    // StateError "Finding feedback retired" when not current; "Finding feedback update
    // unconfirmed"; "Finding feedback counter exhausted"; "Finding feedback retired after native
    // IO". Any failure retires the output.
    wendl::Future<std::optional<wendl::FindingSignalBand>> update(Snapshot snapshot);
    bool prepared() const { return prepared_; }
    std::optional<wendl::FindingSignalBand> lastBand() const { return lastBand_; }

private:
    QCoro::Task<std::optional<wendl::FindingSignalBand>> runUpdates();

    Snapshot snapshot_;
    wendl::SharedTask<std::optional<wendl::FindingSignalBand>> updating_;
    std::int64_t nextSequence_ = 0;
    bool pending_ = false;
    bool prepared_ = false;
    std::optional<wendl::FindingSignalBand> lastBand_;
};

// The one location fix ("purpose" "localPoint", "token" and the work's keys): one "capturePoint"
// kept alive by "renewPoint" leases until the engine answers it with the fix and closes its side.
class NativeFindingPointCapture final : public NativeFindingResource {
public:
    static constexpr std::int64_t lastSequence = 4'294'967'295;

    NativeFindingPointCapture(FindingNativeHost &host, std::shared_ptr<FindingNativeWork> work, Callback end);

    // Not retired or released, the bridge able to capture points and the work current.
    bool current();
    // The fix; memoised. StateError "Local point capture retired", "Local point transfer
    // unconfirmed", "Local point transfer retired". Any failure retires the handle.
    wendl::Future<wendl::SharedLocation> capture();
    // A finished task once fixed or released; StateError "Local point renewal unavailable",
    // "Local point renewal unconfirmed".
    wendl::Future<void> renew();
    bool fixed() const { return fixed_; }
    std::int64_t sequence() const { return sequence_; }

private:
    QVariantMap lease(std::int64_t sequence);
    QCoro::Task<wendl::SharedLocation> runCapture();
    QCoro::Task<> runRenewal();

    std::optional<wendl::Future<wendl::SharedLocation>> capture_;
    wendl::SharedTask<void> renewal_;
    std::optional<wendl::Future<void>> renewalFuture_;
    std::int64_t sequence_ = 0;
    bool fixed_ = false;
};

// The one lost indication ("purpose" "lost", "token" and the session's keys): prepared once with
// its texts ("sequence" 0), then renewed with the session's lease ("sequence" 1, 2...).
class NativeFindingLost final : public NativeFindingResource {
public:
    static constexpr std::int64_t lastSequence = 4'294'967'295;

    NativeFindingLost(FindingNativeHost &host, std::shared_ptr<FindingNativeWork> session,
                      FindingLostPresentation presentation);
    const FindingLostPresentation &presentation() const { return presentation_; }

    // Not retired or released, the bridge available with its lost capability and the session
    // current.
    bool current();
    // "prepareLost" after a bridge refresh; memoised, its failure kept.
    wendl::Future<void> prepare();
    // "renewLost"; coalesced. StateError "Lost indication retired", "Lost indication renewal
    // unavailable", "Lost indication renewLost unconfirmed".
    wendl::Future<void> renew();
    std::int64_t sequence() const { return sequence_; }

private:
    QCoro::Task<> leaseCall(QString method, QString acknowledgement, bool preparing);
    QCoro::Task<> runRenewal();

    FindingLostPresentation presentation_;
    std::optional<wendl::Future<void>> prepare_;
    wendl::SharedTask<void> renewal_;
    std::int64_t sequence_ = 0;
};

// The one UWB ranging operation ("token", the work's keys, "optionRevision", "role" and, for a
// target, "parentToken"). A target holds the peer's offer and the precise body it shows. It
// prepares the engine's FiRa parameters under leases "sequence" 0, 1, 2..., starts ranging, renews
// the lease and dates the engine's distance samples with its native clock.
class NativeFindingUwb final : public NativeFindingResource {
public:
    using ReadingHandler = std::function<void(const QVariantMap &arguments)>;
    static constexpr std::int64_t lastSequence = 4'294'967'295;

    NativeFindingUwb(FindingNativeHost &host, std::shared_ptr<FindingNativeUwbWork> work, wendl::TimeSource &clock,
                     std::optional<wendl::FindingFiraOffer> offer, std::optional<QString> preciseBody);
    ~NativeFindingUwb() override;

    const std::shared_ptr<FindingNativeUwbWork> &uwbWork() const { return uwbWork_; }
    const std::optional<wendl::FindingFiraOffer> &offer() const { return offer_; }
    const std::optional<QString> &preciseBody() const { return preciseBody_; }
    wendl::TimeSource &clock() const { return clock_; }
    // Also told of the engine's "uwbReading" arguments while the operation is open.
    void setReadingHandler(ReadingHandler handler) { reading_ = std::move(handler); }
    // For the bridge: a "uwbReading" callback.
    void observe(const QVariantMap &arguments);

    // Neither retired nor released, the bridge can range under the work's option revision and the
    // work is current.
    bool current();
    // The local FiRa parameters: the encoded offer (seeker) or answer (target). StateError
    // "Finding UWB preparation retired", "Finding UWB lease unavailable", "Finding UWB response
    // unconfirmed", "Finding UWB clock unavailable", "Finding UWB address unavailable", "Finding
    // UWB parameters changed", "Finding UWB parameters unavailable". Any failure retires.
    wendl::Future<QByteArray> prepare();
    // Starts ranging; a seeker gives the target's encoded answer. StateError "Finding UWB start
    // retired", "Unsupported finding UWB answer", "Finding UWB answer changed", "Finding UWB
    // ranging unproven"; ArgumentError "Invalid finding UWB answer".
    wendl::Future<void> start(std::optional<QByteArray> answer = std::nullopt);
    // Renews the engine's lease; concurrent callers share one. StateError "Finding UWB renewal
    // retired".
    wendl::Future<void> renew();
    // The latest distance while current and started.
    std::optional<wendl::FindingUwbReading> reading();
    bool prepared() const { return prepared_; }
    bool started() const { return started_; }
    // The last lease sequence issued, -1 before the first.
    std::int64_t sequence() const { return sequence_; }

    // Change events; the subscription ends with the release.
    int subscribe(std::function<void()> listener);
    void unsubscribe(int subscription);

protected:
    void retiring() override;
    void releasing() override;

private:
    QVariantMap lease();
    std::int64_t replySequence(const QVariant &reply, std::int64_t sequence, bool crossing) const;
    bool calibrate(const QVariant &reply, std::int64_t askedAt);
    QCoro::Task<QByteArray> runPrepare();
    QCoro::Task<> runStart();
    QCoro::Task<> runRenew();
    void takeSample(const QVariantMap &arguments);
    void emitChange();

    std::shared_ptr<FindingNativeUwbWork> uwbWork_;
    wendl::TimeSource &clock_;
    std::optional<wendl::FindingFiraOffer> offer_;
    std::optional<QString> preciseBody_;
    ReadingHandler reading_;
    std::unique_ptr<FindingUwbNativeClock> nativeClock_;
    std::unique_ptr<wendl::FindingUwbSignal> signal_;
    // Fires when the last sample turns too old to show, so that readers look again.
    std::unique_ptr<wendl::Timer> staleTimer_;
    std::optional<wendl::Future<QByteArray>> preparing_;
    std::optional<wendl::Future<void>> starting_;
    wendl::SharedTask<void> renewing_;
    QByteArray localParameters_;
    std::optional<QByteArray> peerAddress_;
    std::map<int, std::function<void()>> listeners_;
    int nextListener_ = 0;
    std::int64_t sequence_ = -1;
    bool prepared_ = false;
    bool started_ = false;
};

// The one request for the UWB ranging permission ("permissionToken", fresh for each), asked once
// while `gate` holds.
class NativeFindingUwbPermission final : public NativeFindingResource {
public:
    NativeFindingUwbPermission(FindingNativeHost &host, std::function<bool()> gate);

    // Neither retired nor released, the bridge can ask and holds this request and the gate holds;
    // otherwise the request is retired for good.
    bool current();
    // Whether the permission was granted; memoised. StateError "Finding UWB permission
    // observation unconfirmed". Without a native handler: false, and nothing to release.
    wendl::Future<bool> request();
    bool closed() const { return released(); }

private:
    QCoro::Task<bool> runRequest();

    std::function<bool()> gate_;
    std::optional<wendl::Future<bool>> requesting_;
};

} // namespace wendloper::platform

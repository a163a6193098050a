#pragma once

// The one bridge between an account's finding services and the device's native finding engine,
// over the method channel "wendloper_native/finding": the claim, the engine's state and clock,
// the callbacks it sends and the durable journal of grant withdrawals made from its indications.

#include "model/finding_native_revocation.h"
#include "model/finding_native_uwb_work.h"
#include "model/finding_native_work.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper::platform {

class NativeFindingFeedback;
class NativeFindingLost;
class NativeFindingPointCapture;
class NativeFindingResource;
class NativeFindingRing;
class NativeFindingSearch;
class NativeFindingUwb;
class NativeFindingUwbPermission;
class PlatformChannels;

// What a native ring or search indication shows.
struct FindingPresentation {
    QString title;
    QString body;
    QString stop;
    QString revoke;
    bool rtl = false;
    // {"title", "body", "stop", "revoke", "rtl"}.
    QVariantMap toMap() const;
};

// What the native lost indication shows.
struct FindingLostPresentation {
    QString title;
    QString body;
    QString stop;
    bool rtl = false;
    // {"title", "body", "stop", "rtl"}.
    QVariantMap toMap() const;
};

class FindingNativeHost final : public QObject {
    Q_OBJECT

public:
    using Reporter = std::function<void(std::exception_ptr error)>;
    // Whether the profile ownership handle is still held.
    using Ownership = std::function<bool()>;
    // Withdraws the grant a native withdrawal names.
    using WithdrawalCallback = std::function<QCoro::Task<>(FindingNativeRevocation revocation)>;

    static QString channelName();

    // `supported` says whether the program's host answers the finding channel. StateError "Finding
    // profile ownership unavailable" unless the account is 64 lower-case hexadecimal characters and
    // the ownership held. `stopwatch` is the monotonic time base.
    FindingNativeHost(QString account, Reporter reporter, Ownership ownership, PlatformChannels &channels,
                      bool supported, wendl::TimeSource &stopwatch);
    ~FindingNativeHost() override;

    // Claims the engine; whether it is ready. Memoised.
    QCoro::Task<bool> initialize();
    // Asks the engine for its state; whether it is ready. Concurrent callers share one.
    QCoro::Task<bool> refresh();
    // Switches the engine's UWB ranging; whether the wish is in force. Configurations run one after
    // another. StateError "Finding UWB setting unconfirmed" for a reply that does not confirm it.
    QCoro::Task<bool> configureUwb(bool enabled);
    // Sets closed and gives the channel back.
    void close();

    // The withdrawal journal.
    void bindNativeWithdrawals(WithdrawalCallback callback);
    QCoro::Task<bool> retryRevocations();
    bool revocationJournalAvailable() const;

    // Whether the program's host answers the finding channel.
    bool supported() const { return supported_; }
    bool available() const;
    bool canSearch() const;
    bool canLost() const;
    bool canPrepareSearch() const;
    bool canPrepareLost() const;
    bool canFeedback() const;
    bool canCapturePoint() const;
    bool canRequestUwbPermission() const;
    bool canUwb() const;
    // Whether the engine last reported UWB hardware.
    bool uwbHardware() const { return uwbHardware_; }
    bool retired() const { return retired_; }

    // {"host", "account"}.
    QVariantMap binding() const;
    const QString &hostToken() const { return hostToken_; }
    const QString &account() const { return account_; }
    // Stopwatch reading in microseconds.
    std::int64_t elapsedNow() const;
    // The engine-clock deadline, in milliseconds, of a call that may run for `remaining`.
    std::int64_t deadline(wendl::Micros remaining) const;
    // The engine clock as last reported, if it is usable.
    std::optional<std::int64_t> clockMs() const { return clockMs_; }

    // A native search indication for a current search work of this account. StateError "Finding
    // search reservation unavailable" unless the bridge can search, the work is this account's and
    // current, its token free, fewer than 1000 indications open and fewer than 100 for its peer;
    // "Finding search already owned" when the work holds one already.
    std::shared_ptr<NativeFindingSearch> reserveSearch(FindingPresentation presentation,
                                                       std::function<QCoro::Task<>()> end,
                                                       std::function<QCoro::Task<>()> revoke,
                                                       std::shared_ptr<FindingNativeWork> work);
    // The open search indication under `token`, kept until its close is confirmed.
    std::shared_ptr<NativeFindingSearch> search(const QString &token) const { return searches_.value(token); }

    using Callback = std::function<QCoro::Task<>()>;
    // A native ring for a current ring work of this account. StateError "Finding native reservation
    // unavailable" unless the bridge is available, the work plays a ring, its token is free, fewer
    // than 1000 rings are open and fewer than 100 for its peer.
    std::shared_ptr<NativeFindingRing> reserveRing(FindingPresentation presentation, Callback end, Callback revoke,
                                                   std::shared_ptr<FindingNativeWork> work);
    // The one feedback output. StateError "Finding feedback unavailable" unless `canFeedback` and
    // the work is this account's and current; "Finding feedback already owned" while one is held
    // or the work refuses it.
    std::shared_ptr<NativeFindingFeedback> reserveFeedback(Callback end, std::shared_ptr<FindingNativeWork> work);
    // The one location fix: "Local point capture unavailable", "Local point capture already owned".
    std::shared_ptr<NativeFindingPointCapture> reservePointCapture(Callback end,
                                                                   std::shared_ptr<FindingNativeWork> work);
    // The one lost indication for a current session of this account: "Lost indication unavailable".
    std::shared_ptr<NativeFindingLost> reserveLost(FindingLostPresentation presentation,
                                                   std::shared_ptr<FindingNativeWork> session);
    // The one UWB ranging operation, only while `canUwb`, none is open and the work is this
    // account's, current, admitted under the engine's UWB revision and accepts it. A target (the
    // role exactly when `offer` is given) needs a precise body of 1 to 256 characters, not blank,
    // else ArgumentError "Invalid finding UWB preparation", and its current search indication
    // under the work's parent token carrying the work's "id", "key", "grant" and "revision"; an
    // offer of a later version gets nothing, a malformed one fails with its FormatError.
    std::shared_ptr<NativeFindingUwb> reserveUwb(wendl::TimeSource &clock, std::optional<QByteArray> offer,
                                                 std::optional<QString> preciseBody,
                                                 std::shared_ptr<FindingNativeUwbWork> work);
    // The engine's UWB option revision, if it reported one.
    std::optional<std::int64_t> uwbRevision() const { return uwbRevision_; }
    // The one UWB permission request, only while the engine can ask and `gesture` holds (a failing
    // check counts as no); none otherwise.
    std::shared_ptr<NativeFindingUwbPermission> reserveUwbPermission(const std::function<bool()> &gesture);

    // What the bridge holds until each close is confirmed.
    std::shared_ptr<NativeFindingRing> ring(const QString &token) const { return rings_.value(token); }
    qsizetype ringCount() const { return rings_.size(); }
    const std::shared_ptr<NativeFindingFeedback> &feedback() const { return feedback_; }
    const std::shared_ptr<NativeFindingPointCapture> &pointCapture() const { return pointCapture_; }
    const std::shared_ptr<NativeFindingLost> &lost() const { return lost_; }
    const std::shared_ptr<NativeFindingUwbPermission> &uwbPermission() const { return uwbPermission_; }
    const std::shared_ptr<NativeFindingUwb> &uwb() const { return uwb_; }
    // For a resource whose release the engine confirmed.
    void forgetResource(const NativeFindingResource *resource);
    // For the resources.
    PlatformChannels &channels() const { return channels_; }
    void reportFailure(std::exception_ptr error) const { report(std::move(error)); }
    void forgetSearch(const QString &token, const NativeFindingSearch *search);

    // Whether a reply is a map of "version" 1 whose `key` is true and that echoes `sent`'s keys.
    static bool acknowledges(const QVariant &reply, const QString &key, const QVariantMap &sent);

Q_SIGNALS:
    // Whenever `revocationJournalAvailable` flips.
    void revocationChanges();

private:
    QCoro::Task<bool> claim();
    QCoro::Task<bool> runRefresh();
    QCoro::Task<QVariant> handleCall(QString method, QVariant arguments);
    QCoro::Task<QVariant> processJournal(QVariant reply);
    QCoro::Task<> drain();
    void readJournal(const QVariant &reply);
    bool revocationsReady() const;
    void announceJournal();
    bool readClock(const QVariant &reply);
    void readUwb(const QVariant &reply, bool clockOk);
    void computeCapabilities(const QVariant &reply, bool onRefresh);
    void clearCapabilities();
    void giveChannelBack();
    void withdrawSearches();
    void withdrawUnsupported();
    void deliver(std::shared_ptr<NativeFindingSearch> search, bool revoke);
    void deliver(std::shared_ptr<NativeFindingResource> resource, bool revoke);
    bool owned() const;
    bool open() const { return !closed_ && !retired_; }
    void report(std::exception_ptr error) const;

    QString account_;
    Reporter reporter_;
    Ownership ownership_;
    PlatformChannels &channels_;
    bool supported_ = false;
    wendl::TimeSource &stopwatch_;
    QString hostToken_;

    bool canRequestUwbPermission_ = false;
    bool uwbHardware_ = false;
    bool uwbEnabled_ = false;
    bool uwbUsable_ = false;
    bool canFence_ = false;
    std::optional<std::int64_t> uwbRevision_;
    int uwbConfiguring_ = 0;
    wendl::Future<void> uwbTail_ = wendl::Future<void>::ready();

    // The withdrawal journal.
    WithdrawalCallback withdrawal_;
    QList<FindingNativeRevocation> pending_;
    wendl::SharedTask<void> drainRun_;
    bool journalObserved_ = false;
    bool storeReady_ = false;
    std::exception_ptr journalFailure_;
    bool lastJournalAvailable_ = false;

    std::optional<wendl::Future<bool>> claim_;
    wendl::SharedTask<bool> refreshRun_;
    bool initializeStarted_ = false;
    bool registered_ = false;
    bool handlerBound_ = false;
    bool ready_ = false;
    bool canSearch_ = false;
    bool canFeedback_ = false;
    bool canCapturePoint_ = false;
    bool canLost_ = false;

    QHash<QString, std::shared_ptr<NativeFindingSearch>> searches_;
    QHash<QString, std::shared_ptr<NativeFindingRing>> rings_;
    std::shared_ptr<NativeFindingFeedback> feedback_;
    std::shared_ptr<NativeFindingPointCapture> pointCapture_;
    std::shared_ptr<NativeFindingLost> lost_;
    std::shared_ptr<NativeFindingUwbPermission> uwbPermission_;
    std::shared_ptr<NativeFindingUwb> uwb_;
    std::optional<std::int64_t> clockMs_;
    std::int64_t clockTakenAt_ = 0;
    std::optional<std::int64_t> lastClockMs_;
    bool clockRegressed_ = false;
    bool closed_ = false;
    bool retired_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace wendloper::platform

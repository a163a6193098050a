#pragma once

// The one service through which the logged-in account's monitor recordings are made, finished,
// listed, previewed, kept and removed: the catalogue, the recording files and the inspector under
// one owner, with a storage guard that deletes a contact's recordings before its conversation's
// history goes.

#include "model/message_history_scope.h"
#include "model/monitor_recording.h"
#include "service/core/app_lifecycle.h"
#include "service/monitor/monitor_recording_catalog.h"
#include "service/monitor/monitor_recording_examiner.h"
#include "service/monitor/native_monitor_recording_files.h"
#include "service/messaging/message_history_guards.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace wendloper {

class AppServices;
class MonitorRecordingStore;

namespace platform {
class PlatformChannels;
}

// One recording being made: its reserved record, its prepared output and the native recorder's
// stop. Made by MonitorRecordingStore::prepare and given back through complete, discard or
// keepClosedPartial.
class MonitorRecordingLease {
public:
    using CanCapture = std::function<bool()>;
    using NativeStop = std::function<QCoro::Task<>()>;

    MonitorRecordingLease(const MonitorRecordingLease &) = delete;
    MonitorRecordingLease &operator=(const MonitorRecordingLease &) = delete;

    MonitorRecordingKind kind() const { return kind_; }
    const QString &peer() const { return peer_; }
    // The current record; none until allocated.
    const std::optional<MonitorRecording> &recording() const { return recording_; }
    // Set for good once the lease is discarded or its contact's history is erased.
    bool retired() const { return retired_; }

    // StateError "Recording output not ready".
    std::shared_ptr<MonitorRecordingOutput> output() const;
    // Waits for the preparation, runs the bound native stop and checks that the recorder let go of
    // the file. StateError "Native recording still owned". A second call joins the running one.
    QCoro::Task<> stop();
    // Once, right after the preparation. StateError "Recording native owner unavailable".
    void bindNativeStop(NativeStop stop);

private:
    friend class MonitorRecordingStore;

    MonitorRecordingLease(MonitorRecordingStore &store, MonitorRecordingKind kind, QString peer, CanCapture canCapture);
    QCoro::Task<> runStop();

    QPointer<MonitorRecordingStore> store_;
    MonitorRecordingKind kind_;
    QString peer_;
    CanCapture canCapture_;
    wendl::Completer<void> prepared_;
    std::optional<MonitorRecording> recording_;
    std::shared_ptr<MonitorRecordingOutput> output_;
    NativeStop nativeStop_;
    bool stopRequested_ = false;
    bool retired_ = false;
    bool stopped_ = false;
    std::optional<wendl::Future<void>> stopTask_;
    std::optional<wendl::Future<void>> deleteTask_;
    std::optional<wendl::Future<void>> checkpointTask_;
    std::optional<wendl::Future<MonitorRecording>> completeTask_;
    std::optional<wendl::Future<void>> prepareTask_;
};

// One finished recording opened for preview, after its file was proven to be the one the
// catalogue describes. Given back with close.
class MonitorRecordingRead {
public:
    using Withdraw = std::function<QCoro::Task<>()>;

    MonitorRecordingRead(const MonitorRecordingRead &) = delete;
    MonitorRecordingRead &operator=(const MonitorRecordingRead &) = delete;

    // The record as last read from the catalogue.
    const MonitorRecording &recording() const { return recording_; }
    // Not closed, the store still allows the contact and nobody is removing the recording.
    bool current() const;
    // The closed media file. StateError "Recording read retired".
    QString file() const;
    // Lends the closed file to native playback; the output's refusals pass through. StateError
    // "Recording playback loan unavailable".
    void claimNativeRead();
    // Runs the withdraw callback, waits for the inspection and the opening, frees the store's use.
    // A second call joins the running one.
    QCoro::Task<> close();

private:
    friend class MonitorRecordingStore;

    MonitorRecordingRead(MonitorRecordingStore &store, MonitorRecording recording, Withdraw withdraw);
    QCoro::Task<> runClose();

    QPointer<MonitorRecordingStore> store_;
    MonitorRecording recording_;
    Withdraw withdraw_;
    wendl::Completer<void> opened_;
    bool closed_ = false;
    std::optional<QString> file_;
    std::shared_ptr<MonitorRecordingOutput> output_;
    std::optional<wendl::Future<void>> closeTask_;
};

class MonitorRecordingStore final : public AppLifecycle {
    Q_OBJECT

public:
    using LeasePtr = std::shared_ptr<MonitorRecordingLease>;
    using ReadPtr = std::shared_ptr<MonitorRecordingRead>;
    using Check = std::function<bool()>;
    using Clock = std::function<MonitorRecordingTime()>;

    // Registers the store's storage guard with `guards` and follows their change events.
    MonitorRecordingStore(std::unique_ptr<MonitorRecordingCatalog> catalog,
                          std::unique_ptr<NativeMonitorRecordingFiles> files,
                          std::unique_ptr<MonitorRecordingInspector> inspector, MessageHistoryGuards &guards,
                          Check accountCurrent, Clock clock = {});
    ~MonitorRecordingStore() override;

    const QString &account() const { return catalog_->account(); }

    // Whether recordings can be made now; never fails.
    QCoro::Task<bool> initialize();
    // A prepared lease; call bindNativeStop on it at once. StateError "Recording storage retired"
    // at once; as the failed result "Another recording use remains owned", "Recording inspection
    // unavailable", "Recording preparation retired", "Recording recovery retired" and what the
    // catalogue and the files raise. A failed preparation leaves no row and no directory.
    QCoro::Task<LeasePtr> prepare(MonitorRecordingKind kind, QString peer,
                                  MonitorRecordingLease::CanCapture canCapture);
    // The ready record. StateError "Recording lease unavailable" at once; "Another recording use
    // remains owned", "Recording completion retired", "Recording media kind mismatch", "Recording
    // changed during finalization"; a file that fails after its stop stays as a closed partial.
    QCoro::Task<MonitorRecording> complete(LeasePtr lease);
    // Records the lease's closed file as a closed partial; the lease stays live. StateError
    // "Recording lease unavailable" at once, "Recording checkpoint retired".
    QCoro::Task<> releaseClosedPartial(LeasePtr lease);
    // releaseClosedPartial, then lets the lease go.
    QCoro::Task<> keepClosedPartial(LeasePtr lease);
    // Deletes the lease's recording and its record. StateError "Recording lease unavailable" at once.
    QCoro::Task<> discard(LeasePtr lease);

    // Newest first, only what may be shown. StateError "Recording account retired".
    QCoro::Task<MonitorRecordingPage> recentPage(std::optional<QString> cursor = std::nullopt);
    // An open read of a ready or retained record whose file still matches it.
    QCoro::Task<ReadPtr> openRead(MonitorRecording recording, MonitorRecordingRead::Withdraw withdraw = {});
    QCoro::Task<MonitorRecording> keep(MonitorRecording recording);
    // Removes a recording in any state. StateError "Recording storage retired" at once. Calls for
    // the same id while one runs share it.
    QCoro::Task<> remove(MonitorRecording recording);

    // Stops and checkpoints the recordings still running, then closes the inspector, the files and
    // the catalogue's admission. The same result on every call.
    QCoro::Task<> onClose() override;

private:
    friend class MonitorRecordingLease;
    friend class MonitorRecordingRead;

    bool affected(const MessageHistoryScope &scope, const QString &peer) const;
    bool affectsAccount(const MessageHistoryScope &scope) const;
    bool erasing(const QString &peer) const;
    bool allowed(const QString &peer) const;
    bool historyAllowed(const MonitorRecordingLease &lease) const;
    bool captureAllowed(const MonitorRecordingLease &lease) const;
    bool canCheckpoint(const LeasePtr &lease) const;
    bool live(const LeasePtr &lease) const;
    LeasePtr leaseHolding(const QString &id) const;
    void guard(const QString &peer) const;
    void owns(const LeasePtr &lease) const;
    void guardEntry(const MonitorRecording &recording) const;
    QCoro::Task<> drainInspection(QString id);
    void forgetLease(const LeasePtr &lease);
    void historyChanged();

    QCoro::Task<LeasePtr> runPrepare(LeasePtr lease);
    QCoro::Task<> prepareLease(LeasePtr lease);
    QCoro::Task<> reconcilePartials(LeasePtr lease);
    QCoro::Task<MonitorRecording> runComplete(LeasePtr lease);
    QCoro::Task<> runCheckpoint(LeasePtr lease);
    QCoro::Task<> runKeepClosedPartial(LeasePtr lease);
    QCoro::Task<> retireAndDelete(LeasePtr lease);
    QCoro::Task<> deleteLease(LeasePtr lease);
    QCoro::Task<> runClose();

    QCoro::Task<ReadPtr> runOpenRead(MonitorRecording recording, MonitorRecordingRead::Withdraw withdraw);
    QCoro::Task<> openReadSteps(ReadPtr read);
    QCoro::Task<> runRemove(MonitorRecording recording);
    QCoro::Task<> removeStored(MonitorRecording recording);
    QCoro::Task<> duringErasure(MessageHistoryScope scope, MessageHistoryNext next);

    std::unique_ptr<MonitorRecordingCatalog> catalog_;
    std::unique_ptr<NativeMonitorRecordingFiles> files_;
    std::unique_ptr<MonitorRecordingInspector> inspector_;
    QPointer<MessageHistoryGuards> guards_;
    Check accountCurrent_;
    Clock clock_;
    std::function<void()> unregister_;
    QMetaObject::Connection changes_;
    std::vector<LeasePtr> leases_;
    std::map<std::uint64_t, wendl::Completer<void>> erasures_;
    std::uint64_t lastErasure_ = 0;
    std::map<QString, wendl::Future<void>> removals_;
    std::set<QString> removing_;
    LeasePtr activeLease_;
    ReadPtr activeRead_;
    bool closing_ = false;
    std::optional<wendl::Future<void>> closeTask_;
};

// Builds the logged-in account's store over the registered login controller, database and message
// repository, with the inspector on `channels` (kept until the store is gone), and registers it.
// ArgumentError "Invalid recording account" for an empty account or one longer than 256
// characters; nothing is registered then.
std::shared_ptr<MonitorRecordingStore>
installMonitorRecordingStorage(AppServices &services, std::shared_ptr<platform::PlatformChannels> channels);

} // namespace wendloper

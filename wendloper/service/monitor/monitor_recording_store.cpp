/*
 * Takes a monitor recording from a reserved catalogue row to a ready record, a closed partial or
 * deletion, and settles what is still running when the account's store closes. A lease goes
 * through prepare and bindNativeStop, then ends in complete, keepClosedPartial or discard;
 * finishing, checkpointing and deleting await the lease's stop first, so the file is no longer
 * being written when it is read or removed. These runs are kept as futures on the lease, which
 * lets deletion and close wait for them. activeLease_ and activeRead_ mark the current use, and
 * prepare and complete refuse while another one holds the store. Permissions are tested again
 * after awaits, because an erasure, a discard or a close can begin while a coroutine is suspended.
 */
#include "service/monitor/monitor_recording_store.h"
#include "service/monitor/monitor_recording_store_steps.h"

#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "service/messaging/message_repository.h"
#include "service/storage/database_service.h"

#include "core/errors.h"

#include <algorithm>
#include <chrono>

namespace wendloper {

using namespace recording_steps;

namespace {

// Default clock when the constructor gets none. The cast drops what is finer than a microsecond:
// 1.2345678 s becomes 1.234567 s.
MonitorRecordingTime systemNow()
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

} // namespace

// The lease.

MonitorRecordingLease::MonitorRecordingLease(MonitorRecordingStore &store, MonitorRecordingKind kind, QString peer,
                                             CanCapture canCapture)
    : store_(&store), kind_(kind), peer_(std::move(peer)), canCapture_(std::move(canCapture))
{
}

std::shared_ptr<MonitorRecordingOutput> MonitorRecordingLease::output() const
{
    if (!output_) {
        refuse("Recording output not ready");
    }
    return output_;
}

QCoro::Task<> MonitorRecordingLease::stop()
{
    // Set before the first await, so captureAllowed turns false at once and a preparation still
    // under way fails at its next check. It stays set even if the stop fails; capture does not
    // resume on this lease.
    stopRequested_ = true;
    if (stopped_) {
        co_return;
    }
    co_await once<void>(stopTask_, [this] { return runStop(); });
}

QCoro::Task<> MonitorRecordingLease::runStop()
{
    // runPrepare completes prepared_ on success and on failure, so this wait ends either way.
    // Until then no native stop can have been bound, and nativeStop_ and output_ may still be
    // empty.
    co_await prepared_.future();
    if (nativeStop_) {
        co_await nativeStop_();
    }
    // A native stop that returns while the output is still native-owned counts as a failure.
    // stopped_ then stays false, and the completion, checkpoint or deletion awaiting this stop
    // does not go on to touch the file.
    if (output_ && output_->isNativeOwned()) {
        refuse("Native recording still owned");
    }
    stopped_ = true;
}

void MonitorRecordingLease::bindNativeStop(NativeStop stop)
{
    // Binding works once, after the preparation and before a stop request. A stop bound after
    // runStop has tested nativeStop_ would not be run, so captureAllowed, which is false once stop
    // was called, has to hold here.
    if (!store_ || !store_->captureAllowed(*this) || !prepared_.isCompleted() || nativeStop_ || !stop) {
        refuse("Recording native owner unavailable");
    }
    nativeStop_ = std::move(stop);
}

// The store.

MonitorRecordingStore::MonitorRecordingStore(std::unique_ptr<MonitorRecordingCatalog> catalog,
                                             std::unique_ptr<NativeMonitorRecordingFiles> files,
                                             std::unique_ptr<MonitorRecordingInspector> inspector,
                                             MessageHistoryGuards &guards, Check accountCurrent, Clock clock)
    : catalog_(std::move(catalog))
    , files_(std::move(files))
    , inspector_(std::move(inspector))
    , guards_(&guards)
    , accountCurrent_(std::move(accountCurrent))
    , clock_(clock ? std::move(clock) : Clock(systemNow))
{
    // The guard captures this, so unregister_ must run before the store is gone; runClose does it,
    // or else the destructor.
    unregister_ = guards.add(std::make_shared<const MessageHistoryGuard>(
                                 [this](MessageHistoryScope scope, MessageHistoryNext next) {
                                     return duringErasure(std::move(scope), std::move(next));
                                 }),
                             true);
    changes_ = connect(&guards, &MessageHistoryGuards::changes, this, [this] { historyChanged(); });
}

MonitorRecordingStore::~MonitorRecordingStore()
{
    disconnect(changes_);
    // unregister_ is empty after runClose, which prevents a second call. guards_ is a QPointer and
    // reads null if the guards were destroyed first.
    if (unregister_ && guards_) {
        unregister_();
    }
}

bool MonitorRecordingStore::affected(const MessageHistoryScope &scope, const QString &peer) const
{
    // Erasing a single message leaves recordings alone; they go with the whole private
    // conversation.
    return !scope.messageId && scope.affectsPrivate(account(), peer);
}

// Like affected but for the account as a whole, with no peer named; runClose uses it. The order
// matters: a single message is ruled out before everything is accepted, and group or public scopes
// before the two ids are compared. For account B, a private scope with firstId A and secondId B
// matches.
bool MonitorRecordingStore::affectsAccount(const MessageHistoryScope &scope) const
{
    if (scope.messageId) {
        return false;
    }
    if (scope.everything) {
        return true;
    }
    if (scope.groups || scope.publicArea) {
        return false;
    }
    return scope.firstId == account() || scope.secondId == account();
}

bool MonitorRecordingStore::erasing(const QString &peer) const
{
    return guards_ && guards_->erasingWhere([&](const MessageHistoryScope &scope) { return affected(scope, peer); });
}

bool MonitorRecordingStore::allowed(const QString &peer) const
{
    // closing_ is set as soon as onClose is called, well before closed() can be relied on, so new
    // work is refused during the whole shutdown.
    return !closing_ && !closed() && accountCurrent_() && !erasing(peer);
}

bool MonitorRecordingStore::historyAllowed(const MonitorRecordingLease &lease) const
{
    // Leaves out stopRequested_ and canCapture_ on purpose of use: runComplete tests this after
    // the stop, when captureAllowed is already false.
    return !lease.retired_ && allowed(lease.peer_);
}

bool MonitorRecordingStore::captureAllowed(const MonitorRecordingLease &lease) const
{
    return !lease.stopRequested_ && historyAllowed(lease) && lease.canCapture_ && lease.canCapture_();
}

bool MonitorRecordingStore::live(const LeasePtr &lease) const
{
    return lease && std::find(leases_.begin(), leases_.end(), lease) != leases_.end();
}

bool MonitorRecordingStore::canCheckpoint(const LeasePtr &lease) const
{
    // Does not look at closing_ or accountCurrent_, unlike allowed, so runClose can still
    // checkpoint a running recording. A null lease gives false, which lets callers pass the result
    // of weak.lock() directly.
    return !closed() && live(lease) && lease->recording_ && !lease->retired_
        && !(lease->deleteTask_ && !lease->deleteTask_->isReady()) && !erasing(lease->peer_)
        && !removing_.contains(lease->recording_->id());
}

MonitorRecordingStore::LeasePtr MonitorRecordingStore::leaseHolding(const QString &id) const
{
    for (const LeasePtr &lease : leases_) {
        if (lease->recording_ && lease->recording_->id() == id) {
            return lease;
        }
    }
    return nullptr;
}

void MonitorRecordingStore::guard(const QString &peer) const
{
    if (!allowed(peer)) {
        refuse("Recording storage retired");
    }
}

void MonitorRecordingStore::owns(const LeasePtr &lease) const
{
    // forgetLease takes a lease out of leases_, so a lease that was completed, kept or deleted is
    // refused here on later use.
    if (!lease || lease->store_ != this || !live(lease)) {
        refuse("Recording lease unavailable");
    }
}

void MonitorRecordingStore::guardEntry(const MonitorRecording &recording) const
{
    guard(recording.peer());
    if (removing_.contains(recording.id())) {
        refuse("Recording removal remains owned");
    }
}

QCoro::Task<> MonitorRecordingStore::drainInspection(QString id)
{
    co_await inspector_->drain(std::move(id));
}

// Pass a separate copy, not an element of leases_ or activeLease_ itself: std::remove moves
// elements while it compares them with the referenced pointer.
void MonitorRecordingStore::forgetLease(const LeasePtr &lease)
{
    leases_.erase(std::remove(leases_.begin(), leases_.end(), lease), leases_.end());
    if (activeLease_ == lease) {
        activeLease_.reset();
    }
}

void MonitorRecordingStore::historyChanged()
{
    for (const LeasePtr &lease : leases_) {
        if (erasing(lease->peer_)) {
            // Stays set after the erasure has ended, so a lease caught by one does not become
            // usable again when erasing turns false.
            lease->retired_ = true;
        }
    }
    if (activeRead_ && erasing(activeRead_->recording_.peer())) {
        activeRead_->closed_ = true;
    }
}

QCoro::Task<bool> MonitorRecordingStore::initialize()
{
    if (closing_ || closed() || !accountCurrent_()) {
        co_return false;
    }
    try {
        const bool ready = co_await inspector_->initialize();
        // Tested again because a close or an account change may have happened while the inspector
        // was starting.
        co_return ready && !closing_ && !closed() && accountCurrent_();
    } catch (...) {
        co_return false;
    }
}

// Preparation and recovery.

QCoro::Task<MonitorRecordingStore::LeasePtr>
MonitorRecordingStore::prepare(MonitorRecordingKind kind, QString peer, MonitorRecordingLease::CanCapture canCapture)
{
    // prepare is a plain function, so this refusal is thrown at the call, while the one below
    // arrives as a failed task.
    guard(peer);
    if (activeLease_ || activeRead_ || !canCapture || !canCapture()) {
        return failed<LeasePtr>("Another recording use remains owned");
    }
    LeasePtr lease(new MonitorRecordingLease(*this, kind, std::move(peer), std::move(canCapture)));
    // Taken before runPrepare starts, so a second prepare call made during the first await finds
    // the store in use.
    activeLease_ = lease;
    leases_.push_back(lease);
    const wendl::Future<LeasePtr> preparing = wendl::share(runPrepare(lease));
    // Only its end is kept: the result holds the lease itself.
    wendl::Completer<void> ended;
    lease->prepareTask_ = ended.future();
    // The callback does not look at the result, so prepareTask_ does not carry the preparation's
    // failure; the caller gets that from the returned task. The end includes the cleanup after a
    // failure.
    preparing.whenSettled([ended](const wendl::Future<LeasePtr> &) mutable { ended.complete(); });
    return wendl::toTask(preparing);
}

QCoro::Task<MonitorRecordingStore::LeasePtr> MonitorRecordingStore::runPrepare(LeasePtr lease)
{
    std::exception_ptr failure;
    try {
        co_await prepareLease(lease);
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the error is kept and the deletion
        // runs after the block.
        failure = std::current_exception();
    }
    // Must come before retireAndDelete: deleteLease awaits stop, and stop awaits prepared_. In the
    // other order a failed preparation would wait for itself forever.
    lease->prepared_.complete();
    if (failure) {
        co_await retireAndDelete(lease);
        std::rethrow_exception(failure);
    }
    co_return lease;
}

QCoro::Task<> MonitorRecordingStore::prepareLease(LeasePtr lease)
{
    if (!co_await inspector_->initialize()) {
        refuse("Recording inspection unavailable");
    }
    if (!captureAllowed(*lease)) {
        refuse("Recording preparation retired");
    }
    // Runs before allocate, so the walk over the catalogue does not meet this lease's own new row.
    co_await reconcilePartials(lease);
    if (!captureAllowed(*lease)) {
        refuse("Recording preparation retired");
    }
    // A raw pointer is enough here, because this coroutine holds the lease until the awaited
    // allocation is done.
    MonitorRecordingLease *held = lease.get();
    lease->recording_ = co_await catalog_->allocate(lease->peer_, lease->kind_, clock_(),
                                                    [this, held] { return captureAllowed(*held); });
    // The lease owns the output. If the output keeps this callback, a strong pointer in it would
    // make the two hold each other alive.
    const std::weak_ptr<MonitorRecordingLease> weak = lease;
    lease->output_ = co_await files_->prepare(*lease->recording_, [this, weak] {
        const LeasePtr owner = weak.lock();
        // Answers yes during preparation, no from the moment prepared_ completes until
        // bindNativeStop, yes again once a stop is bound, and no after stop is called. The gap
        // keeps the output from being granted while there is no way to stop its recorder.
        return owner && captureAllowed(*owner) && (!owner->prepared_.isCompleted() || owner->nativeStop_);
    });
    if (!captureAllowed(*lease)) {
        refuse("Recording preparation retired");
    }
}

QCoro::Task<> MonitorRecordingStore::reconcilePartials(LeasePtr lease)
{
    std::optional<QString> cursor;
    do {
        const MonitorRecordingPage page = co_await catalog_->page(cursor);
        for (const MonitorRecording &record : page.recordings) {
            // Looks for pending records with no closedBytes; one that has them was already
            // checkpointed and is passed over.
            if (record.state() != MonitorRecordingState::pending || record.closedBytes()) {
                continue;
            }
            // Outside the try on purpose of effect: losing permission to capture ends the whole
            // recovery and fails the preparation, while an error from a single record is swallowed
            // below.
            if (!captureAllowed(*lease)) {
                refuse("Recording recovery retired");
            }
            const QString id = record.id();
            const QString peer = record.peer();
            if (erasing(peer) || removing_.contains(id)) {
                continue;
            }
            try {
                // A record still held by a lease goes through that lease's own checkpoint, which
                // also updates its recording_ and shares checkpointTask_. The else branch reopens
                // the file from the record alone.
                if (const LeasePtr holder = leaseHolding(id)) {
                    co_await releaseClosedPartial(holder);
                } else {
                    const std::shared_ptr<MonitorRecordingOutput> output = co_await files_->restore(record);
                    co_await drainInspection(id);
                    const std::int64_t length = co_await output->sealClosedLength();
                    MonitorRecordingLease *held = lease.get();
                    co_await catalog_->checkpointClosedPartial(id, length, record, [this, held, peer, id] {
                        // Repeats the tests made above, because the restore, the drain and the
                        // sealing each gave an erasure or a removal time to start.
                        return captureAllowed(*held) && !erasing(peer) && !removing_.contains(id);
                    });
                }
            } catch (...) {
                // This record stays for a later recovery.
            }
        }
        cursor = page.cursor;
    } while (cursor);
}

// Completion and checkpoints.

QCoro::Task<MonitorRecording> MonitorRecordingStore::complete(LeasePtr lease)
{
    owns(lease);
    // A running completion is joined before the test for other uses. One that has already ended
    // does not return here.
    if (lease->completeTask_ && !lease->completeTask_->isReady()) {
        return wendl::toTask(*lease->completeTask_);
    }
    if (activeRead_ || (activeLease_ && activeLease_ != lease)) {
        return failed<MonitorRecording>("Another recording use remains owned");
    }
    // A checkpoint gives up activeLease_ but leaves the lease live, so a later completion has to
    // take the use again.
    activeLease_ = lease;
    return wendl::toTask(once<MonitorRecording>(lease->completeTask_, [this, lease] { return runComplete(lease); }));
}

QCoro::Task<MonitorRecording> MonitorRecordingStore::runComplete(LeasePtr lease)
{
    // Outside the try, so a failed stop goes straight to the caller without the checkpoint attempt
    // below; the recorder may still own the file then.
    co_await lease->stop();
    std::exception_ptr failure;
    try {
        if (!historyAllowed(*lease)) {
            refuse("Recording completion retired");
        }
        if (!lease->output_ || !lease->recording_) {
            refuse("Recording output not ready");
        }
        const MonitorRecording record = *lease->recording_;
        const std::shared_ptr<MonitorRecordingOutput> output = lease->output_;
        const MonitorRecordingMedia media = co_await inspector_->inspect(output);
        if (media.fileId() != record.id() || media.kind() != record.kind()) {
            refuse("Recording media kind mismatch");
        }
        const QString digest = co_await output->digest();
        const std::int64_t length = co_await output->length();
        // The inspected size must equal the length read after the digest. If the inspector saw
        // 4096 bytes and the output now reports 4100, the file is not what was inspected and the
        // completion fails.
        if (!historyAllowed(*lease) || media.bytes() != length) {
            refuse("Recording changed during finalization");
        }
        MonitorRecordingLease *held = lease.get();
        const MonitorRecording ready =
            co_await catalog_->completeClosedFile(record.id(), media.bytes(), wholeMillis(media.durationUs()), digest,
                                                  record, [this, held] { return historyAllowed(*held); });
        lease->recording_ = ready;
        forgetLease(lease);
        update();
        co_return ready;
    } catch (...) {
        failure = std::current_exception();
    }
    // After a failed completion the closed file is kept as a partial if the lease still allows it;
    // a discard or an erasure makes this false. An error from the checkpoint is dropped so that
    // the caller sees the first failure.
    if (canCheckpoint(lease)) {
        try {
            co_await releaseClosedPartial(lease);
        } catch (...) {
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<> MonitorRecordingStore::releaseClosedPartial(LeasePtr lease)
{
    owns(lease);
    return wendl::toTask(once<void>(lease->checkpointTask_, [this, lease] { return runCheckpoint(lease); }));
}

QCoro::Task<> MonitorRecordingStore::runCheckpoint(LeasePtr lease)
{
    co_await lease->stop();
    if (!canCheckpoint(lease)) {
        refuse("Recording checkpoint retired");
    }
    if (!lease->output_) {
        refuse("Recording output not ready");
    }
    const MonitorRecording record = *lease->recording_;
    // Inspections of this file are drained before it is sealed, in the same order as in
    // reconcilePartials.
    co_await drainInspection(record.id());
    const std::int64_t length = co_await lease->output_->sealClosedLength();
    // A deletion, removal or erasure may have begun during the drain or the sealing; the callback
    // below repeats the test once more for the catalogue.
    if (!canCheckpoint(lease)) {
        refuse("Recording checkpoint retired");
    }
    lease->recording_ = co_await catalog_->checkpointClosedPartial(
        record.id(), length, record, [this, weak = std::weak_ptr<MonitorRecordingLease>(lease)] {
            return canCheckpoint(weak.lock());
        });
    // Frees the store for another recording while the lease stays in leases_, so it can still be
    // completed, kept or discarded.
    if (activeLease_ == lease) {
        activeLease_.reset();
    }
    update();
}

QCoro::Task<> MonitorRecordingStore::keepClosedPartial(LeasePtr lease)
{
    // Checked outside the coroutine so that the refusal is thrown at the call; inside
    // runKeepClosedPartial it would surface through the task.
    owns(lease);
    return runKeepClosedPartial(std::move(lease));
}

QCoro::Task<> MonitorRecordingStore::runKeepClosedPartial(LeasePtr lease)
{
    co_await releaseClosedPartial(lease);
    // If a deletion started during the checkpoint, the lease is left for deleteLease to forget.
    if (!canCheckpoint(lease)) {
        refuse("Recording checkpoint retired");
    }
    forgetLease(lease);
    update();
}

// Deletion of a lease.

QCoro::Task<> MonitorRecordingStore::discard(LeasePtr lease)
{
    owns(lease);
    lease->retired_ = true;
    return retireAndDelete(std::move(lease));
}

QCoro::Task<> MonitorRecordingStore::retireAndDelete(LeasePtr lease)
{
    // With retired_ set, historyAllowed, captureAllowed and canCheckpoint turn false, so a
    // completion or checkpoint in progress refuses at its next test and deleteLease does not wait
    // for it to run its full course.
    lease->retired_ = true;
    return wendl::toTask(once<void>(lease->deleteTask_, [this, lease] { return deleteLease(lease); }));
}

QCoro::Task<> MonitorRecordingStore::deleteLease(LeasePtr lease)
{
    lease->retired_ = true;
    co_await lease->stop();
    if (lease->recording_) {
        co_await drainInspection(lease->recording_->id());
    }
    // Both runs may replace recording_, so they must settle before the record is copied for
    // deletion.
    co_await settledRun(lease->completeTask_);
    co_await settledRun(lease->checkpointTask_);
    if (lease->recording_) {
        const MonitorRecording record = *lease->recording_;
        co_await catalog_->beginDelete(record.id(), record);
        // There is no output if preparation failed between allocate and the end of
        // files_->prepare; the files are then discarded by the record alone. A lease that failed
        // before allocate has no record and is just forgotten.
        if (!lease->output_) {
            co_await files_->discardPrepared(record);
        } else {
            co_await lease->output_->remove();
        }
        // Reached after the file removal has succeeded. If a step throws, forgetLease is not
        // reached either and the lease stays listed.
        co_await catalog_->forgetDeleted(record.id(), record);
    }
    forgetLease(lease);
    update();
}

// Close.

QCoro::Task<> MonitorRecordingStore::onClose()
{
    closing_ = true;
    co_await once<void>(closeTask_, [this] { return runClose(); });
}

QCoro::Task<> MonitorRecordingStore::runClose()
{
    const auto accountErasing = [this] {
        return guards_
            && guards_->erasingWhere([this](const MessageHistoryScope &scope) { return affectsAccount(scope); });
    };
    // Erasures that touch this account finish before anything is shut down. The change signal does
    // not say which scope ended, so the condition is tested again after each wake.
    while (accountErasing()) {
        if (guards_->isClosed()) {
            refuse("Recording history drain unavailable");
        }
        wendl::Completer<void> changed;
        // Both connections copy this callback and share the completer's state, so whichever signal
        // comes second must find it completed and do nothing.
        const auto wake = [changed]() mutable {
            if (!changed.isCompleted()) {
                changed.complete();
            }
        };
        const QMetaObject::Connection seen = connect(guards_.data(), &MessageHistoryGuards::changes, this, wake);
        // Without this a wait would not end if the guards were destroyed; guards_ then reads null
        // and the loop stops.
        const QMetaObject::Connection gone = connect(guards_.data(), &QObject::destroyed, this, wake);
        co_await changed.future();
        disconnect(seen);
        disconnect(gone);
        if (!guards_ && accountErasing()) {
            refuse("Recording history drain unavailable");
        }
    }
    // Collects futures by value, because both maps may change while this is suspended, and repeats
    // until a pass finds nothing to wait for.
    for (;;) {
        std::vector<wendl::Future<void>> waits;
        for (const auto &[number, erasure] : erasures_) {
            waits.push_back(erasure.future());
        }
        for (const auto &[id, removal] : removals_) {
            // A settled removal still in the map must not count, or the loop would not end.
            if (!removal.isReady()) {
                waits.push_back(removal);
            }
        }
        if (waits.empty()) {
            break;
        }
        for (const wendl::Future<void> &wait : waits) {
            co_await wait.settled();
        }
    }

    // A recording still running stays as a closed partial.
    const std::vector<LeasePtr> running = leases_;
    // Walks a copy, since runs awaited here call forgetLease and erase from leases_. Errors are
    // swallowed for each lease so that one failure does not leave the others unsettled.
    for (const LeasePtr &lease : running) {
        co_await settledRun(lease->prepareTask_);
        try {
            co_await lease->stop();
        } catch (...) {
        }
        if (lease->recording_) {
            try {
                co_await drainInspection(lease->recording_->id());
            } catch (...) {
            }
        }
        co_await settledRun(lease->deleteTask_);
        co_await settledRun(lease->completeTask_);
        co_await settledRun(lease->checkpointTask_);
        // canCheckpoint comes first because it also proves that recording_ is set before its state
        // is read. A record that is no longer pending needs no checkpoint.
        if (canCheckpoint(lease) && lease->output_ && lease->recording_->state() == MonitorRecordingState::pending) {
            try {
                co_await releaseClosedPartial(lease);
            } catch (...) {
            }
        }
    }

    // Holds the first error while the remaining parts are still closed; it is rethrown at the very
    // end.
    std::exception_ptr failure;
    if (activeRead_) {
        const ReadPtr read = activeRead_;
        try {
            co_await read->close();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    try {
        co_await inspector_->close();
    } catch (...) {
        failure = failure ? failure : std::current_exception();
    }
    try {
        co_await files_->close();
    } catch (...) {
        failure = failure ? failure : std::current_exception();
    }
    // Comes after the leases are settled, since their checkpoints and deletions still write to the
    // catalogue.
    catalog_->closeAdmission();
    disconnect(changes_);
    if (unregister_ && guards_) {
        unregister_();
    }
    unregister_ = {};
    co_await AppLifecycle::onClose();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Installation.

std::shared_ptr<MonitorRecordingStore>
installMonitorRecordingStorage(AppServices &services, std::shared_ptr<platform::PlatformChannels> channels)
{
    const std::shared_ptr<LoginController> login = services.readShared<LoginController>();
    DatabaseService &database = services.read<DatabaseService>();
    const QString account = login->deviceId();
    // toUcs4 counts code points, not UTF-16 units: 256 characters outside the basic plane take 512
    // units in the QString and still pass.
    if (account.isEmpty() || account.toUcs4().size() > 256) {
        wendl::raise<wendl::ArgumentError>("Invalid recording account");
    }
    // The check holds the controller weakly, so it does not prolong its life. It turns false once
    // the controller is gone or closed, or its deviceId differs from the one taken here.
    const std::weak_ptr<LoginController> weak = login;
    const MonitorRecordingStore::Check current = [weak, account] {
        const std::shared_ptr<LoginController> controller = weak.lock();
        return controller && !controller->closed() && controller->deviceId() == account;
    };
    auto catalog = std::make_unique<MonitorRecordingCatalog>(account, current, database);
    std::unique_ptr<NativeMonitorRecordingFiles> files = createMonitorRecordingFiles(account, current);
    std::unique_ptr<MonitorRecordingInspector> inspector = createMonitorRecordingInspector(*channels, current);
    MessageHistoryGuards &guards = services.read<MessageRepository>().historyGuards();
    // The inspector calls the channels until the store is gone.
    std::shared_ptr<MonitorRecordingStore> store(
        new MonitorRecordingStore(std::move(catalog), std::move(files), std::move(inspector), guards, current),
        [channels](MonitorRecordingStore *owned) { delete owned; });
    services.add(store);
    return store;
}

} // namespace wendloper

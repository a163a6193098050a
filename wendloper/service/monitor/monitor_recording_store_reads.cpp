#include "service/monitor/monitor_recording_store.h"
#include "service/monitor/monitor_recording_store_steps.h"

// The store's operations on recordings that exist: the reads, the listing, keeping, removal and
// the storage guard of history erasures.

namespace wendloper {

using namespace recording_steps;

// The read.

MonitorRecordingRead::MonitorRecordingRead(MonitorRecordingStore &store, MonitorRecording recording, Withdraw withdraw)
    : store_(&store), recording_(std::move(recording)), withdraw_(std::move(withdraw))
{
}

bool MonitorRecordingRead::current() const
{
    return !closed_ && store_ && store_->allowed(recording_.peer()) && !store_->removing_.contains(recording_.id());
}

QString MonitorRecordingRead::file() const
{
    if (!current() || !file_) {
        refuse("Recording read retired");
    }
    return *file_;
}

void MonitorRecordingRead::claimNativeRead()
{
    if (!current() || !file_ || !output_) {
        refuse("Recording playback loan unavailable");
    }
    output_->claimNativeRead();
}

QCoro::Task<> MonitorRecordingRead::close()
{
    closed_ = true;
    co_await once<void>(closeTask_, [this] { return runClose(); });
}

QCoro::Task<> MonitorRecordingRead::runClose()
{
    std::exception_ptr failure;
    try {
        if (withdraw_) {
            co_await withdraw_();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (store_) {
            co_await store_->drainInspection(recording_.id());
        }
    } catch (...) {
        if (!failure) {
            failure = std::current_exception();
        }
    }
    co_await opened_.future();
    if (store_ && store_->activeRead_.get() == this) {
        store_->activeRead_.reset();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Existing recordings.

QCoro::Task<MonitorRecordingPage> MonitorRecordingStore::recentPage(std::optional<QString> cursor)
{
    if (closing_ || closed() || !accountCurrent_()) {
        refuse("Recording account retired");
    }
    const MonitorRecordingPage page = co_await catalog_->recentPage(std::move(cursor));
    if (closing_ || closed() || !accountCurrent_()) {
        refuse("Recording account retired");
    }
    MonitorRecordingPage shown;
    shown.unreadable = page.unreadable;
    shown.cursor = page.cursor;
    for (const MonitorRecording &record : page.recordings) {
        if (allowed(record.peer()) && !removing_.contains(record.id())) {
            shown.recordings.push_back(record);
        }
    }
    co_return shown;
}

QCoro::Task<MonitorRecordingStore::ReadPtr> MonitorRecordingStore::openRead(MonitorRecording recording,
                                                                            MonitorRecordingRead::Withdraw withdraw)
{
    return runOpenRead(std::move(recording), std::move(withdraw));
}

QCoro::Task<MonitorRecordingStore::ReadPtr> MonitorRecordingStore::runOpenRead(MonitorRecording recording,
                                                                               MonitorRecordingRead::Withdraw withdraw)
{
    guardEntry(recording);
    if (activeRead_ && activeRead_->closed_ && activeRead_->recording_.id() == recording.id()) {
        const ReadPtr closing = activeRead_;
        binding(closing->recording_, recording);
        try {
            co_await closing->close();
        } catch (...) {
        }
        guardEntry(recording);
    }
    if (activeLease_ || activeRead_) {
        refuse("Another recording use remains owned");
    }
    ReadPtr read(new MonitorRecordingRead(*this, std::move(recording), std::move(withdraw)));
    activeRead_ = read;
    std::exception_ptr failure;
    try {
        co_await openReadSteps(read);
    } catch (...) {
        failure = std::current_exception();
    }
    read->opened_.complete();
    if (failure) {
        try {
            co_await read->close();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    co_return read;
}

QCoro::Task<> MonitorRecordingStore::openReadSteps(ReadPtr read)
{
    const std::optional<MonitorRecording> stored = co_await catalog_->find(read->recording_.id());
    if (!stored) {
        refuse("Recording unavailable");
    }
    binding(*stored, read->recording_);
    read->recording_ = *stored;
    if (!read->current()
        || (stored->state() != MonitorRecordingState::ready && stored->state() != MonitorRecordingState::retained)) {
        refuse("Recording cannot be previewed");
    }
    const std::shared_ptr<MonitorRecordingOutput> output = co_await files_->restore(*stored);
    if (!read->current()) {
        refuse("Recording preview retired");
    }
    const bool ready = co_await inspector_->initialize();
    if (!ready || !read->current()) {
        refuse("Recording inspection unavailable");
    }
    const MonitorRecordingMedia media = co_await inspector_->inspect(output);
    if (!read->current() || media.fileId() != stored->id() || media.kind() != stored->kind()
        || media.bytes() != stored->bytes() || wholeMillis(media.durationUs()) != stored->durationMs()) {
        refuse("Recording integrity unavailable");
    }
    const QString digest = co_await output->digest();
    if (digest != stored->sha256()) {
        refuse("Recording integrity unavailable");
    }
    if (!read->current()) {
        refuse("Recording preview retired");
    }
    read->file_ = output->closedFile();
    read->output_ = output;
}

QCoro::Task<MonitorRecording> MonitorRecordingStore::keep(MonitorRecording recording)
{
    guardEntry(recording);
    const std::optional<MonitorRecording> stored = co_await catalog_->find(recording.id());
    if (!stored) {
        refuse("Recording unavailable");
    }
    binding(*stored, recording);
    const QString peer = stored->peer();
    const QString id = stored->id();
    const MonitorRecording kept = co_await catalog_->retain(
        id, *stored, [this, peer, id] { return allowed(peer) && !removing_.contains(id); });
    update();
    co_return kept;
}

QCoro::Task<> MonitorRecordingStore::remove(MonitorRecording recording)
{
    guard(recording.peer());
    const QString id = recording.id();
    if (auto running = removals_.find(id); running != removals_.end() && !running->second.isReady()) {
        return wendl::toTask(running->second);
    }
    removing_.insert(id);
    wendl::Future<void> removal = wendl::share(runRemove(std::move(recording)));
    if (!removal.isReady()) {
        removals_.insert_or_assign(id, removal);
    }
    return wendl::toTask(removal);
}

QCoro::Task<> MonitorRecordingStore::runRemove(MonitorRecording recording)
{
    const QString id = recording.id();
    // The entry goes once this run ends, however it ends.
    struct Done {
        MonitorRecordingStore *store;
        QString id;
        ~Done()
        {
            if (auto entry = store->removals_.find(id); entry != store->removals_.end()) {
                store->removals_.erase(entry);
            }
        }
    };
    const Done done{this, id};
    std::optional<MonitorRecording> stored;
    try {
        stored = co_await catalog_->find(id, true);
        if (stored) {
            binding(*stored, recording);
        }
    } catch (...) {
        removing_.erase(id);
        throw;
    }
    if (!stored) {
        removing_.erase(id);
        co_return;
    }
    if (const LeasePtr lease = leaseHolding(id)) {
        co_await discard(lease);
    } else {
        if (activeRead_ && activeRead_->recording_.id() == id) {
            const ReadPtr read = activeRead_;
            co_await read->close();
        }
        co_await removeStored(*stored);
    }
    removing_.erase(id);
    update();
}

QCoro::Task<> MonitorRecordingStore::removeStored(MonitorRecording recording)
{
    co_await drainInspection(recording.id());
    const std::optional<MonitorRecording> stored = co_await catalog_->find(recording.id(), true);
    if (!stored) {
        co_return;
    }
    binding(*stored, recording);
    const MonitorRecording deleting = co_await catalog_->beginDelete(stored->id(), *stored);
    const std::shared_ptr<MonitorRecordingOutput> output = co_await files_->restore(deleting);
    co_await output->remove();
    co_await catalog_->forgetDeleted(stored->id(), *stored);
}

// Erasure of history.

QCoro::Task<> MonitorRecordingStore::duringErasure(MessageHistoryScope scope, MessageHistoryNext next)
{
    wendl::Completer<void> signal;
    const std::uint64_t erasure = ++lastErasure_;
    erasures_.emplace(erasure, signal);
    std::exception_ptr failure;
    try {
        const std::vector<LeasePtr> leases = leases_;
        for (const LeasePtr &lease : leases) {
            if (affected(scope, lease->peer_)) {
                lease->retired_ = true;
                co_await retireAndDelete(lease);
            }
        }
        if (activeRead_ && affected(scope, activeRead_->recording_.peer())) {
            const ReadPtr read = activeRead_;
            co_await read->close();
        }
        if (affectsAccount(scope)) {
            std::optional<QString> cursor;
            do {
                const MonitorRecordingPage page = co_await catalog_->page(cursor, true);
                if (page.unreadable > 0) {
                    refuse("Unreadable recordings retained");
                }
                for (const MonitorRecording &record : page.recordings) {
                    if (affected(scope, record.peer())) {
                        co_await removeStored(record);
                    }
                }
                cursor = page.cursor;
            } while (cursor);
        }
        co_await next();
    } catch (...) {
        failure = std::current_exception();
    }
    erasures_.erase(erasure);
    signal.complete();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace wendloper

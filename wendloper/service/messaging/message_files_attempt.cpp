// The file attempt: its guards and preconditions, the content check, the disk-size and lane
// stages, the deferrals, the retry schedule and its one timer.
#include "service/messaging/message_files.h"

#include "media/image_pixels.h"
#include "media/media_exceptions.h"
#include "media/video_metadata.h"
#include "service/attachments/attachment_store.h"
#include "service/storage/database_service.h"
#include "service/transfers/file_transfer_errors.h"
#include "service/messaging/message_outbox.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/messaging_peers.h"
#include "service/messaging/messaging_transport.h"
#include "service/core/service_log.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/random.h"

#include <QTimer>

namespace wendloper {

// ---- the attempt ---------------------------------------------------------------------------

QCoro::Task<> MessageFiles::resumeFileTransfers(std::optional<QString> peerId)
{
    // Tries the waiting files one after another, awaiting each attempt before the next starts.
    // With no peerId the query is not narrowed to one peer, which is how the retry timer's pass
    // uses it.
    const QString ownId = state_.ownId();
    const std::vector<Message> pending = co_await state_.deps.database.pendingPrivateFiles(ownId, peerId);
    for (const Message &message : pending) {
        // Checked on each turn because the service may close while an earlier file's attempt is
        // suspended.
        if (state_.closed) {
            co_return;
        }
        if (admittingFiles_.contains(message.uniqueId)) {
            continue;
        }
        try {
            // Without bytes or a digest the attempt takes the content from the stored path, and a
            // disk-size file is inspected in full again. Both flags are false, so a background
            // pass opens no prompt window and resets no retry count.
            const std::optional<QByteArray> noBytes;
            const std::optional<QString> noDigest;
            co_await attemptPortableFile(message, noBytes, noDigest, false, false);
        } catch (const FileHistoryErasedException &) {
            // Erased history ends the whole pass, while any other failure is logged and costs just
            // this file its turn.
            co_return;
        } catch (...) {
            qCInfo(lcService).noquote() << "File attempt ended:" << wendl::describeException(std::current_exception());
        }
    }
}

// Runs the attempt inside the file gate, which supplies the operation that the later steps check
// for cancellation. The arguments are captured by value, so they do not depend on the caller's
// variables while the attempt is suspended.
QCoro::Task<Message> MessageFiles::attemptPortableFile(Message message, std::optional<QByteArray> initialBytes,
                                                       std::optional<QString> initialDigest, bool mayPrompt,
                                                       bool userInitiated)
{
    std::function<QCoro::Task<Message>(FileHistoryOperationPtr)> attempt =
        [this, message, initialBytes, initialDigest, mayPrompt, userInitiated](FileHistoryOperationPtr operation) {
            return runPortableFileAttempt(message, operation, initialBytes, initialDigest, mayPrompt, userInitiated);
        };
    Message result = co_await state_.fileGate.run<Message>(attempt);
    co_return result;
}

// ---- prompts and the retry timer -----------------------------------------------------------

void MessageFiles::rememberFilePrompt(const QString &uniqueId, wendl::Timestamp time)
{
    const wendl::Timestamp until = time.plusMicros(kPromptWindow.count());
    // 18 bytes fill base64 groups exactly, giving a 24-character token with no padding.
    const QString token = wendl::base64UrlEncode(wendl::crypto::randomBytes(18));
    // The two maps expire together but can be emptied apart: openFileLane erases the
    // filePromptUntil_ entry once preparation starts, while the token stays usable for the same
    // window.
    filePrompts_.insert_or_assign(uniqueId, FilePrompt{token, until});
    filePromptUntil_.insert_or_assign(uniqueId, until);
}

// Keeps one timer for all files, set to the earliest time asked for. If it is armed for second 10,
// a request for second 15 is dropped and one for second 5 replaces it. The dropped time is not
// lost for a fast-lane file: the pass at second 10 finds it not yet due and arms the timer again.
void MessageFiles::armFileRetry(wendl::Timestamp requested, wendl::Timestamp current)
{
    if (state_.closed) {
        return;
    }
    if (fileRetryAt_ && *fileRetryAt_ > current && requested >= *fileRetryAt_) {
        return;
    }
    fileRetryAt_ = requested;
    if (fileRetryTimer_) {
        fileRetryTimer_->cancel();
    }
    // A time already past gives a delay of zero rather than a negative one.
    const wendl::Micros delay(std::max<std::int64_t>(0, requested.micros() - current.micros()));
    fileRetryTimer_ = state_.deps.time.singleShot(delay, [this]() {
        // Cleared before the pass starts, so that the attempts it runs can arm the timer afresh.
        fileRetryAt_.reset();
        if (state_.closed) {
            return;
        }
        resumeAllInBackground();
    });
}

void MessageFiles::resumeAllInBackground()
{
    // The lambda captures nothing and takes the object as a parameter, because a coroutine's
    // parameters are copied into its frame while captures would die with the temporary lambda at
    // the first suspension.
    state_.background.track([](MessageFiles *self) -> QCoro::Task<> {
        try {
            const std::optional<QString> everyone;
            co_await self->resumeFileTransfers(everyone);
        } catch (...) {
            qCWarning(lcService).noquote()
                << "File retry failed:" << wendl::describeException(std::current_exception());
        }
    }(this));
}

// An absent or non-string time reads as "not scheduled". attemptSteps then neither waits, nor
// applies the retry budget, nor counts the attempt as a retry.
std::optional<wendl::Timestamp> MessageFiles::nextAttemptOf(const wendl::Json &record)
{
    const wendl::Json *due = wendl::json::field(record, "fileNextAttempt");
    if (!due || !due->is_string()) {
        return std::nullopt;
    }
    return wendl::Timestamp::parseIso(wendl::json::toQString(*due));
}

// Writes the record as a whole, so a caller holding an older copy would put stale fields back.
// Read the record again if another method may have written it in between.
QCoro::Task<> MessageFiles::writeRecord(QString uniqueId, wendl::Json record)
{
    const QString data = wendl::json::writeString(record);
    co_await state_.outboxStore.put(MessageOutbox::kNamespace, uniqueId, data);
}

// Stores the time of the next attempt, counted from now. It reads the record itself, so flags it
// depends on, such as fastLaneAttempt, must be written before the call.
QCoro::Task<> MessageFiles::scheduleFileAttempt(QString uniqueId, int retryCount)
{
    std::optional<wendl::Json> record = co_await outbox_.readRecord(uniqueId);
    if (!record) {
        // Unlike the two deferrals below, which return quietly, a missing record is an error here,
        // since a counted attempt must have been admitted to the outbox.
        wendl::raise<wendl::StateError>("Missing attachment outbox admission");
    }
    const bool fastLane = recordFlag(*record, "fastLaneAttempt");
    int step = retryCount;
    // The base is the retry count at which a route was last reached, so the delays start over from
    // there: base 3 with count 5 gives step 2. A base that is negative or above the count is
    // ignored and the full count is used.
    if (const wendl::Json *base = wendl::json::field(*record, "fileFastRetryBase");
        base && base->is_number_integer() && base->get<std::int64_t>() >= 0 && base->get<std::int64_t>() <= retryCount) {
        step = retryCount - int(base->get<std::int64_t>());
    }
    // Outside the fast lane the wait grows evenly: count 0 waits one spacing, count 2 waits three.
    const wendl::Micros delay = fastLane ? FastLaneTiming::retryDelay(step) : kAttemptSpacing * (retryCount + 1);
    const wendl::Timestamp current = state_.transport().protocolNow();
    const wendl::Timestamp next = current.plusMicros(delay.count());
    (*record)["fileNextAttempt"] = wendl::json::fromString(next.toIsoUtc());
    co_await writeRecord(uniqueId, *record);
    // Other files just have their time stored; they go out when some later pass finds them due.
    if (fastLane) {
        armFileRetry(next, current);
    }
}

// Postpones a file that could not go out for reasons outside its content. The steps are counted in
// fileAvailabilityRetries, apart from the message's retry count, so waiting for the peer does not
// use up the retry budget.
QCoro::Task<> MessageFiles::deferFileAvailability(QString uniqueId)
{
    std::optional<wendl::Json> record = co_await outbox_.readRecord(uniqueId);
    if (!record) {
        co_return;
    }
    int step = 0;
    if (const wendl::Json *retries = wendl::json::field(*record, "fileAvailabilityRetries");
        retries && retries->is_number_integer() && retries->get<std::int64_t>() >= 0) {
        // Bounded before the narrowing to int, so a huge stored number cannot overflow.
        step = int(std::min<std::int64_t>(retries->get<std::int64_t>(), 1'000));
    }
    // The stored step stops growing once the delay reaches the maximum, so later deferrals repeat
    // that longest wait.
    const wendl::Micros delay = FastLaneTiming::retryDelay(step);
    (*record)["fileAvailabilityRetries"] = delay < FastLaneTiming::kMaxDelay ? step + 1 : step;
    const wendl::Timestamp current = state_.transport().protocolNow();
    const wendl::Timestamp next = current.plusMicros(delay.count());
    (*record)["fileNextAttempt"] = wendl::json::fromString(next.toIsoUtc());
    co_await writeRecord(uniqueId, *record);
    armFileRetry(next, current);
}

// Postpones a throttled file by the time the throttling asked for, but at least kFirstDelay, so
// that a zero or tiny value cannot cause a tight loop. No retry counter moves.
QCoro::Task<> MessageFiles::deferFileControl(QString uniqueId, wendl::Micros retryAfter)
{
    std::optional<wendl::Json> record = co_await outbox_.readRecord(uniqueId);
    if (!record) {
        co_return;
    }
    const wendl::Micros delay = std::max(retryAfter, FastLaneTiming::kFirstDelay);
    const wendl::Timestamp current = state_.transport().protocolNow();
    const wendl::Timestamp next = current.plusMicros(delay.count());
    (*record)["fileNextAttempt"] = wendl::json::fromString(next.toIsoUtc());
    co_await writeRecord(uniqueId, *record);
    armFileRetry(next, current);
}

// Builds the lane request and opens it through the operation's network wrapper. The result may be
// null or unconnected, which the caller has to test before using the lane.
QCoro::Task<std::shared_ptr<FastLaneLease>> MessageFiles::openFileLane(FileHistoryOperationPtr operation,
                                                                       QString peerId, QString uniqueId,
                                                                       std::int64_t fileSize, QString fileHash,
                                                                       bool userInitiated)
{
    FileLaneRequest request;
    request.peerId = peerId;
    request.uniqueId = uniqueId;
    request.fileSize = fileSize;
    request.fileHash = fileHash;
    request.userInitiated = userInitiated;
    const wendl::Timestamp current = state_.transport().protocolNow();
    // The prompt token goes along only while its window is open; after that the request carries
    // none.
    if (const auto prompt = filePrompts_.find(uniqueId); prompt != filePrompts_.end() && prompt->second.until > current) {
        request.networkPromptId = prompt->second.token;
    }
    // Lets the transport ask, during a long opening, whether the lane is still needed. The
    // operation is captured so that it can be queried for as long as the request exists.
    request.stillWanted = [this, operation]() { return !operation->cancelled() && !state_.closed; };
    // Closes the window once preparation begins, so a later attempt within the same period does
    // not count as user-initiated again.
    request.onPreparationStarted = [this, uniqueId]() { filePromptUntil_.erase(uniqueId); };
    using Lease = std::shared_ptr<FastLaneLease>;
    std::function<QCoro::Task<Lease>()> open = [this, request]() { return state_.transport().openFileFastLane(request); };
    Lease lease = co_await operation->network<Lease>(open);
    co_return lease;
}

// ---- the attempt ---------------------------------------------------------------------------

QCoro::Task<Message> MessageFiles::runPortableFileAttempt(Message message, FileHistoryOperationPtr operation,
                                                          std::optional<QByteArray> initialBytes,
                                                          std::optional<QString> initialDigest, bool mayPrompt,
                                                          bool userInitiated)
{
    const QString uniqueId = message.uniqueId;
    const QString peerId = message.toDeviceId;
    // These guards return the message untouched: no retry is counted and nothing is rescheduled by
    // the refused call.
    if (state_.closed) {
        co_return message;
    }
    if (activeFileAttempts_.contains(uniqueId)) {
        // The running attempt may prompt.
        if (mayPrompt || userInitiated) {
            // The running attempt looks at the window just before it opens its lane, so a prompt
            // remembered now can still take effect there.
            rememberFilePrompt(uniqueId, state_.transport().protocolNow());
        }
        co_return message;
    }
    // One attempt per peer at a time. A file turned away here stays in the outbox for a later
    // pass, such as the one started at the end of a lane attempt.
    if (activeFilePeers_.contains(peerId)) {
        co_return message;
    }
    // No suspension point lies between the two checks above and these inserts. A co_await placed
    // in between would let a second attempt pass the same checks.
    activeFileAttempts_.insert(uniqueId);
    activeFilePeers_.insert(peerId);
    fileOperations_[uniqueId] = operation;
    wendl::Completer<void> ended;
    // Gives others a future to wait on until this attempt has left the shared maps.
    state_.attemptEnded.insert_or_assign(uniqueId, ended.future());
    const wendl::Timestamp start = state_.transport().protocolNow();
    // Expired windows of all files are dropped here, which keeps both maps from growing.
    std::erase_if(filePromptUntil_, [start](const auto &entry) { return entry.second <= start; });
    std::erase_if(filePrompts_, [start](const auto &entry) { return entry.second.until <= start; });
    if (mayPrompt || userInitiated) {
        rememberFilePrompt(uniqueId, start);
    }

    AttemptRun run;
    // A provisional value; attemptSteps replaces it with the stored count once it has read the
    // row.
    run.restoreCount = message.retryCount;
    std::exception_ptr error;
    Message result = message;
    try {
        result = co_await attemptSteps(run, message, operation, initialBytes, initialDigest, userInitiated);
    } catch (...) {
        // Kept rather than rethrown at once, because the cleanup below must run first and a catch
        // handler cannot contain co_await.
        error = std::current_exception();
    }

    // F1 to F3: a failure here replaces the outcome; the rest runs whatever happened.
    try {
        if (const auto cancelling = cancellations_.find(uniqueId); cancelling != cancellations_.end()) {
            // The future is copied out first, since the map may change during the wait and
            // invalidate the iterator.
            const wendl::Future<void> stop = cancelling->second;
            co_await stop.settled();
        }
    } catch (...) {
        error = std::current_exception();
    }
    try {
        // The lease lives in run, not in attemptSteps, so it is released here even when those
        // steps threw.
        if (run.lease) {
            run.lease->release();
        }
    } catch (...) {
        error = std::current_exception();
    }
    // True once the lane stage was entered, unless a deferral has already set its own time or the
    // work was stopped meanwhile.
    const bool carryOn = run.rescheduleOnExit && !state_.closed && !operation->cancelled();
    try {
        // The lane did not lead to a transfer. The time stored before the lane was opened is
        // counted anew from now, so a slow opening does not eat up the wait. A row that is no
        // longer pending is left alone.
        if (carryOn && !run.handedOff) {
            std::optional<Message> stored = co_await state_.deps.repository.getMessageByUniqueId(uniqueId);
            if (stored && stored->status == MessageStatus::pending) {
                co_await scheduleFileAttempt(uniqueId, stored->retryCount);
                publish(*stored);
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    removeTransfer(uniqueId);
    stopRequested_.erase(uniqueId);
    activeFileAttempts_.erase(uniqueId);
    fileOperations_.erase(uniqueId);
    state_.attemptEnded.erase(uniqueId);
    activeFilePeers_.erase(peerId);
    // Completed after the entries are erased, so whoever waits on the future finds the file and
    // its peer free.
    ended.complete();
    // Erased whatever the outcome, so that an old notice cannot affect the next attempt.
    const bool readyMeanwhile = readyDuringAttempt_.erase(uniqueId) > 0;
    if (readyMeanwhile && run.awaitingConsent && !state_.closed) {
        // The recipient accepted while this attempt still heard the offer pending.
        state_.background.track([](MessageFiles *self, QString peerId, QString uniqueId) -> QCoro::Task<> {
            try {
                // The consent deferral has just stored a new waiting time; this call removes it
                // from the record, so the file is tried at once instead of sitting out the delay.
                co_await self->largeFileReadyFromPeer(peerId, uniqueId);
            } catch (...) {
                qCInfo(lcService).noquote()
                    << "File resume ended:" << wendl::describeException(std::current_exception());
            }
        }(this, peerId, uniqueId));
    }
    if (carryOn) {
        // The peer's other waiting files get their turn once a lane attempt ends.
        QTimer::singleShot(0, this, [this]() {
            if (state_.closed) {
                return;
            }
            resumeAllInBackground();
        });
    }
    if (error) {
        // Rethrown last, after all shared state is cleared. If a cleanup step failed too, its
        // error has replaced the earlier one.
        std::rethrow_exception(error);
    }
    co_return result;
}

// Takes the file through its stages: stored state, permissions, due time, budget, content check,
// disk-size consent, lane, then transfer. An early return leaves the row as the last step set it.
// What the caller needs for cleanup is passed out through run, which stays valid even if a stage
// throws.
QCoro::Task<Message> MessageFiles::attemptSteps(AttemptRun &run, Message message, FileHistoryOperationPtr operation,
                                                std::optional<QByteArray> initialBytes,
                                                std::optional<QString> initialDigest, bool userInitiated)
{
    MessagingTransport &transport = state_.transport();
    MessageRepository &repository = state_.deps.repository;
    const QString uniqueId = message.uniqueId;
    const QString peerId = message.toDeviceId;
    enum class Deferral { none, unavailable, throttled, consent };
    Deferral deferral = Deferral::none;
    wendl::Micros retryAfter{};
    Message copy = message;
    try {
        // Waits for queued stores first, so the row read next reflects them.
        const wendl::Future<void> queuedStores = state_.storeChain.idle();
        co_await queuedStores.settled();
        const std::optional<Message> stored = co_await repository.getMessageByUniqueId(uniqueId);
        if (!stored) {
            co_return message;
        }
        copy = *stored;
        if (copy.isDelivered || copy.isRead || copy.status == MessageStatus::delivered
            || copy.status == MessageStatus::read) {
            co_return copy;
        }
        if (copy.status == MessageStatus::cancelled) {
            Message latest = co_await latestFile(copy);
            co_return latest;
        }
        // A retry by the user starts the count over and makes the row pending. It stands after the
        // cancelled check and before the failed one, so it revives a failed file but not a
        // cancelled one.
        if (userInitiated) {
            const std::optional<QString> keepHash;
            const std::optional<bool> keepVideoSafe;
            co_await outbox_.restartOutbox(uniqueId, keepHash, keepVideoSafe);
            co_await state_.deps.database.updateRetryCount(uniqueId, 0);
            co_await repository.updateMessageStatus(uniqueId, MessageStatus::pending);
            MessageChanges fresh;
            fresh.retryCount = 0;
            fresh.status = MessageStatus::pending;
            copy = copy.copyWith(fresh);
        }
        if (copy.status == MessageStatus::failed) {
            Message latest = co_await latestFile(copy);
            co_return latest;
        }
        // The count before this attempt, which the availability and throttling deferrals write
        // back.
        run.restoreCount = copy.retryCount;
        if (!outbox_.outgoingMetadataPermitted(copy)) {
            Message failed = co_await outbox_.failOutgoing(copy);
            co_return failed;
        }
        std::optional<wendl::Json> record = co_await outbox_.readRecord(uniqueId);
        if (!record) {
            Message latest = co_await latestFile(copy);
            co_return latest;
        }
        const bool permitted = co_await outbox_.outboxPermits(copy);
        if (!permitted) {
            Message failed = co_await outbox_.failOutgoing(copy);
            co_return failed;
        }
        const std::optional<wendl::Timestamp> next = nextAttemptOf(*record);
        const bool fastLaneMode = recordFlag(*record, "fastLaneAttempt");
        const wendl::Timestamp current = transport.protocolNow();
        if (next && *next > current) {
            if (fastLaneMode) {
                // The single timer may have fired for another file, so this file's own time has to
                // be armed again.
                armFileRetry(*next, current);
            }
            Message latest = co_await latestFile(copy);
            co_return latest;
        }
        const std::int64_t size = copy.fileSize.value_or(0);
        // A file of this size needs a lane when it has no route. While the lane is taken it simply
        // waits, without a counted retry.
        if (size > kFastRouteBytes && !hasFileRoute(peerId, size) && transport.fastLaneBusy()) {
            Message latest = co_await latestFile(copy);
            co_return latest;
        }
        const int budget = fastLaneMode ? kFastLaneRetryBudget : kFileRetryBudget;
        // The budget applies to a file with a stored next attempt. When the recipient's acceptance
        // has removed that time, the file passes here and the attempt is not counted as a retry
        // either.
        if (next && copy.retryCount >= budget) {
            Message failed = co_await outbox_.failOutgoing(copy);
            co_return failed;
        }
        // A missing consent or session is not a failure: the file stays pending and its count
        // unchanged.
        if (!transport.hasConversationConsent(peerId) || !transport.isSecureReady(peerId)) {
            Message latest = co_await latestFile(copy);
            co_return latest;
        }
        // Size 0 above stood in for an absent size; here the two are told apart, and an absent one
        // ends the attempt with an error.
        if (!copy.fileSize) {
            wendl::raise<wendl::StateError>("Missing attachment size");
        }
        const bool disk = size > kSmallFileBytes;
        if (disk) {
            const bool supported = co_await acceptsDiskFiles(peerId);
            if (!supported) {
                Message failed = co_await outbox_.failOutgoing(copy);
                co_return failed;
            }
        }

        // The content check: any failure fails the file.
        const QString name = copy.fileName.value_or(QString());
        const QString path = copy.filePath.value_or(QString());
        QByteArray bytes;
        QString digest;
        QByteArray head;
        bool unchanged = true;
        try {
            const wendl::Json *prepared = wendl::json::field(*record, "preparedFileHash");
            const std::optional<QString> preparedHash =
                prepared && prepared->is_string() ? std::optional<QString>(wendl::json::toQString(*prepared))
                                                  : std::nullopt;
            if (disk) {
                // For a disk-size file just the length and the first 64 bytes are read here, and
                // the digest comes from the record. The full inspection follows once the recipient
                // has accepted.
                const qint64 length = co_await store_.length(path);
                if (!preparedHash || !validAttachmentDigest(*preparedHash) || length != size) {
                    wendl::raise<wendl::StateError>("Attachment unavailable or changed");
                }
                digest = *preparedHash;
                head = co_await store_.readRange(path, 0, std::min<std::int64_t>(size, 64));
            } else {
                if (initialBytes) {
                    bytes = *initialBytes;
                } else {
                    bytes = co_await store_.read(path);
                }
                // The size must match the message exactly, so a file that grew or shrank since
                // admission fails.
                if (bytes.size() != size || bytes.size() > kSmallFileBytes) {
                    wendl::raise<wendl::StateError>("Attachment unavailable or changed");
                }
                // A passed digest counts only together with passed bytes; content read from the
                // path is hashed here.
                if (initialBytes && initialDigest) {
                    digest = *initialDigest;
                } else {
                    digest = co_await digestOf(bytes);
                }
                head = bytes.first(std::min<qsizetype>(bytes.size(), 64));
                // An image goes out only as prepared and unchanged.
                if ((preparedHash && *preparedHash != digest) || (!preparedHash && isImageAttachment(name, head))) {
                    // A stored hash must equal the digest. Without a stored hash other files pass,
                    // but an image does not. The throw ends in the catch below, which fails the
                    // file.
                    throw ImagePreparationException();
                }
            }
            if (isVideoAttachment(name, head)) {
                const wendl::Json *safe = wendl::json::field(*record, "preparedVideoSafe");
                const bool restricted = state_.deps.contactAccess.bindableRestricted().value();
                // A missing preparedVideoSafe value fails the video in any case. A stored false
                // fails it under restricted access; otherwise the video goes on, with videoGuard
                // set for the transfer.
                if (!safe || !safe->is_boolean() || (restricted && !safe->get<bool>())) {
                    unchanged = false;
                }
            }
        } catch (...) {
            qCWarning(lcService).noquote() << "Attachment unavailable or changed:" << uniqueId
                                           << wendl::describeException(std::current_exception());
            unchanged = false;
        }
        if (!unchanged) {
            Message failed = co_await outbox_.failOutgoing(copy);
            co_return failed;
        }
        operation->check();

        bool inventoryKnown = false;
        std::optional<wendl::FileChunkInventory> inventory;
        if (disk) {
            co_await sendMetadata(operation, copy, digest);
            inventory = co_await fileInventory(operation, peerId, uniqueId, size, digest);
            // This exception is not among the deferrals caught below, so it leaves the attempt as
            // an error.
            if (!inventory) {
                throw LargeFileUnsupportedException();
            }
            if (inventory->failed()) {
                Message failed = co_await integrityFailure(copy);
                co_return failed;
            }
            if (inventory->stopped()) {
                co_await cancelFileNow(uniqueId, false);
                Message latest = co_await latestFile(copy);
                co_return latest;
            }
            if (inventory->awaitingAcceptance()) {
                setFlag(largeFileAwaitingAcceptance_, uniqueId, true);
                // Thrown rather than returned, to reach the consent deferral at the end of this
                // method.
                throw LargeFileConsentPending();
            }
            setFlag(largeFileAwaitingAcceptance_, uniqueId, std::nullopt);
            // The flag is cleared in memory and in the record together, because the start-up
            // restore rebuilds the map from the records.
            record->erase("fileAwaitingAcceptance");
            co_await writeRecord(uniqueId, *record);
            // The full inspection is skipped when the caller supplied this same digest. A failed
            // inspection counts as a changed file.
            if (!initialDigest || *initialDigest != digest) {
                std::optional<StoredAttachment> inspected;
                try {
                    inspected = co_await store_.inspect(path);
                } catch (...) {
                    inspected.reset();
                }
                operation->check();
                if (!inspected || inspected->size != size || inspected->sha256 != digest) {
                    Message failed = co_await outbox_.failOutgoing(copy);
                    co_return failed;
                }
            }
            inventoryKnown = true;
        }

        // The first attempt has no stored time and is not a retry: count 0 stays 0, and the next
        // scheduled attempt makes it 1.
        const int retryCount = copy.retryCount + (next ? 1 : 0);
        const bool routed = size <= kFastRouteBytes || hasFileRoute(peerId, size);
        if (!routed) {
            (*record)["fastLaneAttempt"] = true;
            // Written before scheduleFileAttempt, which reads the record from the store and picks
            // the delay by this flag.
            co_await writeRecord(uniqueId, *record);
        }
        // The next time is stored before any content is sent, so an interrupted attempt still
        // leaves a retry time behind.
        co_await scheduleFileAttempt(uniqueId, retryCount);
        co_await state_.deps.database.updateRetryCount(uniqueId, retryCount);
        MessageChanges counted;
        counted.retryCount = retryCount;
        copy = copy.copyWith(counted);

        if (!routed) {
            // The lane stage: a temporary fast lane for this one file.
            run.rescheduleOnExit = true;
            const auto transfer = std::make_shared<FileTransferState>(MessageStatus::sending, uniqueId, now());
            transfer->phase().setValue(FileTransferPhase::connecting);
            registerTransfer(transfer);
            publish(copy);
            bool connected = false;
            bool stopped = false;
            std::exception_ptr laneError;
            try {
                co_await sendMetadata(operation, copy, digest);
                // A stop may have arrived while the metadata was being sent.
                stopped = stopRequested_.contains(uniqueId) || state_.closed;
                if (!stopped && !inventoryKnown) {
                    inventory = co_await fileInventory(operation, peerId, uniqueId, size, digest);
                    // An inventory for other content must not be used for this file. The error is
                    // caught below, logged, and leaves the file waiting for its retry.
                    if (inventory && (inventory->fileSize() != size || inventory->fileHash() != digest)) {
                        wendl::raise<wendl::FormatError>("Conflicting attachment inventory");
                    }
                    inventoryKnown = true;
                    if (inventory && inventory->stopped()) {
                        co_await cancelFileNow(uniqueId, false);
                        stopped = true;
                    }
                }
                if (!stopped) {
                    // The window is read now rather than at the start, so a prompt remembered
                    // during this attempt counts too.
                    const auto window = filePromptUntil_.find(uniqueId);
                    const bool prompt = window != filePromptUntil_.end() && window->second > transport.protocolNow();
                    run.lease = co_await openFileLane(operation, peerId, uniqueId, size, digest, prompt);
                    connected = run.lease && run.lease->connected();
                }
            } catch (const FastLaneDeferred &) {
                // These two go on to the deferrals, which restore the retry count. Other lane
                // errors are logged, and the raised count stands.
                throw;
            } catch (const PrivateTransferControlThrottled &) {
                throw;
            } catch (...) {
                laneError = std::current_exception();
            }
            if (laneError) {
                operation->check();
                qCWarning(lcService).noquote()
                    << "File lane failed for" << uniqueId << wendl::describeException(laneError);
            }
            if (stopped || !connected) {
                Message latest = co_await latestFile(copy);
                co_return latest;
            }
            transfer->direct = true;
        }

        if (stopRequested_.contains(uniqueId) || state_.closed) {
            Message latest = co_await latestFile(copy);
            co_return latest;
        }
        co_await repository.updateMessageStatus(uniqueId, MessageStatus::sending);
        if (recordFlag(*record, "fastLaneAttempt") && hasFileRoute(peerId, size)) {
            // The local record lacks the time scheduleFileAttempt has just stored; writing it back
            // would undo that, so a new copy is read.
            std::optional<wendl::Json> again = co_await outbox_.readRecord(uniqueId);
            if (again) {
                (*again)["fileFastRetryBase"] = retryCount;
                again->erase("fileAvailabilityRetries");
                co_await writeRecord(uniqueId, *again);
            }
        }
        // From here the transfer decides the outcome, and the cleanup no longer reschedules the
        // file.
        run.handedOff = true;
        const wendl::Json *safe = wendl::json::field(*record, "preparedVideoSafe");
        const bool videoGuard =
            isVideoAttachment(name, head) && !(safe && safe->is_boolean() && safe->get<bool>());
        MessageChanges sending;
        sending.status = MessageStatus::sending;
        Message attempt = copy.copyWith(sending);
        std::optional<QByteArray> held;
        if (!disk) {
            // A disk-size file is passed on without bytes, so its content is not held in memory
            // here.
            held = bytes;
        }
        Message transmitted = co_await transmitPortableFile(std::move(attempt), std::move(held), digest, operation,
                                                            inventoryKnown, std::move(inventory), videoGuard);
        co_return transmitted;
    } catch (const FileReceiverBusy &) {
        // The handlers merely note the kind of deferral, because the awaited work below cannot
        // stand inside a catch.
        deferral = Deferral::unavailable;
    } catch (const FilePeerUnavailable &) {
        deferral = Deferral::unavailable;
    } catch (const FastLaneDeferred &) {
        deferral = Deferral::unavailable;
    } catch (const PrivateTransferControlThrottled &throttled) {
        deferral = Deferral::throttled;
        retryAfter = throttled.retryAfter();
    } catch (const LargeFileConsentPending &) {
        deferral = Deferral::consent;
    }
    // The deferrals: the file waits in the outbox.
    operation->check();
    if (deferral != Deferral::consent) {
        // Undoes the count this attempt may have stored: with 2 before and 3 written, 2 is put
        // back.
        co_await state_.deps.database.updateRetryCount(uniqueId, run.restoreCount);
    }
    co_await repository.updateMessageStatus(uniqueId, MessageStatus::pending);
    if (deferral == Deferral::consent) {
        run.awaitingConsent = true;
        std::optional<wendl::Json> record = co_await outbox_.readRecord(uniqueId);
        if (record) {
            (*record)["fileAwaitingAcceptance"] = true;
            co_await writeRecord(uniqueId, *record);
        }
    }
    if (deferral == Deferral::throttled) {
        co_await deferFileControl(uniqueId, retryAfter);
        // Stops the cleanup from overwriting the time just stored with one from
        // scheduleFileAttempt.
        run.rescheduleOnExit = false;
    } else {
        co_await deferFileAvailability(uniqueId);
        if (deferral == Deferral::unavailable) {
            run.rescheduleOnExit = false;
        }
    }
    Message latest = co_await latestFile(copy);
    publish(latest);
    co_return latest;
}

} // namespace wendloper

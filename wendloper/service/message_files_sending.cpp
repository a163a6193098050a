// The sending side of files: admission, the attempt and one transmission.
#include "service/message_files.h"

#include "media/media_exceptions.h"
#include "media/media_optimization_service.h"
#include "media/video_metadata.h"
#include "repository/database_errors.h"
#include "service/ack_service.h"
#include "service/attachment_store.h"
#include "service/database_service.h"
#include "service/error_handler_service.h"
#include "service/file_transfer_errors.h"
#include "service/local_profile.h"
#include "service/message_outbox.h"
#include "service/message_repository.h"
#include "service/messaging_peers.h"
#include "service/messaging_transport.h"
#include "service/service_log.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "files/disk_worker.h"

#include <QElapsedTimer>

#include <cmath>
#include <vector>

namespace wendloper {

namespace {

Message withStatus(const Message &message, MessageStatus status)
{
    MessageChanges changes;
    changes.status = status;
    return message.copyWith(changes);
}

QString fileEnvelope(const wendl::Json &payload)
{
    return wendl::json::writeString(wendl::Json{{"type", "file"}, {"payload", payload}});
}

bool isVideo(const QString &name, const QByteArray &bytes)
{
    return isVideoAttachment(name, QByteArrayView(bytes).first(std::min<qsizetype>(bytes.size(), 64)));
}

} // namespace

// What one transmission keeps while it runs.
struct MessageFiles::Transmission {
    explicit Transmission(Message file) : message(std::move(file)) {}

    Message message;
    QByteArray bytes;
    FileHistoryOperationPtr operation;
    std::shared_ptr<FileTransferState> transfer;
    bool large = false;
    // Set for a video without a true preparedVideoSafe in its outbox record. Such a file is
    // checked against the contact restriction before each wave and before the closing message.
    bool videoGuard = false;
    // Counts bytes the peer already held as well as those handed to the transport, so the progress
    // of a resumed file starts above zero.
    std::int64_t sent = 0;
    QElapsedTimer stopwatch;
    std::optional<std::pair<std::int64_t, std::int64_t>> firstSample; // elapsed µs, sent
};

// Content up to kFastRouteBytes is hashed in place; larger content goes to a worker, so the
// calling thread is not held up. The worker's lambda has its own handle on the bytes, so they stay
// valid while this coroutine is suspended.
QCoro::Task<QString> MessageFiles::digestOf(QByteArray bytes)
{
    if (bytes.size() <= kFastRouteBytes) {
        co_return attachmentDigest(bytes);
    }
    QString digest = co_await wendl::onWorker([bytes]() { return attachmentDigest(bytes); });
    co_return digest;
}

// A file of exactly kSmallFileBytes still counts as small and may use whatever hasFastRoute
// accepts. One byte more needs a direct route.
bool MessageFiles::hasFileRoute(const QString &peerId, std::int64_t size) const
{
    const MessagingTransport &transport = state_.transport();
    return size <= kSmallFileBytes ? transport.hasFastRoute(peerId) : transport.hasDirectFastRoute(peerId);
}

QCoro::Task<bool> MessageFiles::canPrepareLane(FileHistoryOperationPtr operation, std::optional<bool> known)
{
    if (known) {
        co_return *known;
    }
    std::function<QCoro::Task<bool>()> ask = [this]() { return state_.transport().canPrepareFileFastLane(); };
    const bool preparable = co_await operation->network<bool>(ask);
    co_return preparable;
}

// ---- peer calls ----------------------------------------------------------------------------

namespace {

// `call` is the caller's local: it outlives the await, and no temporary function object crosses
// the coroutine boundary.
template<typename T>
QCoro::Task<T> fileControl(const std::function<QCoro::Task<T>()> &call)
{
    // Handlers are tried in order, so the two file exceptions leave unchanged even if they derive
    // from a type named further down. Timeouts and state errors become FilePeerUnavailable, which
    // gives callers one type for a peer that cannot be reached; other exceptions pass through.
    try {
        if constexpr (std::is_void_v<T>) {
            auto running = call();
            co_await std::move(running);
        } else {
            auto running = call();
            T value = co_await std::move(running);
            co_return value;
        }
    } catch (const FileHistoryErasedException &) {
        throw;
    } catch (const FileTransferStoppedException &) {
        throw;
    } catch (const wendl::TimeoutError &) {
        throw FilePeerUnavailable();
    } catch (const wendl::StateError &) {
        throw FilePeerUnavailable();
    }
}

} // namespace

// Two layers wrap the transport call: operation->network ties it to the file operation, and
// fileControl translates its failures. The lambdas copy what they use, so nothing in them depends
// on the caller's arguments while the send is pending. A receipt is asked for on every envelope,
// chunks included.
QCoro::Task<> MessageFiles::fileSend(FileHistoryOperationPtr operation, QString peerId, QString envelope, bool bulk,
                                     bool large)
{
    MessagingTransport::EnvelopeOptions options;
    options.waitForReceipt = true;
    options.bulk = bulk;
    options.large = large;
    std::function<QCoro::Task<>()> send = [this, peerId, envelope, options]() {
        return state_.transport().sendEnvelope(peerId, envelope, options);
    };
    const std::function<QCoro::Task<>()> call = [operation, send]() { return operation->network<void>(send); };
    co_await fileControl<void>(call);
}

// An empty answer is not an error here: transmitPortableFile then sends the whole file from offset
// 0.
QCoro::Task<std::optional<wendl::FileChunkInventory>> MessageFiles::fileInventory(FileHistoryOperationPtr operation,
                                                                                  QString peerId, QString uniqueId,
                                                                                  std::int64_t fileSize,
                                                                                  QString fileHash)
{
    using Answer = std::optional<wendl::FileChunkInventory>;
    std::function<QCoro::Task<Answer>()> ask = [this, peerId, uniqueId, fileSize, fileHash]() {
        return state_.transport().requestFileInventory(peerId, uniqueId, fileSize, fileHash);
    };
    const std::function<QCoro::Task<Answer>()> call = [operation, ask]() {
        return operation->network<Answer>(ask);
    };
    Answer inventory = co_await fileControl<Answer>(call);
    co_return inventory;
}

// ---- admission -----------------------------------------------------------------------------

QCoro::Task<Message> MessageFiles::sendPortableFile(AttachmentFilePtr file, QString toDeviceId, QString toDisplayName,
                                                    PortableFileOptions options)
{
    if (state_.closed) {
        wendl::raise<wendl::StateError>("Messaging is closed");
    }
    // Admission runs through the file gate, which supplies the operation, and its future is
    // tracked with the background work. The lambda holds copies of the arguments, so it does not
    // matter when the gate runs it.
    std::function<QCoro::Task<Message>(FileHistoryOperationPtr)> admit =
        [this, file, toDeviceId, toDisplayName, options](FileHistoryOperationPtr operation) {
            return admitPortableFile(operation, file, toDeviceId, toDisplayName, options);
        };
    wendl::Future<Message> admitted = state_.background.track(state_.fileGate.run<Message>(admit));
    Message result = co_await admitted;
    co_return result;
}

// Takes a picked file to a pending outbox message, then starts or awaits its first attempt.
// Preparation, size and route checks come before anything is stored, so a refusal up to that point
// leaves no message and no stored copy behind. State may change during each await, which is why
// the closed, cancelled and canAdmit checks come back after the long steps.
QCoro::Task<Message> MessageFiles::admitPortableFile(FileHistoryOperationPtr operation, AttachmentFilePtr file,
                                                     QString toDeviceId, QString toDisplayName,
                                                     PortableFileOptions options)
{
    const auto check = [&operation, &options]() {
        operation->check();
        if (options.canAdmit && !options.canAdmit()) {
            throw MessageAdmissionCancelled();
        }
    };
    const auto checkOpen = [this](const char *text) {
        if (state_.closed) {
            wendl::raise<wendl::StateError>(text);
        }
    };
    check();
    std::optional<bool> lanPreparable;
    AttachmentFilePtr prepared;
    // On FastRouteRequiredException prepared stays null, and the lane question is asked outside
    // the handler, because a coroutine cannot co_await inside a catch block. If the lane can be
    // prepared, preparation runs again with false in place of the route test.
    try {
        prepared = co_await media_.prepareAttachment(file, !hasFileRoute(toDeviceId, file->length()),
                                                     options.imageHint);
    } catch (const FastRouteRequiredException &) {
        // Handled below once the lane question is answered.
    }
    if (!prepared) {
        const bool lane = co_await canPrepareLane(operation, lanPreparable);
        if (!lane) {
            throw FastRouteRequiredException(file->length(), kFastRouteBytes);
        }
        prepared = co_await media_.prepareAttachment(file, false, options.imageHint);
    }
    checkOpen("Messaging closed during preparation");
    check();
    const std::int64_t size = prepared->length();
    if (size > maxAttachmentBytes) {
        wendl::raise<wendl::ArgumentError>("File too large");
    }
    // Content above kSmallFileBytes is not read into memory here. It is accepted only for a peer
    // that filePeerAllowed admits and that reports support for large transfers; a peer that fails
    // the first test is not asked.
    const bool disk = size > kSmallFileBytes;
    if (disk) {
        bool supported = false;
        if (filePeerAllowed(toDeviceId)) {
            std::function<QCoro::Task<bool>()> ask = [this, toDeviceId]() {
                return state_.transport().supportsLargeFileTransfers(toDeviceId);
            };
            supported = co_await fileControl<bool>(ask);
        }
        if (!supported) {
            throw LargeFileUnsupportedException();
        }
    }
    // The route may have gone since preparation, so it is tested again, now with the prepared
    // size. Content up to kFastRouteBytes needs none.
    if (size > kFastRouteBytes && !hasFileRoute(toDeviceId, size)) {
        const bool lane = co_await canPrepareLane(operation, lanPreparable);
        if (!lane) {
            throw FastRouteRequiredException(size, kFastRouteBytes);
        }
    }
    const bool video = isVideoAttachment(prepared->name(), prepared->readHeader(std::min<std::int64_t>(size, 64)));
    const bool restricted = state_.deps.contactAccess.bindableRestricted().value();
    QByteArray bytes;
    std::optional<bool> videoSafe;
    if (!disk) {
        bytes = co_await prepared->readAll();
        if (bytes.size() != size || bytes.size() > kSmallFileBytes) {
            wendl::raise<wendl::StateError>("Attachment changed during preparation");
        }
        if (video) {
            bool clean = false;
            try {
                clean = co_await removeVideoLocationFromBytes(bytes);
            } catch (const VideoPreparationException &) {
                clean = false;
            }
            // A video whose location data could not be removed goes on only if no restriction is
            // on and the caller allows metadata. storeOutgoing then gets videoSafe as false,
            // whereas it stays unset for in-memory content that is no video.
            if (!clean && (restricted || !options.allowVideoMetadata)) {
                throw VideoPreparationException();
            }
            videoSafe = clean;
        }
    }
    checkOpen("Messaging closed during preparation");
    check();

    // A draft is used as it stands, so whoever supplies one must set type, name, size and status,
    // as admitTalkieClip does.
    Message message = options.draft.value_or(Message(now(), state_.ownId(), state_.deps.loginController.nickname(),
                                                     true, toDeviceId, toDisplayName));
    if (!options.draft) {
        message.messageType = MessageType::file;
        message.fileName = prepared->name();
        message.fileSize = size;
        message.status = MessageStatus::sending;
        message.normalize();
    }
    const QString uniqueId = message.uniqueId;
    // Keeps resumeFileTransfers away from this message. It is handed to storeOutgoing as pending
    // before this method has started its own attempt, and a resume in that gap could otherwise
    // pick it up.
    admittingFiles_.insert(uniqueId);
    std::optional<QString> storedPath;
    std::exception_ptr error;
    Message result = message;
    try {
        QString path;
        QString digest;
        std::int64_t storedSize = size;
        if (disk) {
            const StoredAttachment stored = co_await store_.importFile(uniqueId, prepared->name(), prepared,
                                                                       restricted || !options.allowVideoMetadata);
            path = stored.path;
            digest = stored.sha256;
            storedSize = stored.size;
            videoSafe = stored.videoSafe;
        } else {
            path = co_await store_.store(uniqueId, prepared->name(), bytes);
            digest = co_await digestOf(bytes);
        }
        storedPath = path;
        checkOpen("Messaging closed during attachment storage");
        MessageChanges changes;
        changes.filePath = path;
        changes.fileName = prepared->name();
        changes.fileSize = storedSize;
        changes.fileHash = digest;
        changes.status = MessageStatus::pending;
        Message stored = co_await outbox_.storeOutgoing(message.copyWith(changes), false, options.canAdmit, digest,
                                                        videoSafe);
        operation->check();
        // The content has its own copy in the store by now, so the source may be let go. A failure
        // here is logged and does not undo the admission.
        if (options.releaseSource) {
            try {
                options.releaseSource();
            } catch (...) {
                qCWarning(lcService).noquote()
                    << "Releasing the picked file failed:" << wendl::describeException(std::current_exception());
            }
        }
        state_.transport().recordLocalMessage(toDeviceId, std::nullopt);
        operation->check();
        publish(stored);
        if (!options.waitForTransmission) {
            const std::optional<QByteArray> initial = disk ? std::nullopt : std::optional<QByteArray>(bytes);
            // The lambda captures nothing and takes all it needs as parameters. Parameters are
            // copied into the coroutine's frame, while captures would live in the lambda object,
            // which is gone at the end of this statement.
            state_.background.track([](MessageFiles *self, Message message, std::optional<QByteArray> initial,
                                       QString digest) -> QCoro::Task<> {
                try {
                    co_await self->attemptPortableFile(message, initial, digest);
                } catch (const FileHistoryErasedException &) {
                } catch (const FileTransferStoppedException &) {
                } catch (const std::exception &failure) {
                    // The caller does not wait for this attempt, so the failure is not passed on
                    // to it. Only the type name is logged, and the outbox entry stays for a later
                    // resume.
                    const wendl::WendlError *known = dynamic_cast<const wendl::WendlError *>(&failure);
                    qCInfo(lcService).noquote().nospace() << "Deferred file attempt retained in outbox ("
                                                          << (known ? known->typeName() : "exception") << ")";
                }
            }(this, stored, initial, digest));
            result = stored;
        } else {
            bool stopped = false;
            // A stop is no failure for the caller, who gets the message as now stored. The flag
            // moves the awaited lookup out of the handler.
            try {
                const std::optional<QByteArray> initial = disk ? std::nullopt : std::optional<QByteArray>(bytes);
                result = co_await attemptPortableFile(stored, initial, digest);
            } catch (const FileTransferStoppedException &) {
                stopped = true;
            }
            if (stopped) {
                result = co_await latestFile(stored);
            }
            operation->check();
        }
    } catch (const MessageAdmissionCancelled &) {
        // Cancellation keeps storedPath, so the stored copy is deleted below. After another
        // failure the path is forgotten and the copy stays, since a message that refers to it may
        // already be in the outbox.
        error = std::current_exception();
    } catch (...) {
        error = std::current_exception();
        storedPath.reset();
    }
    admittingFiles_.erase(uniqueId);
    if (error) {
        if (storedPath) {
            co_await store_.deletePath(*storedPath);
        }
        std::rethrow_exception(error);
    }
    co_return result;
}

QCoro::Task<std::optional<Message>> MessageFiles::sendFile(QString fileName, QString filePath, QString toDeviceId,
                                                           QString toDisplayName)
{
    // Both kinds of slash count as separators, so photos/2020/a.png gives a.png, and so does the
    // same path with backslashes. Without a slash lastIndexOf returns -1, so mid starts at 0 and
    // keeps the whole name.
    QString name = fileName;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    try {
        if (state_.transport().usesSecureTransport(toDeviceId)) {
            auto file = std::make_shared<NamedPathFile>(filePath, name);
            Message sent = co_await sendPortableFile(file, toDeviceId, toDisplayName);
            co_return sent;
        }
        if (!state_.deps.connectionService.getEndpointId(toDeviceId)) {
            co_return std::nullopt;
        }
        // Nearby connections exist only on Android.
        wendl::raise<wendl::UnsupportedError>("Nearby requires Android");
    } catch (const ImagePreparationException &) {
        // Image preparation failures reach the caller. Other failures are logged, reported to the
        // error handler with the peer and path, and become an empty result, the same as for a peer
        // without an endpoint.
        throw;
    } catch (...) {
        wendl::Json context = wendl::Json::object();
        context["toDeviceId"] = wendl::json::fromString(toDeviceId);
        context["filePath"] = wendl::json::fromString(filePath);
        qCWarning(lcService).noquote() << "Failed to send file:"
                                       << wendl::describeException(std::current_exception());
        state_.deps.errorHandler.handleException(std::current_exception(), context);
    }
    co_return std::nullopt;
}

// Returns false if messaging is closed at the start or the clip is no longer wanted, and true once
// the message is stored, not once it is sent. stillWanted is also handed on as canAdmit, so it is
// asked again during admission. Failures other than cancellation reach the caller.
QCoro::Task<bool> MessageFiles::admitTalkieClip(QByteArray clip, std::function<bool()> stillWanted, QString peerId,
                                                QString peerName)
{
    if (state_.closed || (stillWanted && !stillWanted())) {
        co_return false;
    }
    Message draft(now(), state_.ownId(), state_.deps.loginController.nickname(), true, peerId, peerName);
    draft.messageType = MessageType::file;
    draft.fileName = kTalkieName;
    draft.fileSize = clip.size();
    draft.ptt = true;
    draft.status = MessageStatus::sending;
    draft.normalize();
    PortableFileOptions options;
    options.canAdmit = stillWanted;
    options.draft = draft;
    options.waitForTransmission = false;
    auto file = std::make_shared<NamedMemoryFile>(clip, kTalkieName);
    try {
        const Message admitted = co_await sendPortableFile(file, peerId, peerName, options);
        qCDebug(lcService).noquote() << "Push-to-talk clip admitted:" << admitted.uniqueId;
    } catch (const MessageAdmissionCancelled &) {
        co_return false;
    }
    co_return true;
}

// ---- the attempt ---------------------------------------------------------------------------

QCoro::Task<> MessageFiles::resumeFileTransfers(std::optional<QString> peerId)
{
    const std::vector<Message> pending = co_await state_.deps.database.pendingPrivateFiles(state_.ownId(), peerId);
    for (const Message &message : pending) {
        if (state_.closed) {
            co_return;
        }
        if (admittingFiles_.contains(message.uniqueId)) {
            continue;
        }
        try {
            co_await attemptPortableFile(message);
        } catch (const FileHistoryErasedException &) {
            // Erased history ends the whole run, while another failure costs only its own file: it
            // is logged and the loop goes on.
            co_return;
        } catch (...) {
            qCInfo(lcService).noquote() << "File attempt ended:" << wendl::describeException(std::current_exception());
        }
    }
}

QCoro::Task<Message> MessageFiles::attemptPortableFile(Message message, std::optional<QByteArray> initialBytes,
                                                       std::optional<QString> initialDigest, bool userInitiated)
{
    // One attempt per file and per peer.
    if (activeFileAttempts_.contains(message.uniqueId) || activeFilePeers_.contains(message.toDeviceId)) {
        Message latest = co_await latestFile(message);
        co_return latest;
    }
    std::function<QCoro::Task<Message>(FileHistoryOperationPtr)> attempt =
        [this, message, initialBytes, initialDigest, userInitiated](FileHistoryOperationPtr operation) {
            return runPortableFileAttempt(message, operation, initialBytes, initialDigest, userInitiated);
        };
    Message result = co_await state_.fileGate.run<Message>(attempt);
    co_return result;
}

// Makes one attempt and returns the message as it stands afterwards. It sends only if the message
// is still open, the next attempt is due, retries are left and the stored content matches its
// digest. A file that is not due or no longer open comes back as stored, without an error. Errors
// are held in a local so that the clean-up at the end runs on every path.
QCoro::Task<Message> MessageFiles::runPortableFileAttempt(Message message, FileHistoryOperationPtr operation,
                                                          std::optional<QByteArray> initialBytes,
                                                          std::optional<QString> initialDigest, bool userInitiated)
{
    const QString uniqueId = message.uniqueId;
    const QString peerId = message.toDeviceId;
    activeFileAttempts_.insert(uniqueId);
    activeFilePeers_.insert(peerId);
    fileOperations_[uniqueId] = operation;
    wendl::Completer<void> ended;
    state_.attemptEnded.insert_or_assign(uniqueId, ended.future());
    std::exception_ptr error;
    Message result = message;
    try {
        result = co_await latestFile(message);
        // A sent file is still open: until it counts as delivered or read it may have to go out
        // again.
        const bool open = result.status == MessageStatus::pending || result.status == MessageStatus::sending
                          || result.status == MessageStatus::sent;
        if (open && !result.isDelivered && !result.isRead && result.filePath && result.fileSize
            && *result.fileSize <= kSmallFileBytes) {
            MessageRepository &repository = state_.deps.repository;
            // A retry by the user starts from a count of zero. The database and the local copy are
            // changed separately, since result is a value that does not follow the stored row.
            if (userInitiated) {
                co_await outbox_.restartOutbox(uniqueId);
                co_await state_.deps.database.updateRetryCount(uniqueId, 0);
                co_await repository.updateMessageStatus(uniqueId, MessageStatus::pending);
                MessageChanges fresh;
                fresh.retryCount = 0;
                fresh.status = MessageStatus::pending;
                result = result.copyWith(fresh);
            }
            const std::optional<wendl::Json> record = co_await outbox_.readRecord(uniqueId);
            if (!record) {
                wendl::raise<wendl::StateError>("Missing attachment outbox admission");
            }
            // No due time, or one that is not a string, means the attempt may start at once. A due
            // time still ahead sends nothing and spends no retry.
            std::optional<wendl::Timestamp> next;
            if (const wendl::Json *due = wendl::json::field(*record, "fileNextAttempt"); due && due->is_string()) {
                next = wendl::Timestamp::parseIso(wendl::json::toQString(*due));
            }
            const wendl::Timestamp current = state_.transport().protocolNow();
            bool proceed = !next || *next <= current;
            int retryCount = result.retryCount;
            if (proceed && next) {
                // A due next attempt means the previous one saw no receipt.
                if (retryCount >= kFileRetryBudget) {
                    // With a budget of 3, say, due attempts raise the count from 0 to 1, 2 and 3,
                    // and the next due one fails the message instead of sending it.
                    result = co_await outbox_.failOutgoing(result);
                    proceed = false;
                } else {
                    retryCount += 1;
                    co_await state_.deps.database.updateRetryCount(uniqueId, retryCount);
                }
            }
            if (proceed) {
                // The stored content must still be what was admitted.
                QByteArray bytes;
                if (initialBytes) {
                    bytes = *initialBytes;
                } else {
                    bytes = co_await store_.read(*result.filePath);
                }
                // The digest in the outbox record wins over the one passed in, which wins over the
                // one in the message.
                QString expected = initialDigest.value_or(result.fileHash.value_or(QString()));
                if (const wendl::Json *hash = wendl::json::field(*record, "preparedFileHash"); hash && hash->is_string()) {
                    expected = wendl::json::toQString(*hash);
                }
                const QString digest = co_await digestOf(bytes);
                operation->check();
                // Changed content is failed rather than sent, because the bytes no longer match
                // the digest they were admitted with.
                if (bytes.size() != *result.fileSize || digest != expected) {
                    qCWarning(lcService).noquote() << "Attachment unavailable or changed:" << uniqueId;
                    result = co_await outbox_.failOutgoing(result);
                } else {
                    const wendl::Json *safe = wendl::json::field(*record, "preparedVideoSafe");
                    // Only a true boolean lifts the guard. A missing field or another type leaves
                    // a video guarded.
                    const bool videoGuard = isVideo(result.fileName.value_or(QString()), bytes)
                                            && !(safe && safe->is_boolean() && safe->get<bool>());
                    co_await repository.updateMessageStatus(uniqueId, MessageStatus::sending);
                    MessageChanges attempt;
                    attempt.status = MessageStatus::sending;
                    attempt.retryCount = retryCount;
                    // The next due time is written before sending. If the program ends in
                    // mid-transfer, the record already says when to try again.
                    co_await scheduleFileAttempt(uniqueId, retryCount);
                    bool deferred = false;
                    try {
                        // Arguments as locals: no temporary crosses the await.
                        Message next = result.copyWith(attempt);
                        std::optional<QByteArray> held = bytes;
                        std::optional<wendl::FileChunkInventory> noInventory;
                        result = co_await transmitPortableFile(std::move(next), std::move(held), digest, operation,
                                                               false, std::move(noInventory), videoGuard);
                    } catch (const FileReceiverBusy &) {
                        deferred = true;
                    } catch (const PrivateTransferControlThrottled &) {
                        deferred = true;
                    }
                    if (deferred) {
                        // A busy or throttled peer costs no retry; the file waits in the outbox.
                        co_await repository.updateMessageStatus(uniqueId, MessageStatus::pending);
                        result = co_await latestFile(result);
                    }
                }
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Runs after success and failure alike. The marks go before ended completes, so whoever was
    // waiting for the end of this attempt finds file and peer free.
    activeFileAttempts_.erase(uniqueId);
    activeFilePeers_.erase(peerId);
    fileOperations_.erase(uniqueId);
    stopRequested_.erase(uniqueId);
    state_.attemptEnded.erase(uniqueId);
    ended.complete();
    if (error) {
        std::rethrow_exception(error);
    }
    co_return result;
}

// Rewrites the whole record with a new due time, leaving its other fields as read. The wait grows
// with the count: one kAttemptSpacing for 0, two for 1, three for 2. A missing record raises
// StateError, which transmitPortableFile takes to mean that the message has left the outbox.
QCoro::Task<> MessageFiles::scheduleFileAttempt(QString uniqueId, int retryCount)
{
    std::optional<wendl::Json> record = co_await outbox_.readRecord(uniqueId);
    if (!record) {
        wendl::raise<wendl::StateError>("Missing attachment outbox admission");
    }
    const wendl::Timestamp next =
        state_.transport().protocolNow().plusMicros(kAttemptSpacing.count() * (retryCount + 1));
    (*record)["fileNextAttempt"] = wendl::json::fromString(next.toIsoUtc());
    const QString data = wendl::json::writeString(*record);
    co_await state_.outboxStore.put(MessageOutbox::kNamespace, uniqueId, data);
}

// Marks the failure in the outbox record as well as in memory, then fails the message. Without a
// record only the mark in memory is set.
QCoro::Task<Message> MessageFiles::integrityFailure(Message message)
{
    std::optional<wendl::Json> record = co_await outbox_.readRecord(message.uniqueId);
    if (record) {
        (*record)["fileIntegrityFailed"] = true;
        const QString data = wendl::json::writeString(*record);
        co_await state_.outboxStore.put(MessageOutbox::kNamespace, message.uniqueId, data);
    }
    setFlag(integrityFailures_, message.uniqueId, true);
    setFlag(largeFileAwaitingAcceptance_, message.uniqueId, std::nullopt);
    Message failed = co_await outbox_.failOutgoing(message);
    co_return failed;
}

// ---- one transmission ----------------------------------------------------------------------

QCoro::Task<Message> MessageFiles::transmitPortableFile(Message message, std::optional<QByteArray> bytes,
                                                        QString fileHash, FileHistoryOperationPtr operation,
                                                        bool inventoryKnown,
                                                        std::optional<wendl::FileChunkInventory> inventory,
                                                        bool videoGuard)
{
    // One exchange runs in a fixed order: metadata, the peer's inventory, the missing chunks, then
    // a closing message with the digest. Reaching the end sets the status to sent, not delivered.
    const QString uniqueId = message.uniqueId;
    const std::int64_t size = message.fileSize.value_or(0);
    Transmission transmission(message);
    transmission.bytes = bytes.value_or(QByteArray());
    transmission.operation = operation;
    transmission.large = size > kFastRouteBytes;
    transmission.videoGuard = videoGuard;
    transmission.transfer = transferState(uniqueId);
    if (!transmission.transfer) {
        transmission.transfer = std::make_shared<FileTransferState>(MessageStatus::sending, uniqueId, now(),
                                                                    std::nullopt, message.filePath);
    }
    const std::shared_ptr<FileTransferState> transfer = transmission.transfer;
    transfer->phase().setValue(FileTransferPhase::sending);
    registerTransfer(transfer);
    publish(message);

    std::exception_ptr error;
    bool busy = false;
    Message result = message;
    try {
        if (size > kSmallFileBytes) {
            // Disk-size content goes as segments over a direct fast lane, which this side lacks.
            throw LargeFileConsentPending();
        }
        wendl::Json metadata = message.toJson();
        // The local path is blanked before the message goes to the peer, and the digest is the one
        // the caller computed from these bytes.
        metadata["filePath"] = nullptr;
        metadata["fileHash"] = wendl::json::fromString(fileHash);
        co_await fileSend(operation, message.toDeviceId, fileEnvelope(metadata), false, transmission.large);
        if (!inventoryKnown) {
            inventory = co_await fileInventory(operation, message.toDeviceId, uniqueId, size, fileHash);
        }
        // An inventory for another size or digest describes other content under this id, so its
        // offsets must not be used.
        if (inventory && (inventory->fileSize() != size || inventory->fileHash() != fileHash)) {
            wendl::raise<wendl::FormatError>("Conflicting attachment inventory");
        }
        if (inventory && inventory->failed()) {
            result = co_await integrityFailure(message);
        } else if (inventory && inventory->stopped()) {
            co_await cancelFileNow(uniqueId, false);
            result = co_await latestFile(message);
        } else {
            // Without an inventory every chunk is sent. For 2500 bytes and chunks of 1000 the
            // offsets would be 0, 1000 and 2000, and missing 1000 + 1000 + 500. The last block is
            // cut to what remains of the file.
            std::vector<std::int64_t> offsets;
            std::int64_t missing = 0;
            if (inventory) {
                for (const std::int64_t offset : inventory->missingOffsets()) {
                    offsets.push_back(offset);
                    missing += std::max<std::int64_t>(0, std::min<std::int64_t>(size - offset, inventory->blockBytes()));
                }
            } else {
                for (std::int64_t offset = 0; offset < size; offset += kChunkBytes) {
                    offsets.push_back(offset);
                    missing += std::min<std::int64_t>(size - offset, kChunkBytes);
                }
            }
            // If 1000 of 2500 bytes are missing, sent starts at 1500 and progress at 0.6. An empty
            // file has no offsets and counts as complete, which also avoids dividing by zero.
            transmission.sent = size - missing;
            transmission.stopwatch.start();
            transfer->progress().setValue(size == 0 ? 1.0 : double(transmission.sent) / double(size));
            const bool batches =
                inventory && inventory->supportsChunkBatches() && state_.transport().hasFastRoute(message.toDeviceId);
            co_await sendWaves(transmission, offsets, batches);
            // sendWaves returns without an error when the restriction comes on, so the test is
            // repeated here. Otherwise the closing message would follow an incomplete file.
            if (transmission.videoGuard && state_.deps.contactAccess.bindableRestricted().value()) {
                result = co_await outbox_.failOutgoing(message);
            } else {
                // Registered before the closing message leaves, so an answer to it cannot come
                // ahead of this call.
                state_.deps.ackService.addPendingMessage(message, false);
                const wendl::Json done{{"uniqueId", wendl::json::fromString(uniqueId)},
                                       {"done", true},
                                       {"hash", wendl::json::fromString(fileHash)}};
                co_await fileSend(operation, message.toDeviceId, fileEnvelope(done), false, transmission.large);
                co_await state_.deps.repository.updateMessageStatus(uniqueId, MessageStatus::sent);
                result = co_await latestFile(withStatus(message, MessageStatus::sent));
                publish(result);
            }
        }
    } catch (const FileReceiverBusy &) {
        busy = true;
        error = std::current_exception();
    } catch (const PrivateTransferControlThrottled &) {
        busy = true;
        error = std::current_exception();
    } catch (...) {
        error = std::current_exception();
    }
    if (error && !busy) {
        try {
            // This check decides what the error means. If the operation still stands, the error is
            // dropped and the message returns as pending; if it throws, its exception replaces the
            // first one and reaches the caller.
            operation->check();
            error = nullptr;
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            // The file stays in the outbox for the next attempt.
            co_await state_.deps.repository.updateMessageStatus(uniqueId, MessageStatus::pending);
            result = co_await latestFile(withStatus(message, MessageStatus::pending));
            transfer->status().setValue(result.status);
            publish(result);
        }
    }
    // Also runs after a send that succeeded: if no receipt follows, the message becomes due again.
    // The time now counts from the end of the transfer, replacing the one set before it began. A
    // cancelled operation, a busy peer or closed messaging leaves the record alone.
    if (!operation->cancelled() && !busy && !state_.closed) {
        try {
            co_await scheduleFileAttempt(uniqueId, result.retryCount);
        } catch (const wendl::StateError &) {
            // The record is gone: the message left the outbox.
        }
    }
    removeTransfer(uniqueId, transfer.get());
    if (error) {
        std::rethrow_exception(error);
    }
    co_return result;
}

// Sends the chunks in waves of at most kWaveSends and starts a wave only when the sends of the
// previous one have finished, which bounds the data in flight. The transmission is taken by
// reference; that works because transmitPortableFile keeps it in its own frame and awaits this
// call.
QCoro::Task<> MessageFiles::sendWaves(Transmission &transmission, std::vector<std::int64_t> offsets, bool batches)
{
    const Message &message = transmission.message;
    const QString uniqueId = message.uniqueId;
    const std::int64_t size = message.fileSize.value_or(0);
    std::size_t next = 0;
    while (next < offsets.size()) {
        if (transmission.videoGuard && state_.deps.contactAccess.bindableRestricted().value()) {
            co_return;
        }
        // Tested between waves, so a stop takes effect after the wave in progress. The error lands
        // in the handlers of transmitPortableFile, where the operation's check settles it.
        if (state_.closed || stopRequested_.contains(uniqueId)) {
            wendl::raise<wendl::StateError>("Application or transfer stopped");
        }
        std::vector<wendl::Future<void>> wave;
        wendl::Json batch = wendl::Json::array();
        const auto sendBatch = [&]() {
            const wendl::Json payload{{"uniqueId", wendl::json::fromString(uniqueId)}, {"chunks", batch}};
            wave.push_back(wendl::share(
                fileSend(transmission.operation, message.toDeviceId, fileEnvelope(payload), true, true)));
            batch = wendl::Json::array();
        };
        const std::size_t end = std::min<std::size_t>(offsets.size(), next + kWaveSends);
        for (; next < end; ++next) {
            const std::int64_t offset = offsets[next];
            const QByteArray chunk = transmission.bytes.mid(offset, std::min<std::int64_t>(kChunkBytes, size - offset));
            const QString data = wendl::base64Encode(chunk);
            transmission.sent += chunk.size();
            if (batches) {
                batch.push_back(wendl::Json{{"offset", offset}, {"data", wendl::json::fromString(data)}});
                // A batch leaves when full or at the end of the wave, so none is carried over.
                // With batches of 4, a wave of 10 chunks would go as 4, 4 and 2.
                if (batch.size() == std::size_t(kBatchChunks) || next + 1 == end) {
                    sendBatch();
                }
            } else {
                const wendl::Json payload{{"uniqueId", wendl::json::fromString(uniqueId)},
                                          {"offset", offset},
                                          {"chunk", wendl::json::fromString(data)}};
                wave.push_back(wendl::share(fileSend(transmission.operation, message.toDeviceId,
                                                     fileEnvelope(payload), true, transmission.large)));
            }
        }
        for (const wendl::Future<void> &send : wave) {
            co_await send;
        }
        updateProgress(transmission);
    }
}

void MessageFiles::updateProgress(Transmission &transmission)
{
    FileTransferState &transfer = *transmission.transfer;
    const std::int64_t size = transmission.message.fileSize.value_or(0);
    transfer.lastActivity = now();
    transfer.progress().setValue(size == 0 ? 1.0 : double(transmission.sent) / double(size));
    const std::int64_t elapsed = transmission.stopwatch.nsecsElapsed() / 1000;
    // The first wave only sets the starting point, so the rate leaves out what came before it,
    // including bytes the peer already had.
    if (!transmission.firstSample) {
        transmission.firstSample = std::make_pair(elapsed, transmission.sent);
        return;
    }
    const auto [sampledAt, sampledSent] = *transmission.firstSample;
    // Both differences must be positive, which keeps the division below valid. With samples of 100
    // bytes at 1 s and 300 at 3 s and a size of 500, the rate is 100 bytes per second, and the 200
    // bytes left give 2 s.
    if (transmission.sent > sampledSent && elapsed > sampledAt) {
        // The average rate since the first sample.
        const double left = std::ceil(double(elapsed - sampledAt) * double(size - transmission.sent)
                                      / double(transmission.sent - sampledSent));
        transfer.remaining().setValue(wendl::Micros(std::int64_t(left)));
    }
}

} // namespace wendloper

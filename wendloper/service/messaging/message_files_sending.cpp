// The sending side of files: admission, the attempt and one transmission.
#include "service/messaging/message_files.h"

#include "media/image_pixels.h"
#include "media/media_exceptions.h"
#include "service/attachments/media_optimization_service.h"
#include "media/video_metadata.h"
#include "repository/database_errors.h"
#include "service/messaging/ack_service.h"
#include "service/attachments/attachment_store.h"
#include "service/storage/database_service.h"
#include "service/shell/error_handler_service.h"
#include "service/transfers/file_transfer_errors.h"
#include "service/account/local_profile.h"
#include "service/messaging/message_outbox.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/messaging_peers.h"
#include "service/messaging/messaging_transport.h"
#include "service/core/service_log.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/random.h"
#include "files/attachment_reader.h"
#include "files/disk_worker.h"
#include "files/send_file_blocks.h"

#include <QElapsedTimer>
#include <QTimer>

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

ApplicationEnvelope fileEnvelope(wendl::Json payload)
{
    return ApplicationEnvelope(ApplicationType::file, std::move(payload));
}

} // namespace

// What one transmission keeps while it runs.
struct MessageFiles::Transmission {
    // Shared by sendWaves, sendDiskBlocks and updateProgress. It is a local of
    // transmitPortableFile, which awaits the first two, so the references they hold stay valid.
    explicit Transmission(Message file) : message(std::move(file)) {}

    Message message;
    // Read by sendWaves. For disk files the blocks come from the attachment reader instead.
    QByteArray bytes;
    FileHistoryOperationPtr operation;
    std::shared_ptr<FileTransferState> transfer;
    bool large = false;
    // While this is set, a contact restriction that is switched on during the transfer stops the
    // sending.
    bool videoGuard = false;
    // Starts with the bytes the receiver already has, so a resumed file does not begin at zero.
    std::int64_t sent = 0;
    QElapsedTimer stopwatch;
    std::optional<std::pair<std::int64_t, std::int64_t>> firstSample; // elapsed µs, sent
};

// Larger content is hashed on the worker so that the calling thread is not held up. The lambda
// keeps its own QByteArray, which shares the data instead of duplicating it.
QCoro::Task<QString> MessageFiles::digestOf(QByteArray bytes)
{
    if (bytes.size() <= kFastRouteBytes) {
        co_return attachmentDigest(bytes);
    }
    QCoro::Task<QString> hashing = wendl::onWorker([bytes]() { return attachmentDigest(bytes); });
    QString digest = co_await std::move(hashing);
    co_return digest;
}

// Above kSmallFileBytes a direct fast route is required; up to that size any fast route will do.
bool MessageFiles::hasFileRoute(const QString &peerId, std::int64_t size) const
{
    const MessagingTransport &transport = state_.transport();
    return size <= kSmallFileBytes ? transport.hasFastRoute(peerId) : transport.hasDirectFastRoute(peerId);
}

// A known answer is returned without asking the transport. The question goes through
// operation->network, so it belongs to the operation like the other peer calls.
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
    // Turns timeouts and state errors of a peer call into FilePeerUnavailable, so callers have one
    // exception for a peer that cannot be reached. Erased and stopped transfers are caught first
    // because handlers are tried in order, and they must pass unchanged. Other errors, such as a
    // FormatError, also pass through as they are.
    try {
        // An await without a result has nothing to keep in a variable, so the void case needs a
        // branch of its own.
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

// The layers are fixed: the transport call runs inside operation->network, and fileControl wraps
// both to translate their errors. sendSegment and fileInventory are built the same way.
QCoro::Task<> MessageFiles::fileSend(FileHistoryOperationPtr operation, QString peerId, ApplicationEnvelope envelope,
                                     bool bulk, bool large)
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

// An empty result is a valid answer and not an error. transmitPortableFile then sends a small file
// completely and treats a disk file as still waiting for consent.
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

// For callers that need a definite answer: no reply in time becomes an exception here, where
// askDiskFiles returns an empty value.
QCoro::Task<bool> MessageFiles::acceptsDiskFiles(QString peerId)
{
    const std::optional<bool> supported = co_await askDiskFiles(peerId);
    if (!supported) {
        throw FilePeerUnavailable();
    }
    co_return *supported;
}

// Has three outcomes. False means that the peer is not allowed or has said no, true means that it
// supports disk files, and an empty value means that no answer came in time. A peer that is not
// allowed is not asked.
QCoro::Task<std::optional<bool>> MessageFiles::askDiskFiles(QString peerId)
{
    if (!filePeerAllowed(peerId)) {
        co_return false;
    }
    std::function<QCoro::Task<std::optional<bool>>()> ask = [this, peerId]() { return diskFilesAnswer(peerId); };
    const std::optional<bool> supported = co_await fileControl<std::optional<bool>>(ask);
    co_return supported;
}

// Catches the timeout inside the call that fileControl wraps. One level further out it would
// already have become FilePeerUnavailable, and the empty answer would be lost.
QCoro::Task<std::optional<bool>> MessageFiles::diskFilesAnswer(QString peerId)
{
    try {
        const bool supported = co_await state_.transport().supportsLargeFileTransfers(peerId);
        co_return supported;
    } catch (const wendl::TimeoutError &) {
        // A loaded peer may answer after the control's wait; only an answer says "no".
        co_return std::nullopt;
    }
}

// ---- admission -----------------------------------------------------------------------------

QCoro::Task<Message> MessageFiles::sendPortableFile(AttachmentFilePtr file, QString toDeviceId, QString toDisplayName,
                                                    PortableFileOptions options)
{
    if (state_.closed) {
        wendl::raise<wendl::StateError>("Messaging is closed");
    }
    std::function<QCoro::Task<Message>(FileHistoryOperationPtr)> admit =
        [this, file, toDeviceId, toDisplayName, options](FileHistoryOperationPtr operation) {
            return admitPortableFile(operation, file, toDeviceId, toDisplayName, options);
        };
    // The admission is tracked in the background set as well as awaited here, so it is registered
    // there for as long as it runs.
    wendl::Future<Message> admitted = state_.background.track(state_.fileGate.run<Message>(admit));
    Message result = co_await admitted;
    co_return result;
}

// Prepares the file, stores a private copy, puts the message into the outbox and then starts the
// first attempt. The order matters: once the outbox holds the message, a failed attempt costs
// nothing but time, because a later one can read the stored copy.
QCoro::Task<Message> MessageFiles::admitPortableFile(FileHistoryOperationPtr operation, AttachmentFilePtr file,
                                                     QString toDeviceId, QString toDisplayName,
                                                     PortableFileOptions options)
{
    // Called again after the longer awaits, since the operation can end or the caller can lose
    // interest while this coroutine is suspended.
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
    try {
        // The first try tells the preparation whether a suitable route is missing. The handler is
        // left empty because co_await is not allowed in a catch block; the unset pointer carries
        // the outcome to the test below.
        prepared = co_await media_.prepareAttachment(file, !hasFileRoute(toDeviceId, file->length()),
                                                     options.imageHint);
    } catch (const FastRouteRequiredException &) {
        // Handled below once the lane question is answered.
    }
    // No prepared file means that a fast route was required. If the transport can prepare a lane,
    // the preparation is repeated without that demand; otherwise the same exception goes to the
    // caller with the actual length.
    if (!prepared) {
        const bool lane = co_await canPrepareLane(operation, lanPreparable);
        if (!lane) {
            throw FastRouteRequiredException(file->length(), kFastRouteBytes);
        }
        prepared = co_await media_.prepareAttachment(file, false, options.imageHint);
    }
    checkOpen("Messaging closed during preparation");
    check();
    // The limits below use the prepared length, which can differ from the length of the file that
    // was picked.
    const std::int64_t size = prepared->length();
    if (size > maxAttachmentBytes) {
        wendl::raise<wendl::ArgumentError>("File too large");
    }
    const bool disk = size > kSmallFileBytes;
    if (disk) {
        // Without an answer in time the file is admitted: its attempts ask again, on the
        // availability back-off, before the offer goes out or the file is failed.
        const std::optional<bool> supported = co_await askDiskFiles(toDeviceId);
        // Comparing the optional with false matches a definite no. An empty value, meaning no
        // answer yet, is let through.
        if (supported == false) {
            throw LargeFileUnsupportedException();
        }
    }
    // Asked again for the prepared size, because the first question was about the source file.
    // Files of at most kFastRouteBytes skip this, as they can travel without a fast route.
    if (size > kFastRouteBytes && !hasFileRoute(toDeviceId, size)) {
        const bool lane = co_await canPrepareLane(operation, lanPreparable);
        if (!lane) {
            throw FastRouteRequiredException(size, kFastRouteBytes);
        }
    }
    // Reads at most 64 bytes for the type check, and no more than the file has: a 20-byte file
    // gives 20.
    const bool video = isVideoAttachment(prepared->name(), prepared->readHeader(std::min<std::int64_t>(size, 64)));
    const bool restricted = state_.deps.contactAccess.bindableRestricted().value();
    QByteArray bytes;
    std::optional<bool> videoSafe;
    if (!disk) {
        bytes = co_await prepared->readAll();
        // The limits above were applied to the earlier length, so a file that has grown or shrunk
        // since then is refused instead of being sent under a wrong size.
        if (bytes.size() != size || bytes.size() > kSmallFileBytes) {
            wendl::raise<wendl::StateError>("Attachment changed during preparation");
        }
        // The bytes are changed in place, so the later store and digest see the cleaned content. A
        // preparation error counts as not clean. Such a video is refused when the contact is
        // restricted or the options disallow metadata; with no restriction and allowVideoMetadata
        // set, it goes on with videoSafe false.
        if (video) {
            bool clean = false;
            try {
                clean = co_await removeVideoLocationFromBytes(bytes);
            } catch (const VideoPreparationException &) {
                clean = false;
            }
            if (!clean && (restricted || !options.allowVideoMetadata)) {
                throw VideoPreparationException();
            }
            videoSafe = clean;
        }
    }
    checkOpen("Messaging closed during preparation");
    check();

    // A draft from the caller, as used for push-to-talk clips, is taken as it is. Without one the
    // fields are filled in here from the prepared file.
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
    // The id stays in the set until the block below has ended. Errors are held in a pointer
    // instead of leaving directly, so the erase further down runs on both paths.
    admittingFiles_.insert(uniqueId);
    std::optional<QString> storedPath;
    std::exception_ptr error;
    Message result = message;
    try {
        QString path;
        QString digest;
        std::int64_t storedSize = size;
        const QString name = prepared->name();
        if (disk) {
            // The same rule as for small videos, but applied while the file is imported, because
            // its bytes are not loaded into memory here.
            const bool removeLocation = restricted || !options.allowVideoMetadata;
            const StoredAttachment stored = co_await store_.importFile(uniqueId, name, prepared, removeLocation);
            path = stored.path;
            digest = stored.sha256;
            // Size and digest are taken from the stored copy, not from the source, because they
            // have to describe the bytes that will be sent.
            storedSize = stored.size;
            videoSafe = stored.videoSafe;
        } else {
            path = co_await store_.store(uniqueId, name, bytes);
            digest = co_await digestOf(bytes);
        }
        storedPath = path;
        // The last test for closing before the message enters the outbox.
        checkOpen("Messaging closed during attachment storage");
        MessageChanges changes;
        changes.filePath = path;
        changes.fileName = prepared->name();
        changes.fileSize = storedSize;
        changes.fileHash = digest;
        changes.status = MessageStatus::pending;
        const Message draft = message.copyWith(changes);
        const std::optional<QString> preparedHash = digest;
        // canAdmit goes along, so the outbox can still turn the message down at the moment of
        // storing. Nothing has been published or sent up to here.
        Message stored = co_await outbox_.storeOutgoing(draft, false, options.canAdmit, preparedHash, videoSafe);
        operation->check();
        // Released after both the copy and the outbox record exist, since sending no longer needs
        // the source. A failure is logged and goes no further: the message is already admitted.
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
            // A disk file is passed without bytes, and its attempt reads from the stored path.
            const std::optional<QByteArray> initial = disk ? std::nullopt : std::optional<QByteArray>(bytes);
            // The lambda takes its values as parameters and captures nothing. Parameters are
            // copied into the coroutine frame, whereas captures would vanish with the temporary
            // lambda object at the first suspension.
            state_.background.track([](MessageFiles *self, Message message, std::optional<QByteArray> initial,
                                       std::optional<QString> digest) -> QCoro::Task<> {
                try {
                    // Runs apart from the caller, who gets the stored message at once. Erased and
                    // stopped transfers end without a message, and other failures are logged while
                    // the outbox keeps the file for a later attempt.
                    co_await self->attemptPortableFile(message, initial, digest, false, false);
                } catch (const FileHistoryErasedException &) {
                } catch (const FileTransferStoppedException &) {
                } catch (const std::exception &failure) {
                    const wendl::WendlError *known = dynamic_cast<const wendl::WendlError *>(&failure);
                    qCInfo(lcService).noquote().nospace() << "Deferred file attempt retained in outbox ("
                                                          << (known ? known->typeName() : "exception") << ")";
                }
            }(this, stored, initial, preparedHash));
            result = stored;
        } else {
            // The flag moves the await of latestFile out of the handler, where co_await is not
            // allowed. A stopped transfer is not an error for the caller, who receives the message
            // in its latest state.
            bool stopped = false;
            try {
                const std::optional<QByteArray> initial = disk ? std::nullopt : std::optional<QByteArray>(bytes);
                result = co_await attemptPortableFile(stored, initial, preparedHash, true, false);
            } catch (const FileTransferStoppedException &) {
                stopped = true;
            }
            if (stopped) {
                result = co_await latestFile(stored);
            }
            operation->check();
        }
    } catch (const MessageAdmissionCancelled &) {
        error = std::current_exception();
    } catch (...) {
        error = std::current_exception();
        // Clearing the path keeps the stored file. An error can arise after storeOutgoing has
        // saved a message that points to it, and a later attempt would need it. A cancelled
        // admission leaves the path set, and the file is deleted below.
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

// Reports most failures through the error handler and returns an empty value.
// ImagePreparationException is the exception that reaches the caller.
QCoro::Task<std::optional<Message>> MessageFiles::sendFile(QString fileName, QString filePath, QString toDeviceId,
                                                           QString toDisplayName)
{
    QString name = fileName;
    // Reduces the name to its last segment for both kinds of separator: "a\b\c.png" becomes
    // "a/b/c.png" and then "c.png". Without a separator lastIndexOf gives -1, so the cut starts at
    // 0 and the name stays whole.
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    try {
        if (state_.transport().usesSecureTransport(toDeviceId)) {
            const AttachmentFilePtr file = std::make_shared<NamedPathFile>(filePath, name);
            const PortableFileOptions options;
            Message sent = co_await sendPortableFile(file, toDeviceId, toDisplayName, options);
            co_return sent;
        }
        // An unknown endpoint gives an empty result without a report. For a known one the error
        // raised below lands in the general handler, which reports it before the empty result is
        // returned.
        if (!state_.deps.connectionService.getEndpointId(toDeviceId)) {
            co_return std::nullopt;
        }
        // Nearby connections exist only on Android.
        wendl::raise<wendl::UnsupportedError>("Nearby requires Android");
    } catch (const ImagePreparationException &) {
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

// Returns false when messaging is closed at the start or the clip is no longer wanted. Other
// failures leave as exceptions, so false does not stand for an error.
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
    // Passes the caller's condition into the admission, where it is tested repeatedly up to the
    // outbox. A clip dropped during preparation is therefore not sent.
    options.canAdmit = stillWanted;
    options.draft = draft;
    // The call returns once the clip is in the outbox; the transmission itself runs in the
    // background.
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

// The local path is blanked before the message leaves the device, and the digest is written in
// explicitly. The receiver needs that digest up front for disk files.
QCoro::Task<> MessageFiles::sendMetadata(FileHistoryOperationPtr operation, Message message, QString fileHash)
{
    wendl::Json metadata = message.toJson();
    metadata["filePath"] = nullptr;
    metadata["fileHash"] = wendl::json::fromString(fileHash);
    ApplicationEnvelope envelope = fileEnvelope(metadata);
    co_await fileSend(operation, message.toDeviceId, std::move(envelope), false, false);
}

// Writes the mark into the outbox record before failing the message, and sets the same flag in
// memory. If the record is already gone, the flags and the failed status are still set.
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
    // Runs one attempt: metadata, inventory, the missing pieces, then the completion. Errors are
    // collected so that the status, the reader, the next attempt and the transfer state are dealt
    // with in a fixed order at the end.
    const QString uniqueId = message.uniqueId;
    const std::int64_t size = message.fileSize.value_or(0);
    Transmission transmission(message);
    transmission.bytes = bytes.value_or(QByteArray());
    transmission.operation = operation;
    transmission.large = size > kFastRouteBytes;
    transmission.videoGuard = videoGuard;
    transmission.transfer = transferState(uniqueId);
    // An attempt may start without a state, for example a first one. A new state begins as sending
    // and, like a reused one, is registered before the message is published.
    if (!transmission.transfer) {
        transmission.transfer = std::make_shared<FileTransferState>(MessageStatus::sending, uniqueId, now(),
                                                                    std::nullopt, message.filePath);
    }
    const std::shared_ptr<FileTransferState> transfer = transmission.transfer;
    transfer->phase().setValue(FileTransferPhase::sending);
    registerTransfer(transfer);
    publish(message);

    const bool disk = size > kSmallFileBytes;
    std::shared_ptr<wendl::AttachmentReader> reader;
    std::exception_ptr error;
    bool busy = false;
    Message result = message;
    try {
        // Opened before the metadata goes out, so an unreadable file fails before the peer hears
        // of this attempt.
        if (disk) {
            const QString path = message.filePath.value_or(QString());
            std::unique_ptr<wendl::AttachmentReader> opened = co_await store_.openReader(path);
            reader = std::move(opened);
        }
        wendl::Json metadata = message.toJson();
        metadata["filePath"] = nullptr;
        metadata["fileHash"] = wendl::json::fromString(fileHash);
        ApplicationEnvelope metadataEnvelope = fileEnvelope(metadata);
        // The metadata has to come first: the receiver refuses content for a message it does not
        // know, and it answers a disk inventory from the message it has stored.
        co_await fileSend(operation, message.toDeviceId, std::move(metadataEnvelope), false, transmission.large);
        // The separate flag is needed because an empty inventory can also mean that the caller has
        // already asked and received none.
        if (!inventoryKnown) {
            inventory = co_await fileInventory(operation, message.toDeviceId, uniqueId, size, fileHash);
        }
        // Offsets that belong to another size or digest would lead to sending the wrong pieces, so
        // the attempt ends here.
        if (inventory && (inventory->fileSize() != size || inventory->fileHash() != fileHash)) {
            wendl::raise<wendl::FormatError>("Conflicting attachment inventory");
        }
        // This is caught below like other errors: while the operation is still valid, the message
        // goes back to pending and another attempt is scheduled.
        if (disk && (!inventory || inventory->awaitingAcceptance())) {
            throw LargeFileConsentPending();
        }
        if (inventory && inventory->failed()) {
            result = co_await integrityFailure(message);
        } else if (inventory && inventory->stopped()) {
            co_await cancelFileNow(uniqueId, false);
            result = co_await latestFile(message);
        } else {
            std::vector<std::int64_t> offsets;
            std::int64_t missing = 0;
            // Adds up what the receiver lacks, with a short last block counted at its real length.
            // For 100 bytes in blocks of 40 with 40 and 80 missing, that is 40 plus 20, so 60 are
            // missing and 40 count as sent. The lower bound of zero keeps an offset beyond the end
            // from reducing the sum.
            if (inventory) {
                for (const std::int64_t offset : inventory->missingOffsets()) {
                    offsets.push_back(offset);
                    missing += std::max<std::int64_t>(0, std::min<std::int64_t>(size - offset, inventory->blockBytes()));
                }
            } else {
                // Without an inventory the whole file is listed and sent starts at zero.
                const std::int64_t unit = disk ? kSegmentBytes : kChunkBytes;
                for (std::int64_t offset = 0; offset < size; offset += unit) {
                    offsets.push_back(offset);
                    missing += std::min<std::int64_t>(size - offset, unit);
                }
            }
            transmission.sent = size - missing;
            transmission.stopwatch.start();
            transfer->progress().setValue(size == 0 ? 1.0 : double(transmission.sent) / double(size));
            if (disk) {
                co_await sendDiskBlocks(transmission, offsets, reader);
                transfer->phase().setValue(FileTransferPhase::verifying);
                transfer->remaining().setValue(std::nullopt);
            } else {
                // Both are needed: the receiver must have said that it takes batches, and a fast
                // route must exist right now.
                const bool batches = inventory && inventory->supportsChunkBatches()
                                     && state_.transport().hasFastRoute(message.toDeviceId);
                co_await sendWaves(transmission, offsets, batches);
            }
            // sendWaves returns without an error when the guard stops it, so the same condition is
            // tested again here. Without this, a file that was sent in part would be followed by a
            // completion.
            if (transmission.videoGuard && state_.deps.contactAccess.bindableRestricted().value()) {
                result = co_await outbox_.failOutgoing(message);
            } else {
                // Registered before the completion goes out, because the receiver's receipt can
                // come back while that send is still being awaited.
                state_.deps.ackService.addPendingMessage(message, false);
                const wendl::Json done{{"uniqueId", wendl::json::fromString(uniqueId)},
                                       {"done", true},
                                       {"hash", wendl::json::fromString(fileHash)}};
                ApplicationEnvelope doneEnvelope = fileEnvelope(done);
                co_await fileSend(operation, message.toDeviceId, std::move(doneEnvelope), false, transmission.large);
                co_await state_.deps.repository.updateMessageStatus(uniqueId, MessageStatus::sent);
                const Message sentCopy = withStatus(message, MessageStatus::sent);
                result = co_await latestFile(sentCopy);
                publish(result);
            }
        }
    } catch (const FileReceiverBusy &) {
        // A busy receiver is handled apart from other errors: the message is not set back to
        // pending and no attempt is scheduled here. The exception goes to the caller, who has to
        // deal with the delay.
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
            // Decides what becomes of the error. If the operation is still valid, the error is
            // cleared and the message returns to pending, so a peer that went away ends in a
            // normal return. If the check throws, its exception replaces the first one and is
            // passed on.
            operation->check();
            error = nullptr;
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            // The file stays in the outbox for the next attempt.
            co_await state_.deps.repository.updateMessageStatus(uniqueId, MessageStatus::pending);
            const Message pendingCopy = withStatus(message, MessageStatus::pending);
            result = co_await latestFile(pendingCopy);
            transfer->status().setValue(result.status);
            publish(result);
        }
    }
    // Reached after success and failure alike, so the reader is closed in both cases. A failing
    // close is logged and does not change the result of the attempt.
    if (reader) {
        try {
            co_await reader->close();
        } catch (...) {
            qCWarning(lcService).noquote()
                << "Closing the attachment reader failed:" << wendl::describeException(std::current_exception());
        }
    }
    // Also runs after a successful send, so a file that remains in the outbox gets another attempt
    // later. A cancelled operation, a busy receiver or closed messaging schedules nothing.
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

// Sends the chunks in waves of up to kWaveSends. The sends of a wave run together, and the next
// wave starts when they have finished, which limits how much is under way at once.
QCoro::Task<> MessageFiles::sendWaves(Transmission &transmission, std::vector<std::int64_t> offsets, bool batches)
{
    const Message &message = transmission.message;
    const QString uniqueId = message.uniqueId;
    const std::int64_t size = message.fileSize.value_or(0);
    std::size_t next = 0;
    while (next < offsets.size()) {
        // Ends quietly, unlike the check below. transmitPortableFile tests the same condition
        // afterwards and fails the message.
        if (transmission.videoGuard && state_.deps.contactAccess.bindableRestricted().value()) {
            co_return;
        }
        // Tested once per wave, so a stop takes effect after the sends already started and not in
        // the middle of them.
        if (state_.closed || stopRequested_.contains(uniqueId)) {
            wendl::raise<wendl::StateError>("Application or transfer stopped");
        }
        std::vector<wendl::Future<void>> wave;
        wendl::Json batch = wendl::Json::array();
        // Sends what has been collected and starts a new array. The payload is built before the
        // reset, so it keeps its own copy of the chunks.
        const auto sendBatch = [&]() {
            const wendl::Json payload{{"uniqueId", wendl::json::fromString(uniqueId)}, {"chunks", batch}};
            ApplicationEnvelope envelope = fileEnvelope(payload);
            wave.push_back(
                wendl::share(fileSend(transmission.operation, message.toDeviceId, std::move(envelope), true, true)));
            batch = wendl::Json::array();
        };
        const std::size_t end = std::min<std::size_t>(offsets.size(), next + kWaveSends);
        for (; next < end; ++next) {
            const std::int64_t offset = offsets[next];
            // The last chunk is shorter: with 100 bytes and chunks of 40, offset 80 gives 20
            // bytes.
            const QByteArray chunk = transmission.bytes.mid(offset, std::min<std::int64_t>(kChunkBytes, size - offset));
            const QString data = wendl::base64Encode(chunk);
            // Counted when the chunk is prepared, but shown by updateProgress after the wave has
            // finished, so the display does not run ahead of the sends.
            transmission.sent += chunk.size();
            if (batches) {
                batch.push_back(wendl::Json{{"offset", offset}, {"data", wendl::json::fromString(data)}});
                // A batch goes out when it is full or when the wave ends, so none reaches into the
                // next wave. If a wave had 10 chunks and a batch 4, the batches would hold 4, 4
                // and 2.
                if (batch.size() == std::size_t(kBatchChunks) || next + 1 == end) {
                    sendBatch();
                }
            } else {
                const wendl::Json payload{{"uniqueId", wendl::json::fromString(uniqueId)},
                                          {"offset", offset},
                                          {"chunk", wendl::json::fromString(data)}};
                ApplicationEnvelope envelope = fileEnvelope(payload);
                wave.push_back(wendl::share(
                    fileSend(transmission.operation, message.toDeviceId, std::move(envelope), true,
                             transmission.large)));
            }
        }
        for (const wendl::Future<void> &send : wave) {
            co_await send;
        }
        updateProgress(transmission);
    }
}

// Supplies the reading, sending, progress and stop functions, and leaves the order of the blocks
// to wendl::sendFileBlocks. The reader is opened and closed by transmitPortableFile, so it must
// stay open until this await ends.
QCoro::Task<> MessageFiles::sendDiskBlocks(Transmission &transmission, std::vector<std::int64_t> blocks,
                                           std::shared_ptr<wendl::AttachmentReader> reader)
{
    const Message &message = transmission.message;
    const QString uniqueId = message.uniqueId;
    const QString peerId = message.toDeviceId;
    const FileHistoryOperationPtr operation = transmission.operation;
    wendl::FileBlockSender sender;
    sender.read = [reader](qint64 start, qint64 end) { return reader->read(start, end); };
    sender.send = [this, operation, peerId, uniqueId](qint64 offset, QByteArray bytes, bool committed) {
        return sendSegment(operation, peerId, uniqueId, offset, bytes, committed);
    };
    sender.blockSent = [this, &transmission](qint64 length) {
        transmission.sent += length;
        updateProgress(transmission);
    };
    // Unlike sendWaves, this raises for a changed restriction too, because an exception is the way
    // to make sendFileBlocks stop.
    sender.stopCheck = [this, &transmission, uniqueId]() {
        transmission.operation->check();
        if (state_.closed || stopRequested_.contains(uniqueId)
            || (transmission.videoGuard && state_.deps.contactAccess.bindableRestricted().value())) {
            wendl::raise<wendl::StateError>("Application, transfer or media policy changed");
        }
    };
    // Derived from the file size alone, as in diskInventory on the receiving side, so both ends
    // use the same block boundaries.
    const wendl::FileTransferLayout layout(message.fileSize.value_or(0));
    // Copied element by element because std::int64_t and qint64 can be different types, and the
    // vectors would then not convert.
    const std::vector<qint64> starts(blocks.begin(), blocks.end());
    co_await wendl::sendFileBlocks(starts, layout, sender);
}

// Segments skip the JSON envelope and go through sendFileSegment, yet they keep the same operation
// check and error translation as fileSend.
QCoro::Task<> MessageFiles::sendSegment(FileHistoryOperationPtr operation, QString peerId, QString uniqueId,
                                        std::int64_t offset, QByteArray bytes, bool committed)
{
    std::function<QCoro::Task<>()> segment = [this, peerId, uniqueId, offset, bytes, committed]() {
        return state_.transport().sendFileSegment(peerId, uniqueId, offset, bytes, committed);
    };
    const std::function<QCoro::Task<>()> call = [operation, segment]() { return operation->network<void>(segment); };
    co_await fileControl<void>(call);
}

// Called after each wave or block. The first call notes a starting point, and later ones estimate
// the time left from the average rate since then.
void MessageFiles::updateProgress(Transmission &transmission)
{
    FileTransferState &transfer = *transmission.transfer;
    const std::int64_t size = transmission.message.fileSize.value_or(0);
    transfer.lastActivity = now();
    transfer.progress().setValue(size == 0 ? 1.0 : double(transmission.sent) / double(size));
    const std::int64_t elapsed = transmission.stopwatch.nsecsElapsed() / 1000;
    // The baseline is taken here and not at zero, because sent already includes bytes from earlier
    // attempts, which would make the rate look far too high.
    if (!transmission.firstSample) {
        transmission.firstSample = std::make_pair(elapsed, transmission.sent);
        return;
    }
    const auto [sampledAt, sampledSent] = *transmission.firstSample;
    // Both differences must be positive, since one is the divisor and the other would give an
    // estimate of zero. From 100 bytes at 1000000 µs to 500 at 3000000 µs, with a size of 1100,
    // the result is 2000000 * 600 / 400 = 3000000 µs.
    if (transmission.sent > sampledSent && elapsed > sampledAt) {
        // The average rate since the first sample.
        const double left = std::ceil(double(elapsed - sampledAt) * double(size - transmission.sent)
                                      / double(transmission.sent - sampledSent));
        transfer.remaining().setValue(wendl::Micros(std::int64_t(left)));
    }
}

} // namespace wendloper

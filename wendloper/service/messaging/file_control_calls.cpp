/*
 * Answers the file calls that a peer makes on the control channel and reads the answers that peers
 * give to inventory requests. Both directions share one JSON form: an inventory or busy answer
 * repeats the id, size and hash of the request, so the asker can tell that it concerns its file.
 * The functions keep no state of their own and act through the MessageFiles passed in. Permission
 * is tested before a call is served, except for a stop.
 */
#include "service/messaging/file_control_calls.h"

#include "service/transfers/file_transfer_errors.h"
#include "service/storage/incoming_file_slots.h"
#include "service/messaging/message_files.h"
#include "service/core/service_log.h"

#include "core/async.h"
#include "core/bytes.h"
#include "core/errors.h"

namespace wendloper {

std::optional<QString> FileControlCalls::uniqueIdOf(const wendl::Json &body)
{
    const wendl::Json *uniqueId = wendl::json::field(body, "uniqueId");
    if (!uniqueId || !uniqueId->is_string()) {
        return std::nullopt;
    }
    const QString id = wendl::json::toQString(*uniqueId);
    // An id of 128 characters passes and one of 129 gives none, as does an empty one.
    // MessageFiles::serializeFile raises on the same limits, so an id accepted here is not refused
    // there.
    if (id.isEmpty() || id.size() > MessageFiles::kMaxUniqueIdLength) {
        return std::nullopt;
    }
    return id;
}

wendl::Json FileControlCalls::inventoryRequest(const QString &uniqueId, qint64 fileSize, const QString &fileHash)
{
    // The same builder makes the request and the base of its answers, which keeps names and value
    // types equal for the comparison in readInventory.
    return wendl::Json{{"uniqueId", wendl::json::fromString(uniqueId)},
                       {"fileSize", fileSize},
                       {"fileHash", wendl::json::fromString(fileHash)}};
}

QCoro::Task<std::optional<wendl::Json>> FileControlCalls::answer(MessageFiles &files, QString ownId, QString peerId,
                                                                 QString method, wendl::Json body)
{
    // The peer is tested before `peerId` is moved into the call below; afterwards the string may
    // be empty.
    const bool permitted = files.filePeerAllowed(peerId);
    QCoro::Task<std::optional<wendl::Json>> answering =
        answer(files, std::move(ownId), std::move(peerId), std::move(method), std::move(body), permitted);
    co_return co_await std::move(answering);
}

wendl::Json FileControlCalls::capabilitiesAnswer()
{
    return wendl::Json{{"fileResume", 1}, {"fileDiskResume", 1}};
}

QCoro::Task<std::optional<wendl::Json>> FileControlCalls::answer(MessageFiles &files, QString ownId, QString peerId,
                                                                 QString method, wendl::Json body, bool peerPermitted)
{
    const bool known = method == QLatin1String("capabilities") || method == QLatin1String("fileInventory")
                       || method == QLatin1String("fileReady") || method == QLatin1String("fileCancel");
    if (!known) {
        // No value differs from an empty object: the caller can tell a method that is no file call
        // from a file call with nothing to report.
        co_return std::nullopt;
    }
    const std::optional<QString> uniqueId = uniqueIdOf(body);
    // A stop comes before the permission test, so a peer that has been blocked or has lost consent
    // can still end a transfer. For a file sent from here, stopFileFromPeer raises unless the peer
    // is its recipient, and that error reaches the caller.
    if (method == QLatin1String("fileCancel")) {
        if (uniqueId) {
            co_await files.stopFileFromPeer(peerId, *uniqueId);
        }
        co_return wendl::Json::object();
    }
    // For "fileReady" a refused peer gets the same empty object as an accepted one.
    if (!peerPermitted) {
        co_return wendl::Json::object();
    }
    if (method == QLatin1String("capabilities")) {
        co_return capabilitiesAnswer();
    }
    if (method == QLatin1String("fileReady")) {
        if (uniqueId) {
            // The resume that follows runs on its own; its failure is not the caller's.
            wendl::runDetached(
                [](MessageFiles &files, QString peerId, QString uniqueId) -> QCoro::Task<> {
                    // The lambda takes its values as parameters instead of captures: parameters
                    // are kept in the coroutine frame, while captures would end with the temporary
                    // lambda and leave the detached work with dangling values. `files` is a
                    // reference and must outlive that work.
                    try {
                        co_await files.largeFileReadyFromPeer(peerId, uniqueId);
                    } catch (const std::exception &error) {
                        qCDebug(lcService).noquote() << "File ready notice ignored:" << error.what();
                    }
                }(files, peerId, *uniqueId),
                QStringLiteral("file ready"));
        }
        co_return wendl::Json::object();
    }
    // What remains is "fileInventory". Types are checked before conversion, so a size written as
    // 12.0 or as text gives "unavailable" instead of an exception.
    const wendl::Json *size = wendl::json::field(body, "fileSize");
    const wendl::Json *hash = wendl::json::field(body, "fileHash");
    if (!uniqueId || !size || !size->is_number_integer() || !hash || !hash->is_string()) {
        co_return unavailableAnswer();
    }
    const QString fileHash = wendl::json::toQString(*hash);
    const qint64 fileSize = size->get<qint64>();
    std::optional<wendl::FileChunkInventory> inventory;
    bool busy = false;
    try {
        inventory = co_await files.incomingFileInventory(fileHash, *uniqueId, ownId, peerId, fileSize);
    } catch (const IncomingFileCapacityReached &) {
        // A full receiver is kept apart from a missing inventory because the asker reacts
        // differently: readInventory throws FileReceiverBusy for the one and StateError for the
        // other. Exceptions of other types pass on to the caller.
        busy = true;
    } catch (const wendl::FormatError &) {
        // A malformed request or record: no inventory.
    } catch (const wendl::StateError &) {
        // No inventory of this file here.
    }
    if (busy) {
        co_return busyAnswer(*uniqueId, fileSize, fileHash);
    }
    if (!inventory) {
        co_return unavailableAnswer();
    }
    co_return inventoryAnswer(*uniqueId, fileSize, fileHash, *inventory);
}

wendl::Json FileControlCalls::inventoryAnswer(const QString &uniqueId, qint64 fileSize, const QString &fileHash,
                                              const wendl::FileChunkInventory &inventory)
{
    wendl::Json answer = inventoryRequest(uniqueId, fileSize, fileHash);
    // JSON has no binary type, so the encoded inventory travels as base64 text.
    answer["receivedChunks"] = wendl::json::fromString(wendl::base64Encode(inventory.encode()));
    answer["fileChunkBatch"] = 1;
    // The block size is told only above the small-file limit. readInventory uses kFileChunkSize up
    // to that limit without looking at the field, so both must keep testing the same constant.
    if (fileSize > MessageFiles::kSmallFileBytes) {
        answer["fileBlockBytes"] = inventory.blockBytes();
    }
    // The three flags are written only when set; readInventory takes a flag that is absent as
    // false.
    if (inventory.awaitingAcceptance()) {
        answer["filePending"] = true;
    }
    if (inventory.stopped()) {
        answer["fileStopped"] = true;
    }
    if (inventory.failed()) {
        answer["fileFailed"] = true;
    }
    return answer;
}

wendl::Json FileControlCalls::busyAnswer(const QString &uniqueId, qint64 fileSize, const QString &fileHash)
{
    wendl::Json answer = inventoryRequest(uniqueId, fileSize, fileHash);
    answer["fileBusy"] = true;
    return answer;
}

wendl::Json FileControlCalls::unavailableAnswer()
{
    return wendl::Json{{"unavailable", true}};
}

wendl::FileChunkInventory FileControlCalls::readInventory(const wendl::Json &request, const wendl::Json &answer)
{
    const auto flag = [&answer](const char *key) { return wendl::json::isTrue(answer, key); };
    // A field missing on either side counts as a mismatch, so an answer that leaves one out does
    // not pass as a repeat.
    const auto same = [&](const char *key) {
        const wendl::Json *asked = wendl::json::field(request, key);
        const wendl::Json *told = wendl::json::field(answer, key);
        return asked && told && *asked == *told;
    };
    const auto unavailable = [] { wendl::raise<wendl::StateError>("Attachment inventory unavailable"); };
    const bool repeated = same("uniqueId") && same("fileSize") && same("fileHash");
    // "fileBusy" is believed only in an answer that repeats the request. A busy answer about
    // another file leaves the bitmap unset and ends as unavailable.
    if (repeated && flag("fileBusy")) {
        throw FileReceiverBusy();
    }
    const wendl::Json *received = wendl::json::field(answer, "receivedChunks");
    std::optional<QByteArray> bitmap;
    if (repeated && received && received->is_string()) {
        bitmap = wendl::base64Decode(wendl::json::toQString(*received));
    }
    // `unavailable` raises and does not return, so the bitmap is set from here on.
    if (!bitmap) {
        unavailable();
    }
    // Size and hash come from the own request. `repeated` has shown that both keys exist there,
    // which operator[] on a constant object requires.
    const qint64 size = request["fileSize"].get<qint64>();
    wendl::FileChunkInventory::DecodeOptions options;
    options.blockBytes = wendl::kFileChunkSize;
    if (size > MessageFiles::kSmallFileBytes) {
        const wendl::Json *block = wendl::json::field(answer, "fileBlockBytes");
        if (block && !block->is_number_integer()) {
            unavailable();
        }
        // For a large file, a missing block size goes to decode as 0, while one of the wrong type
        // has already been refused.
        options.blockBytes = block ? block->get<qint64>() : 0;
    }
    const wendl::Json *batches = wendl::json::field(answer, "fileChunkBatch");
    // Only the integer 1 turns batches on; a missing field, true or 2 leaves them off.
    options.supportsChunkBatches = batches && batches->is_number_integer() && batches->get<qint64>() == 1;
    options.awaitingAcceptance = flag("filePending");
    options.stopped = flag("fileStopped");
    options.failed = flag("fileFailed");
    return wendl::FileChunkInventory::decode(wendl::json::toQString(request["fileHash"]), *bitmap, size, options);
}

} // namespace wendloper

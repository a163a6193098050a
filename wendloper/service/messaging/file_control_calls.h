#pragma once

// The file calls between two peers' transfer control channels: the recipient's answers to
// "capabilities", "fileInventory", "fileReady" and "fileCancel", and the sender's reading of an
// inventory answer.

#include "core/json.h"
#include "files/file_chunk_inventory.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace wendloper {

class MessageFiles;

class FileControlCalls {
public:
    FileControlCalls() = delete;

    // The answer to `method` with `body` from `peerId`; none for a method that is not a file call.
    // Every call but "fileCancel" gets an empty answer unless `peerPermitted`.
    static QCoro::Task<std::optional<wendl::Json>> answer(MessageFiles &files, QString ownId, QString peerId,
                                                          QString method, wendl::Json body, bool peerPermitted);
    // The same, with the messaging side's own test of the peer.
    static QCoro::Task<std::optional<wendl::Json>> answer(MessageFiles &files, QString ownId, QString peerId,
                                                          QString method, wendl::Json body);
    // The "capabilities" answer of the file side.
    static wendl::Json capabilitiesAnswer();
    // The "uniqueId" of a request body when it is a text of 1 to 128 characters.
    static std::optional<QString> uniqueIdOf(const wendl::Json &body);
    // The "fileInventory" request body.
    static wendl::Json inventoryRequest(const QString &uniqueId, qint64 fileSize, const QString &fileHash);
    // The three forms of a "fileInventory" answer: the receiver's inventory of the file, busy (no
    // room for another incoming file) and unavailable (a malformed request, or no inventory).
    static wendl::Json inventoryAnswer(const QString &uniqueId, qint64 fileSize, const QString &fileHash,
                                       const wendl::FileChunkInventory &inventory);
    static wendl::Json busyAnswer(const QString &uniqueId, qint64 fileSize, const QString &fileHash);
    static wendl::Json unavailableAnswer();
    // The inventory an answer gives. FileReceiverBusy for a "fileBusy" answer that repeats the
    // request; StateError "Attachment inventory unavailable" for an answer that does not repeat
    // it, lacks "receivedChunks" or gives a block size that is not an integer.
    static wendl::FileChunkInventory readInventory(const wendl::Json &request, const wendl::Json &answer);
};

} // namespace wendloper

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
    static QCoro::Task<std::optional<wendl::Json>> answer(MessageFiles &files, QString ownId, QString peerId,
                                                          QString method, wendl::Json body);
    // The "fileInventory" request body.
    static wendl::Json inventoryRequest(const QString &uniqueId, qint64 fileSize, const QString &fileHash);
    // The inventory an answer gives. FileReceiverBusy for "fileBusy"; StateError "Attachment
    // inventory unavailable" when it does not repeat the request or lacks "receivedChunks".
    static wendl::FileChunkInventory readInventory(const wendl::Json &request, const wendl::Json &answer);
};

} // namespace wendloper

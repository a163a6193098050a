#pragma once

#include "files/disk_thread.h"
#include "files/file_chunk_inventory.h"
#include "files/file_transfer_layout.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace wendl {

class PartialAttachment;
namespace crypto {
class Sha256;
}

// The receiving end of a disk-size transfer: keeps incomplete blocks in memory, writes each block
// to the partial file once all of its segments are there, and commits it to the inventory through
// a callback. Calls of add and verify must come one after another, each awaited.
class SegmentedFileAssembler {
public:
    static constexpr int kMaxPendingBlocks = 8;

    // Receives each new inventory; the inventory becomes current only once it has completed, so a
    // persisted inventory never claims a block that is not on disk.
    using CommitCallback = std::function<QCoro::Task<>(FileChunkInventory)>;

    // `partial` stays the caller's and must outlive the assembler. Throws
    // FormatError("Conflicting disk inventory") when `inventory` describes another size, hash or
    // block size.
    SegmentedFileAssembler(FileTransferLayout layout, QString expectedHash, PartialAttachment &partial,
                           FileChunkInventory inventory, CommitCallback commit);

    // Stores one segment (a copy: `bytes` is not kept once add completes, so it may be a view of
    // the caller's buffer); if it completes its block, writes, flushes and commits the block. Throws
    // FormatError("Invalid disk segment") and StateError("Too many incomplete disk blocks"). A failed
    // write, flush or commit leaves the block pending, so any later copy of its segments retries.
    QCoro::Task<> add(qint64 offset, QByteArray bytes);

    // Completes when the whole file is present and matches the hash. Throws FormatError with
    // "Incomplete disk file", "Oversized disk file" or "Corrupted disk file". When every block was
    // committed in order by this assembler, the digest taken as they were written is checked and
    // the file is not read again.
    QCoro::Task<> verify();

    // The bytes in committed blocks.
    qint64 committedBytes() const { return committedBytes_; }
    const FileChunkInventory &inventory() const { return inventory_; }
    const FileTransferLayout &layout() const { return layout_; }
    int pendingBlockCount() const { return int(pending_.size()); }

private:
    struct PendingBlock {
        QByteArray buffer;
        std::vector<bool> received; // by segment index within the block
        qint64 receivedCount = 0;
    };

    QCoro::Task<> commitBlock(qint64 start);
    qint64 countCommittedBytes() const;

    FileTransferLayout layout_;
    QString expectedHash_;
    PartialAttachment &partial_;
    FileChunkInventory inventory_;
    CommitCallback commit_;
    std::map<qint64, PendingBlock> pending_;
    // The buffer of the block committed last, for the next block of its length: a fresh one of a
    // few hundred KiB costs page faults and zeroed pages every block. Taken only once no disk step
    // holds it any more.
    QByteArray spare_;
    qint64 committedBytes_ = 0; // follows inventory_, so a segment costs no walk over the blocks
    // SHA-256 of the blocks written from the file's start while they come in order, updated on
    // the digest thread one block after another; null once a block comes out of order or fails.
    // Read only once the digest thread is idle.
    std::shared_ptr<crypto::Sha256> prefixHash_;
    qint64 hashedBytes_ = 0;
    DiskThread digestThread_;
};

} // namespace wendl

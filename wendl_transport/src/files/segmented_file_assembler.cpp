#include "files/segmented_file_assembler.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/async.h"
#include "crypto/crypto.h"
#include "files/partial_attachment.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace wendl {

SegmentedFileAssembler::SegmentedFileAssembler(FileTransferLayout layout, QString expectedHash,
                                               PartialAttachment &partial, FileChunkInventory inventory,
                                               CommitCallback commit)
    : layout_(layout), expectedHash_(std::move(expectedHash)), partial_(partial), inventory_(std::move(inventory)),
      commit_(std::move(commit))
{
    if (inventory_.fileSize() != layout_.size() || inventory_.fileHash() != expectedHash_
        || inventory_.blockBytes() != layout_.blockBytes()) {
        throw FormatError(QStringLiteral("Conflicting disk inventory"));
    }
    committedBytes_ = countCommittedBytes();
    // Blocks an earlier run wrote are not in memory, so their digest would need the file.
    if (committedBytes_ == 0) {
        prefixHash_ = std::make_shared<crypto::Sha256>();
    }
}

QCoro::Task<> SegmentedFileAssembler::add(qint64 offset, QByteArray bytes)
{
    const qint64 size = layout_.size();
    if (offset < 0 || offset >= size || offset % kDiskSegmentSize != 0
        || bytes.size() != std::clamp(size - offset, qint64(0), kDiskSegmentSize)) {
        throw FormatError(QStringLiteral("Invalid disk segment"));
    }
    const qint64 start = offset - offset % layout_.blockBytes();
    if (inventory_.contains(start)) {
        co_return;
    }
    auto found = pending_.find(start);
    if (found == pending_.end()) {
        if (int(pending_.size()) >= kMaxPendingBlocks) {
            throw StateError(QStringLiteral("Too many incomplete disk blocks"));
        }
        const qint64 length = layout_.lengthAt(start);
        PendingBlock block;
        // Never zero-filled: a block is written only once every one of its segments was copied in.
        if (spare_.size() == length && spare_.isDetached()) {
            // The digest thread lets go of a buffer once it has read it: this orders its reads
            // before the writes into the reused buffer.
            std::atomic_thread_fence(std::memory_order_acquire);
            block.buffer = std::exchange(spare_, QByteArray());
        } else {
            block.buffer = QByteArray(length, Qt::Uninitialized);
        }
        block.received.assign((length + kDiskSegmentSize - 1) / kDiskSegmentSize, false);
        found = pending_.emplace(start, std::move(block)).first;
    }
    PendingBlock &block = found->second;
    const qint64 segment = (offset - start) / kDiskSegmentSize;
    if (!block.received[segment]) {
        std::memcpy(block.buffer.data() + (offset - start), bytes.constData(), bytes.size());
        block.received[segment] = true;
        ++block.receivedCount;
    }
    if (block.receivedCount == qint64(block.received.size())) {
        co_await commitBlock(start);
    }
}

QCoro::Task<> SegmentedFileAssembler::commitBlock(qint64 start)
{
    // The buffer is shared, not copied; the pending entry keeps it until the commit has completed.
    const QByteArray buffer = pending_.at(start).buffer;
    if (prefixHash_ && start == hashedBytes_) {
        // On the digest thread while the disk step writes and syncs the block: the digest is off
        // the path of the sync that each block waits for, and only verify waits for it.
        QCoro::Task<> hashing = digestThread_.run([hash = prefixHash_, buffer] { hash->update(buffer); });
        Q_UNUSED(hashing);
        hashedBytes_ += buffer.size();
    } else {
        prefixHash_.reset();
    }
    try {
        co_await partial_.writeDurably(start, buffer);
    } catch (...) {
        // The block stays pending and comes again: the digest cannot take it twice.
        prefixHash_.reset();
        throw;
    }

    // Every block the current inventory holds plus this one, with the layout's block size.
    FileChunkInventory next = inventory_.holding(start);
    co_await commit_(next);
    inventory_ = std::move(next);
    committedBytes_ += layout_.lengthAt(start);
    auto done = pending_.find(start);
    spare_ = std::move(done->second.buffer);
    pending_.erase(done);
}

QCoro::Task<> SegmentedFileAssembler::verify()
{
    if (!inventory_.complete()) {
        throw FormatError(QStringLiteral("Incomplete disk file"));
    }
    co_await partial_.flush();
    const qint64 size = layout_.size();
    QString digest;
    bool inOrder = prefixHash_ && hashedBytes_ == size;
    if (inOrder) {
        // A longer file (left by an earlier run) is read, so that it is refused as it would be otherwise.
        QCoro::Task<qint64> measuring = partial_.length();
        inOrder = co_await std::move(measuring) == size;
    }
    if (inOrder) {
        QCoro::Task<> hashed = digestThread_.idle();
        co_await std::move(hashed);
        crypto::Sha256 hash(*prefixHash_);
        digest = hexEncode(hash.finish());
    } else if (auto *self = dynamic_cast<FileSegmentDigest *>(&partial_)) {
        digest = co_await self->digest(size);
    } else {
        crypto::Sha256 hash;
        qint64 count = 0;
        QCoro::AsyncGenerator<QByteArray> stream = partial_.read();
        for (auto piece = co_await stream.begin(); piece != stream.end(); co_await ++piece) {
            count += (*piece).size();
            if (count > size) {
                throw FormatError(QStringLiteral("Oversized disk file"));
            }
            hash.update(*piece);
        }
        if (count != size) {
            throw FormatError(QStringLiteral("Corrupted disk file"));
        }
        digest = hexEncode(hash.finish());
    }
    if (digest != expectedHash_) {
        throw FormatError(QStringLiteral("Corrupted disk file"));
    }
}

qint64 SegmentedFileAssembler::countCommittedBytes() const
{
    qint64 missing = 0;
    for (qint64 offset : inventory_.missingOffsets()) {
        missing += layout_.lengthAt(offset);
    }
    return layout_.size() - missing;
}

} // namespace wendl

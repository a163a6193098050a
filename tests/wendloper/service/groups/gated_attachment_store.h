/*
 * Holds calls to a wrapped store at three separate points: owned writes, whole-file reads and
 * taking the storage lock. For each there is an optional completer, where empty means open and
 * engaged means closed. A held call awaits that completer's future, and opening empties the
 * optional before completing it, so code resumed by the completion already finds the gate open.
 * The remaining calls go straight to the wrapped store, which is kept by reference and must
 * outlive this one.
 */
#pragma once

// An attachment store that forwards to a real one, except that the owned targets it prepares
// hold every write until the test opens the gate, and taking the lock and reading a file can be
// held the same way; `tamperReads` flips the first byte of every file read.

#include "service/attachments/attachment_store.h"
#include "service/storage/storage_ownership.h"

#include "core/async.h"

#include <optional>

namespace wendloper::test {

class GatedAttachmentStore : public AttachmentStore {
public:
    explicit GatedAttachmentStore(AttachmentStore &inner) : inner_(inner) {}

    // While closed, owned writes wait; `waiting` counts the writes held.
    void closeGate() { gate_.emplace(); }
    void openGate()
    {
        // Opening a gate that is already open does nothing, so a test may call this whether or not
        // it closed the gate before.
        if (gate_) {
            std::exchange(gate_, std::nullopt)->complete();
        }
    }
    int waiting = 0;
    int writes = 0;
    // While closed, taking the storage lock waits.
    void closeOwnership() { ownershipGate_.emplace(); }
    void openOwnership()
    {
        if (ownershipGate_) {
            std::exchange(ownershipGate_, std::nullopt)->complete();
        }
    }

    QCoro::Task<QString> ownedDirectory() override { return inner_.ownedDirectory(); }
    QCoro::Task<QString> store(QString id, QString fileName, QByteArray bytes) override
    {
        return inner_.store(std::move(id), std::move(fileName), std::move(bytes));
    }
    QCoro::Task<OwnedAttachmentTarget> prepare(QString id, QString fileName, AttachmentStorageDomain domain) override
    {
        OwnedAttachmentTarget target = co_await inner_.prepare(std::move(id), std::move(fileName), domain);
        // Preparing is never held; only the write of the returned target is. The new target keeps
        // the real path but writes through this closure, which holds a copy of the real target and
        // a bare `this`, so the store has to outlive every target it hands out.
        co_return OwnedAttachmentTarget(target.path(), [this, target](QByteArray bytes) -> QCoro::Task<> {
            // The gate is looked at when the write starts, not when the target was prepared, and
            // only once: closing it again does not stop a write that has already been let through.
            if (gate_) {
                ++waiting;
                // The future is kept in a local because openGate() takes the completer out of
                // `gate_` before completing it, so nothing after the wait may rely on `gate_`.
                const wendl::Future<void> opened = gate_->future();
                co_await opened;
                --waiting;
            }
            // Counted once the gate lets the write through and before the real write runs, so a
            // held write is not in `writes` yet and a failing one is.
            ++writes;
            co_await target.write(bytes);
        });
    }
    QCoro::Task<> discardPrepared(QString path, bool retain) override
    {
        return inner_.discardPrepared(std::move(path), retain);
    }
    QCoro::Task<> deletePath(QString path) override { return inner_.deletePath(std::move(path)); }
    void closeReads() { readGate_.emplace(); }
    void openReads()
    {
        if (readGate_) {
            std::exchange(readGate_, std::nullopt)->complete();
        }
    }
    int readsWaiting = 0;
    bool tamperReads = false;

    QCoro::Task<QByteArray> read(QString path) override
    {
        if (readGate_) {
            ++readsWaiting;
            const wendl::Future<void> opened = readGate_->future();
            co_await opened;
            --readsWaiting;
        }
        QByteArray bytes = co_await inner_.read(std::move(path));
        // Only the lowest bit changes, 0x61 to 0x60 for example, so the length stays right and
        // just the content is wrong. An empty file has no first byte to change. The flag is read
        // after the real read, so setting it while a read is held still affects that read.
        if (tamperReads && !bytes.isEmpty()) {
            bytes[0] = char(bytes[0] ^ 1);
        }
        co_return bytes;
    }
    QCoro::Task<QByteArray> readRange(QString path, qint64 start, qint64 end) override
    {
        return inner_.readRange(std::move(path), start, end);
    }
    QCoro::Task<qint64> length(QString path) override { return inner_.length(std::move(path)); }
    QCoro::Task<StoredAttachment> inspect(QString path) override { return inner_.inspect(std::move(path)); }
    QCoro::Task<StoredAttachment> importFile(QString id, QString fileName, AttachmentFilePtr source,
                                             bool strictVideo) override
    {
        return inner_.importFile(std::move(id), std::move(fileName), std::move(source), strictVideo);
    }
    QCoro::Task<std::unique_ptr<wendl::AttachmentReader>> openReader(QString path) override
    {
        return inner_.openReader(std::move(path));
    }
    QCoro::Task<std::unique_ptr<wendl::PartialAttachment>> openPartial(QString id, QString fileName) override
    {
        return inner_.openPartial(std::move(id), std::move(fileName));
    }
    QCoro::Task<> discardPartial(QString id, std::optional<QString> name = std::nullopt) override
    {
        return inner_.discardPartial(std::move(id), std::move(name));
    }
    QCoro::Task<> prepareSpace(qint64 bytes) override { return inner_.prepareSpace(bytes); }
    QCoro::Task<std::unique_ptr<StorageOwnership>> acquireOwnership() override
    {
        // The wait comes before the real lock is asked for, so a held caller does not own the lock
        // meanwhile. Nothing counts these waits, unlike writes and reads.
        if (ownershipGate_) {
            const wendl::Future<void> opened = ownershipGate_->future();
            co_await opened;
        }
        std::unique_ptr<StorageOwnership> held = co_await inner_.acquireOwnership();
        co_return held;
    }

private:
    AttachmentStore &inner_;
    std::optional<wendl::Completer<void>> gate_;
    std::optional<wendl::Completer<void>> ownershipGate_;
    std::optional<wendl::Completer<void>> readGate_;
};

} // namespace wendloper::test

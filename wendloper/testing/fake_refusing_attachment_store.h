/*
 * Wraps an attachment store and adds three settable failures: refused deletions, a cap on reserved
 * space and a cut in what opened readers return. With none of them set, calls reach the wrapped
 * store with their arguments unchanged, and its results and errors come back as they are. A reader
 * keeps the cut it was opened with, so a later change of `readCut` affects only readers opened
 * afterwards.
 */
#pragma once

#include "service/attachments/attachment_space_exception.h"
#include "service/attachments/attachment_store.h"
#include "service/storage/storage_ownership.h"

#include "core/errors.h"

#include <QSet>

#include <algorithm>

namespace wendloper {

// A real attachment store whose deletion of the paths in `refused` fails and whose free space may
// be capped; every other call passes through to it.
class FakeRefusingAttachmentStore final : public AttachmentStore {
public:
    explicit FakeRefusingAttachmentStore(AttachmentStore &store) : store_(store) {}

    QSet<QString> refused;
    // When set, a reservation of more bytes fails with AttachmentSpaceException.
    std::optional<qint64> freeBytes;
    // When set, readers opened here give no byte past this offset, as for a file cut short.
    std::optional<qint64> readCut;

    QCoro::Task<> deletePath(QString path) override
    {
        // Paths are compared as exact strings, so another spelling of the same path is not
        // refused. This method is not a coroutine: the error leaves the call itself, and the
        // wrapped store is not asked, so the file stays.
        if (refused.contains(path)) {
            wendl::raise<wendl::StateError>("Attachment deletion refused");
        }
        return store_.deletePath(path);
    }

    QCoro::Task<QString> ownedDirectory() override { return store_.ownedDirectory(); }
    QCoro::Task<QString> store(QString id, QString fileName, QByteArray bytes) override
    {
        return store_.store(std::move(id), std::move(fileName), std::move(bytes));
    }
    QCoro::Task<OwnedAttachmentTarget> prepare(QString id, QString fileName, AttachmentStorageDomain domain) override
    {
        return store_.prepare(std::move(id), std::move(fileName), domain);
    }
    QCoro::Task<> discardPrepared(QString path, bool retain) override
    {
        return store_.discardPrepared(std::move(path), retain);
    }
    // Whole reads and readRange() ignore `readCut`; only readers from openReader() are shortened.
    QCoro::Task<QByteArray> read(QString path) override { return store_.read(std::move(path)); }
    QCoro::Task<QByteArray> readRange(QString path, qint64 start, qint64 end) override
    {
        return store_.readRange(std::move(path), start, end);
    }
    QCoro::Task<qint64> length(QString path) override { return store_.length(std::move(path)); }
    QCoro::Task<StoredAttachment> inspect(QString path) override { return store_.inspect(std::move(path)); }
    QCoro::Task<StoredAttachment> importFile(QString id, QString fileName, AttachmentFilePtr source,
                                             bool strictVideo) override
    {
        return store_.importFile(std::move(id), std::move(fileName), std::move(source), strictVideo);
    }
    QCoro::Task<std::unique_ptr<wendl::AttachmentReader>> openReader(QString path) override
    {
        // The wrapped store opens the reader first, so its own failure to open is reported before
        // any cut applies.
        std::unique_ptr<wendl::AttachmentReader> reader = co_await store_.openReader(std::move(path));
        if (readCut) {
            reader = std::make_unique<CutReader>(std::move(reader), *readCut);
        }
        co_return reader;
    }
    QCoro::Task<std::unique_ptr<wendl::PartialAttachment>> openPartial(QString id, QString fileName) override
    {
        return store_.openPartial(std::move(id), std::move(fileName));
    }
    QCoro::Task<> discardPartial(QString id, std::optional<QString> name = std::nullopt) override
    {
        return store_.discardPartial(std::move(id), std::move(name));
    }
    QCoro::Task<> prepareSpace(qint64 bytes) override
    {
        // The cap itself is still allowed: with freeBytes at 100, a reservation of 100 goes on to
        // the wrapped store and 101 fails. The cap is not reduced by earlier reservations.
        if (freeBytes && bytes > *freeBytes) {
            throw AttachmentSpaceException();
        }
        return store_.prepareSpace(bytes);
    }
    QCoro::Task<std::unique_ptr<StorageOwnership>> acquireOwnership() override { return store_.acquireOwnership(); }

private:
    // Owns the real reader and a copy of the cut, so it does not refer back to the store's
    // settings.
    class CutReader final : public wendl::AttachmentReader {
    public:
        CutReader(std::unique_ptr<wendl::AttachmentReader> inner, qint64 cut) : inner_(std::move(inner)), cut_(cut) {}
        QCoro::Task<QByteArray> read(qint64 start, qint64 end) override
        {
            // The end is limited to the cut but never drops below the start. With a cut of 10,
            // reading 4 to 20 becomes 4 to 10, and reading 12 to 20 becomes the empty range 12 to
            // 12 instead of one that runs backwards.
            return inner_->read(start, std::max(start, std::min(end, cut_)));
        }
        QCoro::Task<> close() override { return inner_->close(); }

    private:
        std::unique_ptr<wendl::AttachmentReader> inner_;
        qint64 cut_;
    };

    // Held by reference and not owned, so the wrapped store must outlive this object.
    AttachmentStore &store_;
};

} // namespace wendloper

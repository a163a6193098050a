#pragma once

#include "service/attachments/attachment_space_exception.h"
#include "service/attachments/attachment_store.h"
#include "service/storage/storage_ownership.h"

#include "core/errors.h"

#include <QSet>

namespace wendloper {

// A real attachment store whose deletion of the paths in `refused` fails and whose free space may
// be capped; every other call passes through to it.
class FakeRefusingAttachmentStore final : public AttachmentStore {
public:
    explicit FakeRefusingAttachmentStore(AttachmentStore &store) : store_(store) {}

    QSet<QString> refused;
    // When set, a reservation of more bytes fails with AttachmentSpaceException.
    std::optional<qint64> freeBytes;

    QCoro::Task<> deletePath(QString path) override
    {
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
        return store_.openReader(std::move(path));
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
        if (freeBytes && bytes > *freeBytes) {
            throw AttachmentSpaceException();
        }
        return store_.prepareSpace(bytes);
    }
    QCoro::Task<std::unique_ptr<StorageOwnership>> acquireOwnership() override { return store_.acquireOwnership(); }

private:
    AttachmentStore &store_;
};

} // namespace wendloper

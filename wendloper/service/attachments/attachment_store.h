#pragma once

#include "media/attachment_file.h"
#include "model/attachment_storage_domain.h"
#include "model/stored_attachment.h"
#include "service/attachments/owned_attachment_target.h"

#include "files/attachment_reader.h"
#include "files/partial_attachment.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace wendloper {

class StorageOwnership;

// The one way the rest of the system stores, reads, streams, inspects and deletes attachment
// files. Registered in the service registry under this type; PlatformAttachmentStore implements it.
class AttachmentStore {
public:
    virtual ~AttachmentStore() = default;

    // The prepared attachment directory (legacy files moved once).
    virtual QCoro::Task<QString> ownedDirectory() = 0;
    // Writes small-file bytes as the finished private file of id and name; returns its path.
    virtual QCoro::Task<QString> store(QString id, QString fileName, QByteArray bytes) = 0;
    virtual QCoro::Task<OwnedAttachmentTarget> prepare(QString id, QString fileName, AttachmentStorageDomain domain) = 0;
    // Deletes path + ".part", and unless `retain` the path itself, under the deletion rule.
    virtual QCoro::Task<> discardPrepared(QString path, bool retain) = 0;
    // Deletes an owned regular file; anything else does nothing.
    virtual QCoro::Task<> deletePath(QString path) = 0;
    virtual QCoro::Task<QByteArray> read(QString path) = 0;
    virtual QCoro::Task<QByteArray> readRange(QString path, qint64 start, qint64 end) = 0;
    virtual QCoro::Task<qint64> length(QString path) = 0;
    virtual QCoro::Task<StoredAttachment> inspect(QString path) = 0;
    virtual QCoro::Task<StoredAttachment> importFile(QString id, QString fileName, AttachmentFilePtr source,
                                                     bool strictVideo) = 0;
    virtual QCoro::Task<std::unique_ptr<wendl::AttachmentReader>> openReader(QString path) = 0;
    virtual QCoro::Task<std::unique_ptr<wendl::PartialAttachment>> openPartial(QString id, QString fileName) = 0;
    virtual QCoro::Task<> discardPartial(QString id, std::optional<QString> name = std::nullopt) = 0;
    virtual QCoro::Task<> prepareSpace(qint64 bytes) = 0;
    // The exclusive lock of the attachment directory, held by the caller until it releases it.
    virtual QCoro::Task<std::unique_ptr<StorageOwnership>> acquireOwnership() = 0;
};

} // namespace wendloper

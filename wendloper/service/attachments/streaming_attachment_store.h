#pragma once

#include "media/attachment_file.h"
#include "model/stored_attachment.h"
#include "service/attachments/attachment_space_exception.h"

#include "files/attachment_reader.h"
#include "files/partial_attachment.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace wendloper {

// The file work behind the attachment store's streaming operations: readers, bounded ranges,
// inspection, partial files and imports, all inside the attachment directory and only on owned
// paths (directly in the directory, not a link). It holds no guard of its own.
class StreamingAttachmentStore {
public:
    virtual ~StreamingAttachmentStore() = default;

    virtual QCoro::Task<std::unique_ptr<wendl::AttachmentReader>> openReader(QString path) = 0;
    // The bytes start .. end (end exclusive), at most 16,384 of them.
    virtual QCoro::Task<QByteArray> readRange(QString path, qint64 start, qint64 end) = 0;
    virtual QCoro::Task<qint64> length(QString path) = 0;
    virtual QCoro::Task<StoredAttachment> inspect(QString path) = 0;
    // The receiving partial file of an attachment, or the finished file (finalized) when it exists.
    virtual QCoro::Task<std::unique_ptr<wendl::PartialAttachment>> openPartial(QString id, QString fileName) = 0;
    // Deletes the receiving partial file; with `name` also the finished file of id and name.
    virtual QCoro::Task<> discardPartial(QString id, std::optional<QString> name = std::nullopt) = 0;
    // Streams `source` into the directory as the finished file of id and file name; a video has
    // its location metadata removed in place.
    virtual QCoro::Task<StoredAttachment> importFile(QString id, QString fileName, AttachmentFilePtr source,
                                                     bool strictVideo) = 0;
    // AttachmentSpaceException unless `bytes` fit into the usable space of the volume.
    virtual QCoro::Task<> prepareSpace(qint64 bytes) = 0;
    virtual QCoro::Task<qint64> availableBytes() = 0;
};

} // namespace wendloper

#pragma once

#include "model/attachment_storage_domain.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace wendloper {

// The small-file work of attachment storage. Every function takes the attachment directory and
// falls back to ownedAttachmentDirectory() without one.

// A stored file's path with the writer for it. The writer applies the small-file write rule:
// an identical file already there makes the write do nothing, a different one fails with
// StateError("Attachment identity collision"); otherwise the bytes go to path + ".part", are
// made durable and renamed to the path, so a crash never leaves a short file under the name.
struct PreparedAttachmentWrite {
    QString path;
    std::function<QCoro::Task<>(QByteArray bytes)> write;
};

QCoro::Task<PreparedAttachmentWrite>
prepareAttachmentWrite(QString id, QString fileName, std::optional<QString> directory = std::nullopt,
                       AttachmentStorageDomain domain = AttachmentStorageDomain::privateDomain);

// Writes `bytes` as the finished private-domain file of id and file name; returns its path.
QCoro::Task<QString> storeAttachment(QString id, QString fileName, QByteArray bytes,
                                     std::optional<QString> directory = std::nullopt);

// Deletes `path` only when it is a regular file directly in the directory (a link is never
// followed or deleted); anything else, a missing file included, does nothing.
QCoro::Task<> deleteOwnedAttachment(QString path, std::optional<QString> directory = std::nullopt);

// Deletes path + ".part" under the same rule, and the path itself unless `retain`.
QCoro::Task<> discardPreparedAttachment(QString path, std::optional<QString> directory = std::nullopt,
                                        bool retain = false);

// The whole file's bytes, read on a worker.
QCoro::Task<QByteArray> readAttachment(QString path);

// Embedded attachment references do not exist on this platform: always
// StateError("Embedded attachment URI unavailable on this platform").
QCoro::Task<QByteArray> readAttachmentRange();

} // namespace wendloper

/*
 * Writes, reads and deletes whole attachment files in one directory. prepareAttachmentWrite fixes
 * the path and hands back a writer, and storeAttachment runs both steps at once. The writer goes
 * through a .part file, which discardPreparedAttachment clears away after an abandoned write.
 * Deletions pass through one ownership test, and reading, writing, hashing and removing run on a
 * worker.
 */
#include "service/attachments/attachment_storage_files.h"

#include "media/attachment_file.h"
#include "service/attachments/attachment_directories.h"
#include "service/attachments/attachment_names.h"
#include "platform/path_entry.h"

#include "core/errors.h"
#include "crypto/crypto.h"
#include "files/disk_worker.h"
#include "files/file_sync.h"
#include "files/owned_file.h"


#include <QFile>

namespace wendloper {
namespace {

QCoro::Task<QString> directoryOrDefault(std::optional<QString> directory)
{
    // Normalised because deleteIfOwned compares it as text with the parent folder of a file.
    if (directory) {
        co_return normalisedPath(*directory);
    }
    QString owned = co_await ownedAttachmentDirectory();
    co_return owned;
}

[[noreturn]] void writeFailed(const QFile &file)
{
    wendl::raise<wendl::StateError>(QStringLiteral("Attachment write failed: ") + file.errorString());
}

// On a worker: the bytes to path + ".part", durable, then renamed to the path.
void writeDurably(const QString &path, const QByteArray &bytes)
{
    QFile file(path + QLatin1StringView(kPartSuffix));
    // Truncate drops whatever an interrupted earlier write left in the .part file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        writeFailed(file);
    }
    // A short write counts as a failure. The .part file then stays until it is discarded or the
    // next write truncates it.
    if (file.write(bytes) != bytes.size() || !file.flush() || !wendl::syncFileDescriptor(file.handle())) {
        writeFailed(file);
    }
    file.close();
    // QFile::rename does not replace an existing file, so one that appeared at the path since the
    // check makes this fail instead of being overwritten.
    if (!file.rename(path)) {
        writeFailed(file);
    }
}

QCoro::Task<> writePreparedAttachment(QString path, QByteArray bytes)
{
    // The name depends on the id and the file name, so a file already there is either a repeat of
    // this write or a conflict. Only equal digests pass as a repeat.
    switch (entryKind(path)) {
    case EntryKind::absent:
        break;
    case EntryKind::regularFile: {
        const QByteArray existing = co_await readAttachment(path);
        // A retried post rewrites the same large file: both digests run on a worker.
        QCoro::Task<bool> comparing = wendl::onWorker(
            [existing, bytes] { return wendl::crypto::sha256(existing) == wendl::crypto::sha256(bytes); });
        if (!co_await std::move(comparing)) {
            throw wendl::StateError(QStringLiteral("Attachment identity collision"));
        }
        co_return;
    }
    case EntryKind::directory:
    case EntryKind::link:
    case EntryKind::other:
        throw wendl::StateError(QStringLiteral("Attachment identity collision"));
    }
    QCoro::Task<> writing = wendl::onWorker([path, bytes] { writeDurably(path, bytes); });
    co_await std::move(writing);
}

QCoro::Task<> deleteIfOwned(QString path, QString directory)
{
    const QString normalised = normalisedPath(path);
    // The parent must equal the directory exactly: for /d, the file /d/x passes and /d/sub/x does
    // not.
    if (parentDirectory(normalised) == directory && entryKind(normalised) == EntryKind::regularFile) {
        QCoro::Task<> removing = wendl::onWorker([normalised] { QFile::remove(normalised); });
        co_await std::move(removing);
    }
}

} // namespace

QCoro::Task<PreparedAttachmentWrite> prepareAttachmentWrite(QString id, QString fileName,
                                                            std::optional<QString> directory,
                                                            AttachmentStorageDomain domain)
{
    const QString owned = co_await directoryOrDefault(directory);
    const QString path = joinPath(owned, attachmentFileName(id, fileName, domain));
    // The writer holds its own copy of the path, and writePreparedAttachment takes its arguments
    // by value, so both outlive this coroutine.
    co_return PreparedAttachmentWrite{path, [path](QByteArray bytes) { return writePreparedAttachment(path, bytes); }};
}

QCoro::Task<QString> storeAttachment(QString id, QString fileName, QByteArray bytes, std::optional<QString> directory)
{
    PreparedAttachmentWrite prepared = co_await prepareAttachmentWrite(id, fileName, directory);
    QCoro::Task<> writing = prepared.write(bytes);
    co_await std::move(writing);
    co_return prepared.path;
}

QCoro::Task<> deleteOwnedAttachment(QString path, std::optional<QString> directory)
{
    const QString owned = co_await directoryOrDefault(directory);
    co_await deleteIfOwned(path, owned);
}

QCoro::Task<> discardPreparedAttachment(QString path, std::optional<QString> directory, bool retain)
{
    const QString owned = co_await directoryOrDefault(directory);
    co_await deleteIfOwned(path + QLatin1StringView(kPartSuffix), owned);
    if (!retain) {
        co_await deleteIfOwned(path, owned);
    }
}

QCoro::Task<QByteArray> readAttachment(QString path)
{
    QCoro::Task<QByteArray> reading = wendl::onWorker([path] {
        QFile file;
        wendl::openOwned(file, path);
        QByteArray bytes = file.readAll();
        // readAll has no failure result of its own; only the error state tells a partial read from
        // a whole file.
        if (file.error() != QFileDevice::NoError) {
            wendl::raise<wendl::StateError>(QStringLiteral("Failed to read file: ") + file.errorString());
        }
        return bytes;
    });
    co_return co_await std::move(reading);
}

QCoro::Task<QByteArray> readAttachmentRange()
{
    wendl::raise<wendl::StateError>("Embedded attachment URI unavailable on this platform");
    // This makes the function a coroutine, so the error is kept in the task and reaches the caller
    // when it awaits.
    co_return {};
}

} // namespace wendloper

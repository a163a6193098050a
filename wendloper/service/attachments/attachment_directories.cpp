/*
 * Works out where attachments are stored, creates that folder and takes the lock that guards it.
 * resolveAttachmentDirectories picks the paths from the caller's options or the platform's
 * defaults, ownedAttachmentDirectory adds the check and the creation, and
 * acquireAttachmentOwnership derives a lock file from the result.
 */
#include "service/attachments/attachment_directories.h"

#include "service/storage/storage_ownership.h"
#include "platform/path_entry.h"
#include "platform/private_folder.h"

#include "core/errors.h"

#include <QDir>
#include <QStandardPaths>

namespace wendloper {
namespace {

QCoro::Task<QString> platformDocumentsDirectory()
{
    co_return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QCoro::Task<QString> platformSupportDirectory()
{
    co_return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

} // namespace

QCoro::Task<AttachmentDirectories> resolveAttachmentDirectories(AttachmentDirectoryOptions options)
{
    DirectoryProvider documents = options.documents ? options.documents : DirectoryProvider(platformDocumentsDirectory);
    const QString documentsRoot = co_await documents();
    const QString legacy = normalisedPath(joinPath(documentsRoot, kAttachmentDirectoryName));
    // Only an explicit false lands here. Giving both fields the same path makes needsMigration()
    // false.
    if (options.desktop.has_value() && !*options.desktop) {
        co_return AttachmentDirectories{legacy, legacy};
    }
    DirectoryProvider support = options.support ? options.support : DirectoryProvider(platformSupportDirectory);
    const QString supportRoot = co_await support();
    co_return AttachmentDirectories{normalisedPath(joinPath(supportRoot, kAttachmentDirectoryName)), legacy};
}

QCoro::Task<> requireAttachmentDirectory(QString path)
{
    const EntryKind kind = entryKind(path);
    // Tested before creation, so that a file or link at the path is refused, and again afterwards,
    // since the entry may have changed in between.
    if (kind != EntryKind::absent && kind != EntryKind::directory) {
        throw wendl::StateError(QStringLiteral("Attachment directory unavailable"));
    }
    if (!makePrivateFolder(path) || entryKind(path) != EntryKind::directory) {
        throw wendl::StateError(QStringLiteral("Attachment directory unavailable"));
    }
    co_return;
}

QCoro::Task<QString> ownedAttachmentDirectory()
{
    const AttachmentDirectories directories = co_await resolveAttachmentDirectories();
    co_await requireAttachmentDirectory(directories.directory);
    co_return directories.directory;
}

QString storageLockFilePath(const QString &directory)
{
    // /a/WendloperFiles gives /a/.WendloperFiles.lock: the lock file lies beside the folder, not
    // among the attachments.
    const QString normalised = normalisedPath(directory);
    return joinPath(parentDirectory(normalised), QLatin1Char('.') + lastSegment(normalised) + QStringLiteral(".lock"));
}

QCoro::Task<std::unique_ptr<StorageOwnership>> acquireAttachmentOwnership(std::optional<QString> directory)
{
    QString owned;
    // A given directory is used as it stands; only the default one is checked and created here.
    if (directory) {
        owned = *directory;
    } else {
        owned = co_await ownedAttachmentDirectory();
    }
    const QString lock = storageLockFilePath(owned);
    co_return co_await acquireStorageOwnership(lock);
}

} // namespace wendloper

#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class StorageOwnership;

// Where attachment files live: "WendloperFiles" in the application support directory, and the
// legacy copy under the documents directory that the first start copies over. Both normalised.
struct AttachmentDirectories {
    QString directory;
    QString legacyDirectory;

    bool needsMigration() const { return directory != legacyDirectory; }
    bool operator==(const AttachmentDirectories &) const = default;
};

using DirectoryProvider = std::function<QCoro::Task<QString>()>;

struct AttachmentDirectoryOptions {
    // Absent or true: the support-based directory; false: the documents-based one (no migration).
    std::optional<bool> desktop;
    // Default: the platform's application documents and application support directories.
    DirectoryProvider documents;
    DirectoryProvider support;
};

inline const QString kAttachmentDirectoryName = QStringLiteral("WendloperFiles");

QCoro::Task<AttachmentDirectories> resolveAttachmentDirectories(AttachmentDirectoryOptions options = {});

// Creates `path` with any missing parents. StateError("Attachment directory unavailable") when
// something other than a directory (a link included) stands there.
QCoro::Task<> requireAttachmentDirectory(QString path);

// The default attachment directory, created when missing. No migration.
QCoro::Task<QString> ownedAttachmentDirectory();

// The lock file of directory D: ".<last segment of D>.lock" in D's parent.
QString storageLockFilePath(const QString &directory);

// Takes the lock of `directory`'s lock file (default: ownedAttachmentDirectory()).
QCoro::Task<std::unique_ptr<StorageOwnership>> acquireAttachmentOwnership(std::optional<QString> directory = {});

} // namespace wendloper

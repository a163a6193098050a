#pragma once

#include "service/attachments/attachment_directories.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>

namespace wendloper {

class DatabaseService;

// What the migration reads of a durable group attachment write intent (a record of
// "group_attachment_writes" or "group_attachment_source_writes").
struct GroupWriteIntent {
    QString bindingId; // "group:" + group + ":" + reference
    QString author;
    QString recipient;
    QString fileName; // the attachment descriptor's file name
    QString path;     // the owned destination file
};

// The one-time preparation of the attachment directory. The first directory() call creates the
// directory and, when the legacy copy under the documents directory is a different place and no
// marker row says it was done, copies every file the database still refers to from there (each
// copy verified by SHA-256), rewrites the stored paths in one transaction and writes the marker
// row. The legacy files are never changed or deleted.
//
// directory() fails with StateError "Attachment preparation retired" once isCurrent turns false
// or the database closes, "Attachment storage version unavailable" for a marker of another
// version, and the migration's own errors ("Attachment migration collision", ...); a failure
// leaves nothing cached, so the next call starts over.
class AttachmentStoragePreparation {
public:
    using Resolver = std::function<QCoro::Task<AttachmentDirectories>()>;
    // Copies a file's bytes to a new file (which must not exist yet).
    using CopyFile = std::function<QCoro::Task<>(QString source, QString target)>;
    // Rebuilds a group write intent from its record id and stored JSON; throws a FormatError
    // when the record holds no valid intent for that id.
    using GroupWriteRestore = std::function<GroupWriteIntent(const QString &id, const QString &data)>;

    static inline const QString kMarkerNamespace = QStringLiteral("desktop_attachment_storage");
    static inline const QString kMarkerId = QStringLiteral("support-v1");
    static constexpr int kMarkerVersion = 1;

    // Empty arguments take the defaults: resolveAttachmentDirectories(), a durable plain copy,
    // and the structural reading of the stored intent JSON.
    AttachmentStoragePreparation(DatabaseService &database, std::function<bool()> isCurrent, Resolver resolver = {},
                                 CopyFile copyFile = {}, GroupWriteRestore restoreGroupWrite = {});

    // The prepared attachment directory. Concurrent calls share one preparation.
    QCoro::Task<QString> directory();

    // The new path of a file the migration of this run moved, or `path` itself.
    QString resolvedPath(const QString &path) const { return resolvedPaths_.value(path, path); }

    // The directories once the first directory() call resolved them.
    const std::optional<AttachmentDirectories> &resolvedDirectories() const { return resolved_; }

    // The marker JSON for the attachment directory `directory`.
    static QString markerJson(const QString &directory);

    // Replaces the value of the one top-level "path" member of the JSON text `json` by `path`,
    // leaving every other byte as it is. FormatError "Invalid local journal", "Invalid local path"
    // or "Ambiguous local path" when there is not exactly one such member.
    static QString replaceLocalPath(const QString &json, const QString &path);

    // The default copy: streams the bytes on a worker and makes them durable.
    static QCoro::Task<> copyDurably(QString source, QString target);

private:
    struct Migration;

    QCoro::Task<QString> settle();
    QCoro::Task<QString> prepare();
    QCoro::Task<AttachmentDirectories> directories();

    DatabaseService &database_;
    std::function<bool()> isCurrent_;
    Resolver resolver_;
    CopyFile copyFile_;
    GroupWriteRestore restoreGroupWrite_;
    std::optional<AttachmentDirectories> resolved_;
    std::optional<wendl::Future<QString>> pending_;
    std::optional<QString> prepared_;
    QHash<QString, QString> resolvedPaths_;
};

} // namespace wendloper

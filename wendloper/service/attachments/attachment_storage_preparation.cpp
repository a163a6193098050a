/*
 * Copies stored attachments from the legacy folder to the current one, once, and records this with
 * a marker row in feature_records. directory() shares one run between its callers and remembers
 * success; prepare() looks for the marker and otherwise drives a Migration under file locks. The
 * Migration takes a snapshot of the database, plans which files move, copies them with digest
 * checks and only then changes the stored paths and inserts the marker in one transaction. Legacy
 * files are not deleted here, so a failure before the commit leaves the old paths usable.
 */
#include "service/attachments/attachment_storage_preparation.h"

#include "repository/database.h"
#include "service/core/service_log.h"
#include "service/storage/database_service.h"
#include "service/storage/storage_ownership.h"
#include "service/attachments/attachment_names.h"
#include "platform/path_entry.h"
#include "repository/sqlite_connection.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/ordered_map.h"
#include "core/utf8.h"
#include "crypto/crypto.h"
#include "files/file_chunk_inventory.h"
#include "files/file_digest.h"
#include "files/file_sync.h"
#include "files/file_transfer_layout.h"

#include <QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>
#include <vector>

namespace wendloper {
namespace {

using wendl::Json;

// The three kinds of record that readRecords loads; each can lead to a file in the legacy folder.
const QString kPrivateDiskFiles = QStringLiteral("private_disk_files");
const QString kGroupWrites = QStringLiteral("group_attachment_writes");
const QString kGroupSourceWrites = QStringLiteral("group_attachment_source_writes");

// planPrivateFile skips offers up to and including this size, which is 32 × 1024 × 1024 bytes.
constexpr qint64 kSmallFileLimit = 33'554'432;

QString sha256Hex(const QString &text)
{
    return wendl::hexEncode(wendl::crypto::sha256(text.toUtf8()));
}

// Gives nothing for NULL and for values that are not text, so a column of an unexpected type fails
// a comparison instead of throwing.
std::optional<QString> textOf(const SqliteValue &value)
{
    if (const QString *text = std::get_if<QString>(&value)) {
        return *text;
    }
    return std::nullopt;
}

// Stored texts (file names and paths among them) keep every character, a leading U+FEFF too.
QString textOf(const Json &text)
{
    return wendl::utf8::decode(text.get_ref<const std::string &>());
}

// False when the key is missing, when it holds another type, or when there is no expected text:
// two missing values do not count as equal.
bool isTextEqual(const Json &object, const char *key, const std::optional<QString> &expected)
{
    auto found = object.find(key);
    return found != object.end() && found->is_string() && expected && textOf(*found) == *expected;
}

// Values stay as SQLite returned them. Their type is tested where a column is used, so an odd row
// is skipped and does not end the run.
struct MessageRow {
    SqliteValue id;
    SqliteValue uniqueId;
    SqliteValue sent;
    SqliteValue fromDeviceId;
    SqliteValue filePath;
    SqliteValue fileName;
    SqliteValue fileSize;
    SqliteValue fileHash;
    SqliteValue messageType;
};

// The defaulted comparison covers namespace, id and data; rewrite() relies on it to notice a
// record that was added or altered since the snapshot.
struct RecordRow {
    QString nameSpace;
    SqliteValue id;
    SqliteValue data;

    bool operator==(const RecordRow &) const = default;
};

// One message to point at its new file. The old path goes into the condition of the UPDATE, so a
// row altered meanwhile is not overwritten.
struct PathChange {
    SqliteValue id;
    SqliteValue uniqueId;
    QString oldPath;
    QString newPath;
};

// A group write record with its new JSON. The row keeps the old data, which the UPDATE requires to
// find unchanged.
struct RecordRewrite {
    RecordRow row;
    QString data;
};

std::vector<RecordRow> readRecords(SqliteConnection &connection)
{
    SqliteStatement statement = connection.prepare(QStringLiteral(
        "SELECT namespace, id, data FROM feature_records WHERE namespace IN (?, ?, ?) ORDER BY rowid"));
    statement.bind(1, kPrivateDiskFiles).bind(2, kGroupWrites).bind(3, kGroupSourceWrites);
    std::vector<RecordRow> rows;
    while (statement.step()) {
        rows.push_back(RecordRow{statement.text(0), statement.value(1), statement.value(2)});
    }
    return rows;
}

std::optional<QString> readMarker(SqliteConnection &connection)
{
    SqliteStatement statement =
        connection.prepare(QStringLiteral("SELECT data FROM feature_records WHERE namespace = ? AND id = ?"));
    statement.bind(1, AttachmentStoragePreparation::kMarkerNamespace).bind(2, AttachmentStoragePreparation::kMarkerId);
    // A row whose data is not text still counts as a marker, so callers do not mistake the storage
    // for one that was never migrated.
    if (statement.step()) {
        return textOf(statement.value(0)).value_or(QString());
    }
    return std::nullopt;
}

// The marker is compared by its version only: a profile that moved keeps its prepared storage.
bool markerOfThisVersion(const QString &marker)
{
    try {
        const Json parsed = wendl::json::parse(marker);
        // find returns end() on a value that is not an object, so it may run before is_object is
        // tested.
        auto version = parsed.find("version");
        return parsed.is_object() && version != parsed.end() && version->is_number_integer() &&
               version->get<std::int64_t>() == AttachmentStoragePreparation::kMarkerVersion;
    } catch (const wendl::FormatError &) {
        return false; // an unreadable marker is of no known version
    }
}

// True when `path` is a text naming a file directly in `directory` in normalised absolute form.
bool directlyIn(const std::optional<QString> &path, const QString &directory)
{
    // For directory /old, the path /old/a passes while /old/sub/a does not. Paths that fail are
    // left out of the plan and keep their stored text.
    return path && isNormalisedAbsolute(*path) && parentDirectory(*path) == directory;
}

// The structural reading of a stored intent: version 1, the binding's texts, an attachment
// object with a file name, a path without NUL, and a binding id equal to the record id.
GroupWriteIntent restoreGroupWriteStructurally(const QString &id, const QString &data)
{
    const auto unavailable = [] { return wendl::FormatError(QStringLiteral("Unavailable group write intent")); };
    Json parsed;
    try {
        parsed = wendl::json::parse(data);
    } catch (const wendl::FormatError &) {
        throw unavailable();
    }
    if (!parsed.is_object()) {
        throw unavailable();
    }
    const auto text = [&](const char *key) -> QString {
        auto found = parsed.find(key);
        if (found == parsed.end() || !found->is_string()) {
            throw unavailable();
        }
        return textOf(*found);
    };
    auto version = parsed.find("version");
    if (version == parsed.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) {
        throw unavailable();
    }
    GroupWriteIntent intent;
    const QString group = text("group");
    const QString reference = text("reference");
    intent.author = text("author");
    intent.recipient = text("recipient");
    intent.path = text("path");
    auto attachment = parsed.find("attachment");
    // A NUL would end the path early for the operating system, which would then act on another
    // file than the one compared here.
    if (attachment == parsed.end() || !attachment->is_object() || intent.path.isEmpty() ||
        intent.path.contains(QChar(u'\0'))) {
        throw unavailable();
    }
    auto fileName = attachment->find("fileName");
    if (fileName == attachment->end() || !fileName->is_string()) {
        throw wendl::FormatError(QStringLiteral("Invalid group attachment"));
    }
    intent.fileName = textOf(*fileName);
    // Rebuilt from the content: group a and reference b give group:a:b. A record filed under any
    // other id is refused.
    intent.bindingId = QStringLiteral("group:") + group + QLatin1Char(':') + reference;
    if (intent.bindingId != id) {
        throw wendl::FormatError(QStringLiteral("Unbound group write intent"));
    }
    return intent;
}

// Returns the index of the quote that ends the string opened at open, or -1. A backslash also
// skips the character after it, so an escaped quote does not end the string, while a quote after
// an escaped backslash does.
qsizetype closingQuote(const QString &text, qsizetype open)
{
    for (qsizetype i = open + 1; i < text.size(); ++i) {
        if (text[i] == u'\\') {
            ++i;
        } else if (text[i] == u'"') {
            return i;
        }
    }
    return -1;
}

// Skips the four characters that JSON counts as white space. The result may be text.size(), so
// callers test the bound before they index.
qsizetype skipWhiteSpace(const QString &text, qsizetype from)
{
    while (from < text.size() && (text[from] == u' ' || text[from] == u'\t' || text[from] == u'\n' || text[from] == u'\r')) {
        ++from;
    }
    return from;
}

bool decodesToPath(const QString &token)
{
    try {
        const Json decoded = wendl::json::parse(token);
        return decoded.is_string() && decoded.get_ref<const std::string &>() == "path";
    } catch (const wendl::FormatError &) {
        return false; // not a JSON string token
    }
}

} // namespace

// ---- one run of the migration -----------------------------------------------------------

struct AttachmentStoragePreparation::Migration {
    AttachmentStoragePreparation &owner;
    std::shared_ptr<Database> db;
    QString directory; // D
    QString legacy;    // L
    QString marker;    // M
    // In the order taken: the lock of D first, then that of L if there are files to copy.
    // releaseAll() works from the back.
    std::vector<std::unique_ptr<StorageOwnership>> locks;

    std::vector<MessageRow> messages;
    std::vector<RecordRow> records;
    // Source path to destination path for the files that may have to be copied. A file named by
    // several rows appears once.
    wendl::OrderedMap<QString, QString> plan;
    std::vector<PathChange> changes;
    std::vector<RecordRewrite> rewrites;
    // The planned sources found on disk as regular files. Only these are copied, and only messages
    // that name one of them get a new path.
    std::vector<QString> existing;

    // Throws once the owner is no longer current or the database has closed. Either can happen
    // while a coroutine is suspended, which is why the steps repeat this call after their waits.
    void check() const
    {
        if (!owner.isCurrent_() || owner.database_.isClosed() || !db->isOpen()) {
            wendl::raise<wendl::StateError>("Attachment preparation retired");
        }
    }

    QString target(const QString &source) const { return joinPath(directory, lastSegment(source)); }

    QCoro::Task<> lock(QString lockFile)
    {
        std::unique_ptr<StorageOwnership> held = co_await acquireStorageOwnership(lockFile);
        // Stored as soon as it is granted, so releaseAll() finds it even when a later step throws.
        locks.push_back(std::move(held));
    }

    // Steps 9 to 17; true when the marker appeared meanwhile (nothing to do).
    QCoro::Task<bool> run()
    {
        co_await lock(storageLockFilePath(directory));
        check();
        // Read again under the lock, because another owner may have finished the migration since
        // prepare() looked. A marker of this version ends the run with nothing to do; any other
        // one is an error.
        std::optional<QString> stored = co_await db->run(readMarker);
        if (stored) {
            if (markerOfThisVersion(*stored)) {
                co_return true;
            }
            wendl::raise<wendl::StateError>("Storage owner changed");
        }

        co_await snapshot();
        check();
        buildPlan();

        if (!plan.empty()) {
            const EntryKind legacyKind = entryKind(legacy);
            // An absent legacy folder is accepted. No file is copied then, but the marker is still
            // written, so the search is not repeated at the next start.
            if (legacyKind != EntryKind::directory && legacyKind != EntryKind::absent) {
                wendl::raise<wendl::StateError>("Legacy attachment directory unavailable");
            }
            for (const auto &[source, destination] : plan) {
                check();
                switch (entryKind(source)) {
                case EntryKind::regularFile:
                    existing.push_back(source);
                    break;
                // A planned file need not exist: the plan also holds .part names derived from
                // records, which may have no file at the moment.
                case EntryKind::absent:
                    break;
                case EntryKind::directory:
                case EntryKind::link:
                case EntryKind::other:
                    wendl::raise<wendl::StateError>("Attachment is not an owned regular file");
                }
            }
        }
        if (!existing.empty()) {
            check();
            // The second lock is taken only when there is something to copy, and it stays held
            // until releaseAll(), past the database update.
            co_await lock(storageLockFilePath(legacy));
        }
        for (const QString &source : existing) {
            check();
            const bool copied = co_await verifiedCopy(source, plan.at(source));
            // The source was there during the scan above. Going on without it would store a new
            // path with no file behind it.
            if (!copied) {
                wendl::raise<wendl::StateError>("Attachment disappeared during preparation");
            }
        }

        check();
        // The database is touched only after the copies are complete and verified. rewrite()
        // itself does not suspend between its comparisons and its updates.
        auto body = [this](DatabaseTransaction &transaction) -> QCoro::Task<> {
            rewrite(transaction.connection());
            co_return;
        };
        auto mutation = [this, body]() -> QCoro::Task<> {
            auto write = db->transaction(body);
            co_await std::move(write);
        };
        co_await owner.database_.withMessageMutation(mutation);

        check();
        // Filled only after the transaction has returned, so the map does not name a move that was
        // not stored.
        for (const PathChange &change : changes) {
            if (isExisting(change.oldPath)) {
                owner.resolvedPaths_.insert(change.oldPath, change.newPath);
            }
        }
        co_return false;
    }

    bool isExisting(const QString &source) const
    {
        return std::find(existing.begin(), existing.end(), source) != existing.end();
    }

    QCoro::Task<> snapshot()
    {
        // Messages and records are read in one call with no wait between them, because
        // planPrivateFile() matches one against the other.
        auto read = [this](SqliteConnection &connection) {
            SqliteStatement statement = connection.prepare(
                QStringLiteral("SELECT id, uniqueId, sent, fromDeviceId, filePath, fileName, fileSize, fileHash, "
                               "messageType FROM messages ORDER BY id"));
            while (statement.step()) {
                messages.push_back(MessageRow{statement.value(0), statement.value(1), statement.value(2),
                                              statement.value(3), statement.value(4), statement.value(5),
                                              statement.value(6), statement.value(7), statement.value(8)});
            }
            records = readRecords(connection);
            return 0;
        };
        co_await db->run(read);
    }

    void buildPlan()
    {
        for (const MessageRow &row : messages) {
            const std::optional<QString> path = textOf(row.filePath);
            if (directlyIn(path, legacy)) {
                // Two messages that share a path give one planned copy but two changes, one for
                // each row.
                plan.insert_or_assign(*path, target(*path));
                changes.push_back(PathChange{row.id, row.uniqueId, *path, target(*path)});
            }
        }
        for (const RecordRow &record : records) {
            const std::optional<QString> id = textOf(record.id);
            const std::optional<QString> data = textOf(record.data);
            if (!id || !data) {
                continue;
            }
            if (record.nameSpace == kPrivateDiskFiles) {
                planPrivateFile(*id, *data);
            } else {
                // The query admits three namespaces, so this branch sees only the two group kinds.
                planGroupWrite(record, *id, *data);
            }
        }
    }

    // Plans the files of a large incoming offer. The record holds no path here, so the two
    // possible file names are derived from the id and the name, and only when record and message
    // agree on sender, hash, name and size. Each early return leaves the offer out of the plan and
    // its files where they are.
    void planPrivateFile(const QString &id, const QString &data)
    {
        try {
            const Json object = wendl::json::parse(data);
            if (!object.is_object()) {
                return;
            }
            const MessageRow *row = nullptr;
            // Runs through the whole list even after a match, because a second message with the
            // same uniqueId makes the offer ambiguous.
            for (const MessageRow &message : messages) {
                if (textOf(message.uniqueId) == id) {
                    if (row) {
                        return; // not unique
                    }
                    row = &message;
                }
            }
            if (!row || id.isEmpty() || id.size() > 128) {
                return;
            }
            const std::int64_t *sent = std::get_if<std::int64_t>(&row->sent);
            const std::int64_t *fileSize = std::get_if<std::int64_t>(&row->fileSize);
            const std::optional<QString> filePath = textOf(row->filePath);
            // A message that has a path is the concern of the first loop in buildPlan(). NULL and
            // an empty text both count as having none.
            const bool noFilePath = std::holds_alternative<std::nullptr_t>(row->filePath) || (filePath && filePath->isEmpty());
            if (!sent || *sent != 0 || textOf(row->messageType) != QStringLiteral("file") || !noFilePath) {
                return;
            }
            auto size = object.find("size");
            auto expires = object.find("expires");
            // The expiry only has to be an integer. It is not compared with the clock, so an offer
            // past its time is planned as well.
            if (!isTextEqual(object, "sender", textOf(row->fromDeviceId)) || !isTextEqual(object, "hash", textOf(row->fileHash)) ||
                !isTextEqual(object, "name", textOf(row->fileName)) || size == object.end() || !size->is_number_integer() ||
                !fileSize || size->get<std::int64_t>() != *fileSize || expires == object.end() ||
                !expires->is_number_integer()) {
                return;
            }
            const qint64 bytes = size->get<std::int64_t>();
            // An offer of exactly 33,554,432 bytes ends here; one of 33,554,433 goes on.
            if (bytes <= kSmallFileLimit) {
                return;
            }
            if (bytes > wendl::kDiskTransferMaxSize) {
                return; // "Invalid disk transfer size": skipped
            }
            auto received = object.find("received");
            if (received == object.end() || !received->is_string()) {
                return;
            }
            const std::optional<QByteArray> bitmap = wendl::base64Decode(textOf(*received));
            if (!bitmap) {
                return;
            }
            wendl::InventoryDecodeOptions options;
            options.blockBytes = wendl::FileTransferLayout::blockBytesFor(bytes);
            // Called for its checks alone, since the result is dropped; a WendlError it throws
            // ends in the handler below. The hash can be dereferenced because isTextEqual above
            // fails without a text in that column.
            wendl::FileChunkInventory::decode(*textOf(row->fileHash), *bitmap, bytes, options);

            const QString name = textOf(object.at("name"));
            // The unfinished file and the finished one are both planned, as either may be on disk;
            // run() leaves out what is absent. No PathChange is needed, because the message has no
            // path to correct.
            for (const QString &file : {sha256Hex(id) + QStringLiteral(".incoming.part"), attachmentFileName(id, name)}) {
                plan.insert_or_assign(joinPath(legacy, file), joinPath(directory, file));
            }
        } catch (const wendl::WendlError &error) {
            // Any failure skips the record.
            qCDebug(lcService) << "Disk offer left in place:" << error.typeName() << error.message();
        } catch (const Json::exception &error) {
            qCDebug(lcService) << "Disk offer left in place:" << error.what();
        }
    }

    // Plans the file of a group write together with its .part file, and prepares the record's new
    // JSON. A record that fails a test is skipped without ending the run.
    void planGroupWrite(const RecordRow &record, const QString &id, const QString &data)
    {
        GroupWriteIntent intent;
        try {
            intent = owner.restoreGroupWrite_(id, data);
        } catch (const wendl::WendlError &error) {
            // A write intent that cannot be restored is skipped; its file stays where it is.
            qCDebug(lcService) << "Group write left in place:" << error.typeName() << error.message();
            return;
        }
        const bool source = record.nameSpace == kGroupSourceWrites;
        // A source write has the same author and recipient, and any other write has two different
        // ones. A record whose namespace contradicts this is left alone.
        if (source != (intent.author == intent.recipient)) {
            return;
        }
        // The expected file name is rebuilt from this id. A source write uses the hash of the
        // record id, any other write the binding id itself; if the stored path ends in another
        // name, the file is not taken for this record's.
        const QString storageId = source ? QStringLiteral("group-source:") + sha256Hex(id)
                                         : QStringLiteral("group-media:") + intent.bindingId;
        if (!directlyIn(intent.path, legacy) ||
            lastSegment(intent.path) != attachmentFileName(storageId, intent.fileName, AttachmentStorageDomain::group)) {
            return;
        }
        const QString destination = target(intent.path);
        QString rewritten;
        try {
            // Done before anything is added to the plan, so a record whose text cannot be changed
            // does not have its file copied either.
            rewritten = replaceLocalPath(data, destination);
        } catch (const wendl::FormatError &error) {
            qCDebug(lcService) << "Group write left in place:" << error.message();
            return;
        }
        plan.insert_or_assign(intent.path, destination);
        // The unfinished file goes along, so that it lies beside the new path just as it lay
        // beside the old one.
        plan.insert_or_assign(intent.path + QStringLiteral(".part"), destination + QStringLiteral(".part"));
        rewrites.push_back(RecordRewrite{record, rewritten});
    }

    QCoro::Task<QString> digest(QString path, qint64 length)
    {
        QString result = co_await wendl::digestOwnedFile(path, length);
        co_return result;
    }

    QCoro::Task<bool> stillMatches(QString path, qint64 length, QString expected)
    {
        // The kind is read anew because the file may have been replaced since the last look. A
        // link or a missing file counts as no match.
        if (entryKind(path) != EntryKind::regularFile) {
            co_return false;
        }
        const QString now = co_await digest(path, length);
        co_return now == expected;
    }

    // Brings one file to its destination or confirms that it is already there. False means only
    // that the source is absent at the start; other obstacles throw. The source is digested before
    // and after the copy, so one that changes while it is being read is not accepted.
    QCoro::Task<bool> verifiedCopy(QString source, QString destination)
    {
        switch (entryKind(source)) {
        case EntryKind::absent:
            co_return false;
        case EntryKind::regularFile:
            break;
        case EntryKind::directory:
        case EntryKind::link:
        case EntryKind::other:
            wendl::raise<wendl::StateError>("Attachment is not an owned regular file");
        }
        const qint64 length = QFileInfo(source).size();
        const QString hash = co_await digest(source, length);
        check();

        switch (entryKind(destination)) {
        case EntryKind::regularFile: {
            // A file left by an earlier run that ended before its marker is accepted if size and
            // digest agree, so the migration can be repeated. A different file is not touched and
            // ends the run. Comparing sizes first saves reading a file that cannot match.
            bool same = QFileInfo(destination).size() == length;
            if (same) {
                same = co_await stillMatches(destination, length, hash);
            }
            if (!same) {
                wendl::raise<wendl::StateError>("Attachment migration collision");
            }
            const bool sourceSame = co_await stillMatches(source, length, hash);
            if (!sourceSame) {
                wendl::raise<wendl::StateError>("Attachment source changed");
            }
            check();
            co_return true;
        }
        case EntryKind::absent:
            break;
        case EntryKind::directory:
        case EntryKind::link:
        case EntryKind::other:
            wendl::raise<wendl::StateError>("Attachment is not an owned regular file");
        }

        // Placed in the destination's own folder, so the final rename stays on one volume and
        // needs no second copy. The folder and what is left in it are removed when this object
        // goes out of scope, on failure too.
        QTemporaryDir staging(joinPath(parentDirectory(destination), QStringLiteral(".migration-XXXXXX")));
        if (!staging.isValid()) {
            throw wendl::StateError(QStringLiteral("Attachment unavailable"));
        }
        const QString copy = joinPath(staging.path(), QStringLiteral("copy"));
        auto copying = owner.copyFile_(source, copy);
        co_await std::move(copying);
        check();
        const bool copyMatches = co_await stillMatches(copy, length, hash);
        bool sourceMatches = false;
        // The source is read again only if the copy matched; otherwise the result is already
        // settled.
        if (copyMatches) {
            sourceMatches = co_await stillMatches(source, length, hash);
        }
        if (!copyMatches || !sourceMatches) {
            wendl::raise<wendl::StateError>("Attachment changed during migration");
        }
        check();
        // The digests above take time, so the destination is looked at once more before the name
        // is claimed.
        if (entryKind(destination) != EntryKind::absent) {
            wendl::raise<wendl::StateError>("Attachment destination changed");
        }
        if (!QFile::rename(copy, destination)) {
            throw wendl::StateError(QStringLiteral("Attachment unavailable"));
        }
        check();
        co_return true;
    }

    // Step 16, inside the transaction: compare the snapshot again, then rewrite and mark.
    void rewrite(SqliteConnection &connection)
    {
        check();
        // Any marker is an error at this point, even one of this version, because run() saw none
        // after taking the lock.
        if (readMarker(connection)) {
            wendl::raise<wendl::StateError>("Storage owner changed");
        }
        // A record added or altered since the snapshot is missing from it and ends the run. A
        // deleted one is not looked for; its UPDATE then matches no row.
        for (const RecordRow &now : readRecords(connection)) {
            if (std::find(records.begin(), records.end(), now) == records.end()) {
                wendl::raise<wendl::StateError>("Attachment journal changed during preparation");
            }
        }
        SqliteStatement current = connection.prepare(QStringLiteral("SELECT id, uniqueId, filePath FROM messages"));
        while (current.step()) {
            const SqliteValue id = current.value(0);
            const SqliteValue uniqueId = current.value(1);
            const std::optional<QString> path = textOf(current.value(2));
            // Only paths in the legacy folder matter. A message that gained one since the snapshot
            // would keep pointing at a file that was not copied.
            if (!directlyIn(path, legacy)) {
                continue;
            }
            const bool known = std::any_of(messages.begin(), messages.end(), [&](const MessageRow &row) {
                return row.id == id && row.uniqueId == uniqueId && textOf(row.filePath) == path;
            });
            if (!known) {
                wendl::raise<wendl::StateError>("Attachment reference changed during preparation");
            }
        }
        for (const PathChange &change : changes) {
            // A message whose file was missing during the scan keeps its legacy path.
            if (!isExisting(change.oldPath)) {
                continue;
            }
            check();
            SqliteStatement update = connection.prepare(
                QStringLiteral("UPDATE messages SET filePath = ? WHERE id = ? AND uniqueId = ? AND filePath = ?"));
            update.bind(1, change.newPath).bind(2, change.id).bind(3, change.uniqueId).bind(4, change.oldPath).run();
        }
        // Unlike the messages, these are rewritten whether or not their file exists, since a write
        // intent may name a file still to be written.
        for (const RecordRewrite &rewrite : rewrites) {
            check();
            SqliteStatement update = connection.prepare(
                QStringLiteral("UPDATE feature_records SET data = ? WHERE namespace = ? AND id = ? AND data = ?"));
            update.bind(1, rewrite.data).bind(2, rewrite.row.nameSpace).bind(3, rewrite.row.id).bind(4, rewrite.row.data).run();
        }
        check();
        // Inserted in the same transaction as the new paths, so a stored marker means that those
        // updates were stored with it.
        SqliteStatement insert = connection.prepare(
            QStringLiteral("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, ?)"));
        insert.bind(1, kMarkerNamespace)
            .bind(2, kMarkerId)
            .bind(3, marker)
            .bind(4, std::int64_t(owner.database_.timeSource().now().millis()))
            .run();
        check();
    }

    // Step 18: every lock is released, last taken first; the first release failure wins.
    QCoro::Task<> releaseAll()
    {
        std::exception_ptr firstFailure;
        while (!locks.empty()) {
            // Taken off the list before the release, so a lock whose release throws is not tried
            // again and the loop still ends.
            std::unique_ptr<StorageOwnership> held = std::move(locks.back());
            locks.pop_back();
            try {
                co_await held->release();
            } catch (...) {
                if (!firstFailure) {
                    firstFailure = std::current_exception();
                } else {
                    qCWarning(lcService) << "Storage lock release failed:"
                                             << wendl::describeException(std::current_exception());
                }
            }
        }
        if (firstFailure) {
            std::rethrow_exception(firstFailure);
        }
    }
};

// ---- the preparation -------------------------------------------------------------------

AttachmentStoragePreparation::AttachmentStoragePreparation(DatabaseService &database, std::function<bool()> isCurrent,
                                                           Resolver resolver, CopyFile copyFile,
                                                           GroupWriteRestore restoreGroupWrite)
    : database_(database),
      isCurrent_(std::move(isCurrent)),
      resolver_(resolver ? std::move(resolver) : Resolver([] { return resolveAttachmentDirectories(); })),
      copyFile_(copyFile ? std::move(copyFile) : CopyFile(copyDurably)),
      restoreGroupWrite_(restoreGroupWrite ? std::move(restoreGroupWrite) : GroupWriteRestore(restoreGroupWriteStructurally))
{
}

// prepare() compares this text as a whole with the stored marker to see whether the directory has
// changed, so equal directories must give equal text.
QString AttachmentStoragePreparation::markerJson(const QString &directory)
{
    Json marker = Json::object();
    marker["version"] = kMarkerVersion;
    marker["directory"] = wendl::utf8::encodeStd(directory);
    return wendl::json::writeString(marker);
}

// Callers that arrive during a run join it through pending_, and later ones get the remembered
// path. A failure is not remembered, so the next call starts a new run.
QCoro::Task<QString> AttachmentStoragePreparation::directory()
{
    if (prepared_) {
        QString prepared = *prepared_; // co_return moves from an lvalue
        co_return prepared;
    }
    if (!pending_) {
        wendl::Future<QString> started = wendl::share(settle());
        // settle() may already have finished and cleared pending_ by now. Storing the finished
        // future would then hand its result, possibly a failure, to later callers.
        if (!started.isReady()) {
            pending_ = started;
        }
        co_return co_await started;
    }
    // A copy, because settle() clears pending_ while this caller is still waiting.
    wendl::Future<QString> pending = *pending_;
    co_return co_await pending;
}

QCoro::Task<QString> AttachmentStoragePreparation::settle()
{
    try {
        QString prepared = co_await prepare();
        prepared_ = prepared;
        pending_.reset();
        co_return prepared;
    } catch (...) {
        // Cleared on failure too; otherwise later callers would keep joining the failed run.
        pending_.reset();
        throw;
    }
}

QCoro::Task<AttachmentDirectories> AttachmentStoragePreparation::directories()
{
    // Kept even when the preparation fails later, so a retry works with the same folders. If the
    // resolver throws, nothing is stored and it is asked again.
    if (!resolved_) {
        QCoro::Task<AttachmentDirectories> resolving = resolver_();
        AttachmentDirectories found = co_await std::move(resolving);
        resolved_ = found;
    }
    AttachmentDirectories resolved = *resolved_; // co_return moves from an lvalue
    co_return resolved;
}

QCoro::Task<QString> AttachmentStoragePreparation::prepare()
{
    // Asks only the caller's condition, as there is no database at this stage; migration.check()
    // takes over once there is one.
    const auto check = [this] {
        if (!isCurrent_()) {
            wendl::raise<wendl::StateError>("Attachment preparation retired");
        }
    };
    check();
    const AttachmentDirectories found = co_await directories();
    check();
    co_await requireAttachmentDirectory(found.directory);
    check();
    // With equal paths there is nothing to move, so the database is not asked for and no marker is
    // written.
    if (!found.needsMigration()) {
        co_return found.directory;
    }

    std::shared_ptr<Database> db = co_await database_.database();
    // The values follow the order of the members. The empty braces stand for the locks and the
    // lists that run() fills.
    Migration migration{*this, db, found.directory, found.legacyDirectory, markerJson(found.directory), {}, {}, {}, {}, {}, {}, {}};
    migration.check();
    std::optional<QString> stored = co_await db->run(readMarker);
    migration.check();
    if (stored) {
        // A marker of another version is neither overwritten nor migrated from, since its layout
        // is not known here.
        if (!markerOfThisVersion(*stored)) {
            wendl::raise<wendl::StateError>("Attachment storage version unavailable");
        }
        if (*stored != migration.marker) {
            // The profile moved: record the directory it now lives in.
            const QString current = migration.marker;
            const QString previous = *stored;
            auto update = [current, previous](SqliteConnection &connection) {
                SqliteStatement statement = connection.prepare(QStringLiteral(
                    "UPDATE feature_records SET data = ? WHERE namespace = ? AND id = ? AND data = ?"));
                // With the old text in the condition, the update changes nothing if the marker was
                // altered after it was read.
                statement.bind(1, current).bind(2, kMarkerNamespace).bind(3, kMarkerId).bind(4, previous).run();
                return 0;
            };
            co_await db->run(update);
            migration.check();
        }
        co_return found.directory;
    }

    // co_await is not allowed inside a catch block, so the failure is carried out of it; the locks
    // are then released on both outcomes before it is thrown again.
    std::exception_ptr failure;
    try {
        co_await migration.run();
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed release is reported even after a successful run. The marker is stored by then, so
    // the next call finds it and returns early.
    co_await migration.releaseAll();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return found.directory;
}

// Swaps the value of the outermost path member and leaves the other characters as they were, which
// parsing and writing the JSON again would not ensure. In {"a":{"path":"x"},"path":"y"} only y is
// replaced, because the first path lies at depth 2.
QString AttachmentStoragePreparation::replaceLocalPath(const QString &json, const QString &path)
{
    int depth = 0;
    // Index of the opening and of the closing quote of each value found.
    std::vector<std::pair<qsizetype, qsizetype>> ranges;
    qsizetype i = 0;
    while (i < json.size()) {
        const QChar c = json[i];
        if (c == u'{' || c == u'[') {
            ++depth;
        } else if (c == u'}' || c == u']') {
            --depth;
        } else if (c == u'"') {
            const qsizetype close = closingQuote(json, i);
            if (close < 0) {
                throw wendl::FormatError(QStringLiteral("Invalid local journal"));
            }
            qsizetype next = close + 1;
            // Depth 1 is the inside of the outermost object. The token may still be a value, as in
            // {"kind":"path"}; the colon looked for next tells a key from a value.
            if (depth == 1 && decodesToPath(json.mid(i, close - i + 1))) {
                const qsizetype colon = skipWhiteSpace(json, next);
                if (colon < json.size() && json[colon] == u':') {
                    const qsizetype open = skipWhiteSpace(json, colon + 1);
                    // The member must hold a string. A number, null or an object under this key is
                    // an error and is not passed over.
                    const qsizetype end = open < json.size() && json[open] == u'"' ? closingQuote(json, open) : -1;
                    if (end < 0) {
                        throw wendl::FormatError(QStringLiteral("Invalid local path"));
                    }
                    ranges.emplace_back(open, end);
                    next = end + 1;
                }
            }
            // Jumps over the whole string, so braces and brackets inside it do not change the
            // depth.
            i = next;
            continue;
        }
        ++i;
    }
    // No match and several matches both fail: with a repeated key, readers could differ on which
    // value counts.
    if (ranges.size() != 1) {
        throw wendl::FormatError(QStringLiteral("Ambiguous local path"));
    }
    const auto [start, end] = ranges.front();
    // writeString supplies quotes and escapes of its own, so the old quotes go too: the left part
    // ends before the opening one and the right part begins after the closing one.
    return json.left(start) + wendl::json::writeString(Json(wendl::utf8::encodeStd(path))) + json.mid(end + 1);
}

// Copies on a pool thread in pieces of 1,048,576 bytes, so memory use does not grow with the file.
// Errors come back as text and are thrown in the coroutine after the wait.
QCoro::Task<> AttachmentStoragePreparation::copyDurably(QString source, QString target)
{
    QFuture<QString> work = QtConcurrent::run([source, target]() -> QString {
        QFile in(source);
        if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            return in.errorString();
        }
        QFile out(target);
        // NewOnly makes the open fail if the target already exists, so this step overwrites
        // nothing.
        if (!out.open(QIODevice::NewOnly | QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            return out.errorString();
        }
        QByteArray piece(1 << 20, Qt::Uninitialized);
        for (;;) {
            const qint64 got = in.read(piece.data(), piece.size());
            if (got < 0) {
                return in.errorString();
            }
            // Zero marks the end of the file; a negative count was handled above as an error.
            if (got == 0) {
                break;
            }
            if (out.write(piece.constData(), got) != got) {
                return out.errorString();
            }
        }
        // Durable before the rename: a crash must never leave a short file under the final name.
        if (!out.flush() || !wendl::syncFileDescriptor(out.handle())) {
            return out.errorString();
        }
        return QString();
    });
    const QString error = co_await work;
    // The worker returns a null string on success, so the test asks for null and not for empty
    // text.
    if (!error.isNull()) {
        throw wendl::StateError(QStringLiteral("Attachment copy failed: ") + error);
    }
}

} // namespace wendloper

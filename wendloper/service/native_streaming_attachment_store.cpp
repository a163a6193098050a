/*
 * Keeps attachments as regular files directly inside one directory and brings new ones in through
 * a staging file. Callers' paths and the names built here pass through ownedIn before a file is
 * touched, so anything outside the directory fails as unowned. Imports check the space, copy the
 * source to staging, rewrite recognised videos in place, take a digest and rename the result to
 * its final name. Reads go through DiskReader, which queues them on one handle and must be closed
 * after use.
 */
#include "service/native_streaming_attachment_store.h"

#include "media/media_exceptions.h"
#include "media/video_metadata.h"
#include "service/attachment_space_exception.h"
#include "service/storage_space.h"
#include "service/attachment_names.h"
#include "platform/path_entry.h"

#include "core/async.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "files/file_digest.h"
#include "files/file_partial_attachment.h"
#include "files/file_sync.h"

#include <QFile>
#include <QFileInfo>

namespace wendloper {
namespace {

constexpr qsizetype kMaxIdLength = 128;
// Upper bound for the header that importFile reads to tell videos apart; a 40-byte attachment is
// read whole.
constexpr qint64 kVideoHeaderBytes = 64;

[[noreturn]] void unowned()
{
    throw wendl::StateError(QStringLiteral("Unowned attachment"));
}

[[noreturn]] void unavailable()
{
    throw wendl::StateError(QStringLiteral("Attachment unavailable"));
}

[[noreturn]] void changed()
{
    throw wendl::StateError(QStringLiteral("Attachment changed"));
}

// Half-open range check: 10 to 10 is a valid empty read, 10 to 9 is not, and a span of exactly
// kMaxRead passes. The subtraction cannot overflow, because the earlier conditions leave only 0 <=
// start <= end.
bool invalidRange(qint64 start, qint64 end)
{
    return start < 0 || end < start || end - start > wendl::AttachmentReader::kMaxRead;
}

[[noreturn]] void invalidRead()
{
    throw wendl::FormatError(QStringLiteral("Invalid attachment read"));
}

// The ownership rule: directly inside `directory`, and not a link. An absent entry is allowed;
// a directory or any other non-regular entry is refused as well, since no attachment can be one
// (and reading a pipe would block the event loop).
QString ownedIn(const QString &path, const QString &directory)
{
    // Both sides of the comparison must be in normalised form, so callers pass `directory` already
    // normalised.
    const QString normalised = normalisedPath(path);
    if (parentDirectory(normalised) != directory) {
        unowned();
    }
    switch (entryKind(normalised)) {
    case EntryKind::absent:
    case EntryKind::regularFile:
        return normalised;
    case EntryKind::directory:
    case EntryKind::link:
    case EntryKind::other:
        break;
    }
    unowned();
}

// An absent entry counts as success, so discarding twice is harmless; a regular file that cannot
// be deleted is an error.
void removeIfPresent(const QString &path)
{
    if (entryKind(path) == EntryKind::regularFile && !QFile::remove(path)) {
        unavailable();
    }
}

// Opens the file instead of asking for its metadata, so a missing or unreadable file throws and is
// not reported as size 0.
qint64 fileLength(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        unavailable();
    }
    return file.size();
}

// A random-access reader over one open handle. Reads run strictly one after another, so the
// positioned reads of the one handle never interleave.
class DiskReader final : public wendl::AttachmentReader {
public:
    explicit DiskReader(const QString &path) : file_(path)
    {
        if (!file_.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            unavailable();
        }
    }

    QCoro::Task<QByteArray> read(qint64 start, qint64 end) override
    {
        if (closed_ || invalidRange(start, end)) {
            invalidRead();
        }
        // The queued lambda uses `this`, so the reader has to outlive its pending reads; close()
        // waits for them.
        wendl::Future<QByteArray> queued = reads_.run<QByteArray>([this, start, end]() -> QCoro::Task<QByteArray> {
            co_return readNow(start, end);
        });
        co_return co_await queued;
    }

    QCoro::Task<> close() override
    {
        if (closed_) {
            co_return;
        }
        // Set before the wait, so that no new read can join the queue while close() drains it;
        // reads already queued still finish on the open handle.
        closed_ = true;
        wendl::Future<void> idle = reads_.idle();
        co_await idle.settled();
        file_.close();
    }

private:
    QByteArray readNow(qint64 start, qint64 end)
    {
        const qint64 count = end - start;
        // The buffer may start uninitialised because the loop below either fills all of it or
        // throws.
        QByteArray bytes(count, Qt::Uninitialized);
        // An empty read returns before the seek, so it succeeds even beyond the end of the file.
        if (count == 0) {
            return bytes;
        }
        if (!file_.seek(start)) {
            changed();
        }
        qint64 filled = 0;
        // One read may deliver fewer bytes than asked, so the loop goes on until the range is
        // full. Reaching the end early means the file is shorter than the caller believed: reading
        // 90 to 110 of a 100-byte file gets 10 bytes, then 0, and throws.
        while (filled < count) {
            const qint64 got = file_.read(bytes.data() + filled, count - filled);
            if (got < 0) {
                unavailable();
            }
            if (got == 0) {
                changed();
            }
            filled += got;
        }
        return bytes;
    }

    QFile file_;
    wendl::SerialChain reads_;
    bool closed_ = false;
};

} // namespace

std::unique_ptr<NativeStreamingAttachmentStore> NativeStreamingAttachmentStore::createStore(DirectoryProvider directory)
{
    return std::make_unique<NativeStreamingAttachmentStore>(std::move(directory), availableStorageBytes,
                                                            reserveStorageBytes);
}

NativeStreamingAttachmentStore::NativeStreamingAttachmentStore(DirectoryProvider directory, SpaceQuery available,
                                                               SpaceReservation reserve)
    : directory_(std::move(directory)), available_(std::move(available)), reserve_(std::move(reserve))
{
}

// Turns an id into 64 hex digits, so characters that a file name cannot hold do no harm. The
// length limit counts UTF-16 units, not UTF-8 bytes; 128 is still accepted.
QString NativeStreamingAttachmentStore::attachmentKey(const QString &id)
{
    if (id.isEmpty() || id.size() > kMaxIdLength) {
        throw wendl::FormatError(QStringLiteral("Invalid attachment identity"));
    }
    return wendl::hexEncode(wendl::crypto::sha256(id.toUtf8()));
}

// The directory is asked for on every call and not cached, so a path is judged against the
// provider's current answer.
QCoro::Task<QString> NativeStreamingAttachmentStore::ownedPath(QString path)
{
    const QString directory = normalisedPath(co_await directory_());
    co_return ownedIn(path, directory);
}

// The joined path goes through the same ownership check, so a name that leads into another
// directory is refused.
QCoro::Task<QString> NativeStreamingAttachmentStore::ownedName(QString name)
{
    const QString directory = normalisedPath(co_await directory_());
    co_return ownedIn(joinPath(directory, name), directory);
}

QCoro::Task<std::unique_ptr<wendl::AttachmentReader>> NativeStreamingAttachmentStore::openReader(QString path)
{
    const QString owned = co_await ownedPath(path);
    co_return std::make_unique<DiskReader>(owned);
}

QCoro::Task<QByteArray> NativeStreamingAttachmentStore::readRange(QString path, qint64 start, qint64 end)
{
    if (invalidRange(start, end)) {
        invalidRead();
    }
    std::unique_ptr<wendl::AttachmentReader> reader = co_await openReader(path);
    QByteArray bytes;
    // A coroutine cannot await inside a catch handler, so the failure is held here until the
    // reader is closed and is then rethrown.
    std::exception_ptr failure;
    try {
        bytes = co_await reader->read(start, end);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await reader->close();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return bytes;
}

QCoro::Task<qint64> NativeStreamingAttachmentStore::length(QString path)
{
    const QString owned = co_await ownedPath(path);
    co_return fileLength(owned);
}

QCoro::Task<StoredAttachment> NativeStreamingAttachmentStore::inspect(QString path)
{
    const QString owned = co_await ownedPath(path);
    const qint64 size = fileLength(owned);
    if (size < 0 || size > wendl::kMaxAttachmentSize) {
        throw wendl::FormatError(QStringLiteral("Invalid attachment size"));
    }
    QString digest = co_await wendl::digestOwnedFile(owned, size);
    // A second look at the size catches a file that grew or shrank during the digest, whose size
    // and hash would not belong together.
    if (fileLength(owned) != size) {
        changed();
    }
    co_return StoredAttachment{owned, digest, size, std::nullopt};
}

QCoro::Task<std::unique_ptr<wendl::PartialAttachment>> NativeStreamingAttachmentStore::openPartial(QString id,
                                                                                                   QString fileName)
{
    const QString key = attachmentKey(id);
    const QString target = co_await ownedName(attachmentFileName(id, fileName));
    // The partial's name depends on the id alone, so discardPartial finds it without knowing the
    // file name. Its suffix differs from that of importFile's staging file, which keeps the two
    // apart for one id.
    const QString partial = co_await ownedName(key + QStringLiteral(".incoming.part"));
    co_return wendl::FilePartialAttachment::open(partial, target);
}

// Without a name only the partial goes; with one, the finished attachment of that id and name is
// deleted too.
QCoro::Task<> NativeStreamingAttachmentStore::discardPartial(QString id, std::optional<QString> name)
{
    const QString key = attachmentKey(id);
    const QString partial = co_await ownedName(key + QStringLiteral(".incoming.part"));
    removeIfPresent(partial);
    if (name) {
        const QString target = co_await ownedName(attachmentFileName(id, *name));
        removeIfPresent(target);
    }
}

QCoro::Task<> NativeStreamingAttachmentStore::prepareSpace(qint64 bytes)
{
    if (bytes < 0) {
        throw AttachmentSpaceException();
    }
    const qint64 available = co_await availableBytes();
    // Free space equal to the request is enough: 100 bytes free accept a request for 100.
    if (available < bytes) {
        throw AttachmentSpaceException();
    }
    const QString directory = co_await directory_();
    QCoro::Task<> reservation = reserve_(directory, bytes);
    co_await std::move(reservation);
}

QCoro::Task<qint64> NativeStreamingAttachmentStore::availableBytes()
{
    const QString directory = co_await directory_();
    QCoro::Task<qint64> query = available_(directory);
    co_return co_await std::move(query);
}

// Copies the source into the staging file, truncating any leftover, and succeeds only if the
// source delivers exactly `length` bytes. The caller removes the file on failure.
QCoro::Task<QString> NativeStreamingAttachmentStore::stage(QString staging, qint64 length, AttachmentFilePtr source)
{
    QFile file(staging);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        unavailable();
    }
    qint64 count = 0;
    QCoro::AsyncGenerator<QByteArray> stream = source->stream();
    for (auto piece = co_await stream.begin(); piece != stream.end(); co_await ++piece) {
        const QByteArray &bytes = *piece;
        count += bytes.size();
        // Checked before writing, so the file cannot outgrow the announced length. With length 10
        // and two pieces of 6, the second raises the count to 12 and throws with 6 bytes written.
        if (count > length) {
            changed();
        }
        if (file.write(bytes) != bytes.size()) {
            unavailable();
        }
    }
    // The bytes must reach the disk before importFile renames the file, or a crash could leave a
    // final name with incomplete content.
    if (!file.flush() || !wendl::syncFileDescriptor(file.handle())) {
        unavailable();
    }
    file.close();
    if (count != length) {
        changed();
    }
    co_return staging;
}

QCoro::Task<StoredAttachment> NativeStreamingAttachmentStore::importFile(QString id, QString fileName,
                                                                         AttachmentFilePtr source, bool strictVideo)
{
    const qint64 length = source->length();
    if (length < 0 || length > wendl::kMaxAttachmentSize) {
        throw wendl::FormatError(QStringLiteral("Invalid attachment size"));
    }
    co_await prepareSpace(length);
    const QString key = attachmentKey(id);
    const QString staging = co_await ownedName(key + QStringLiteral(".outgoing.part"));
    // From here on any failure, including an identity collision, ends in the handler that deletes
    // the staging file.
    try {
        co_await stage(staging, length, source);

        // Stays empty for anything not taken for a video, is false for a video that was not
        // recognised, and true once the rewrite has gone through.
        std::optional<bool> videoSafe;
        const qint64 headerLength = std::min(length, kVideoHeaderBytes);
        const QByteArray header = co_await readRange(staging, 0, headerLength);
        if (isVideoAttachment(fileName, header)) {
            QFile file(staging);
            if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
                unavailable();
            }
            // The callbacks hold `file` by reference, so it must stay open until both passes have
            // been awaited.
            MediaRead read = [&file](qint64 offset, qint64 count) -> QCoro::Task<QByteArray> {
                if (!file.seek(offset)) {
                    changed();
                }
                co_return file.read(count);
            };
            // The first pass discards its writes, so a video that fails halfway through still has
            // its original bytes. Only a pass that returned true is repeated with real writes.
            MediaWrite ignore = [](qint64, QByteArray) -> QCoro::Task<> { co_return; };
            MediaWrite write = [&file](qint64 offset, QByteArray bytes) -> QCoro::Task<> {
                if (!file.seek(offset) || file.write(bytes) != bytes.size()) {
                    unavailable();
                }
                co_return;
            };
            bool recognised = false;
            try {
                QCoro::Task<bool> dryPass = removeVideoLocation(read, length, ignore);
                recognised = co_await std::move(dryPass);
            } catch (const VideoPreparationException &) {
                // A lenient import carries on with `recognised` false and stores the video as it
                // was copied.
                if (strictVideo) {
                    throw;
                }
            }
            if (recognised) {
                QCoro::Task<bool> rewrite = removeVideoLocation(read, length, write);
                co_await std::move(rewrite);
                if (!file.flush() || !wendl::syncFileDescriptor(file.handle())) {
                    unavailable();
                }
            }
            // Closed before the rename below, since Windows does not rename a file that Qt still
            // holds open.
            file.close();
            if (strictVideo && !recognised) {
                throw VideoPreparationException();
            }
            videoSafe = recognised;
        }

        // Taken after the rewrite, so the digest describes the stored bytes, which may differ from
        // the source's.
        StoredAttachment staged = co_await inspect(staging);
        const QString target = co_await ownedName(attachmentFileName(id, fileName));
        // Importing the same content again under the same id and name returns the existing file.
        // Different content is refused and the existing file stays as it is.
        if (entryKind(target) == EntryKind::regularFile) {
            StoredAttachment existing = co_await inspect(target);
            if (existing.size != length || existing.sha256 != staged.sha256) {
                throw wendl::StateError(QStringLiteral("Attachment identity collision"));
            }
            QFile::remove(staging);
            co_return StoredAttachment{target, staged.sha256, length, videoSafe};
        }
        // QFile::rename does not overwrite, so a target that appeared since the check makes this
        // fail and is not replaced.
        if (!QFile::rename(staging, target)) {
            unavailable();
        }
        co_return StoredAttachment{target, staged.sha256, length, videoSafe};
    } catch (...) {
        QFile::remove(staging);
        throw;
    }
}

} // namespace wendloper

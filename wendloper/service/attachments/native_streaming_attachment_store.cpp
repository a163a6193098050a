/*
 * Keeps attachments as files directly inside one directory, under names derived from the caller's
 * id, and serves them as readers, ranges, digests and partial files. A path or name first passes
 * ownedPath or ownedName, which refuse entries outside that directory; the file work is then
 * mostly done on workers while the coroutine waits. importFile fills a staging file, hashes it,
 * removes location data from recognised videos and only then renames it to its target. inspect and
 * importFile share known_, a bounded cache of digests, each reused only while the file's status
 * still matches.
 */
#include "service/attachments/native_streaming_attachment_store.h"

#include "media/media_exceptions.h"
#include "media/video_metadata.h"
#include "service/attachments/attachment_space_exception.h"
#include "service/storage/storage_space.h"
#include "service/attachments/attachment_names.h"
#include "platform/path_entry.h"

#include "core/async.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "files/disk_worker.h"
#include "files/file_digest.h"
#include "files/file_io.h"
#include "files/file_partial_attachment.h"
#include "files/file_status.h"
#include "files/file_sync.h"
#include "files/owned_file.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <array>

namespace wendloper {
namespace {

constexpr qsizetype kMaxIdLength = 128;
constexpr qint64 kVideoHeaderBytes = 64;
// 1,048,576 bytes. A copy from disk holds two such pieces in memory at once.
constexpr qint64 kStagePiece = 1 << 20;

// This helper and the other throwing ones are noreturn, so a switch case or a function may end on
// them without a break or return.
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

// The order of the tests matters: once start is at least 0 and end is not below it, the
// subtraction cannot overflow. An empty range (start equal to end) is valid.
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
    const QString normalised = normalisedPath(path);
    // Compared as text, so `directory` must already be normalised. With `/a/files` as the
    // directory, `/a/files/sub/b` has the parent `/a/files/sub` and is refused.
    if (parentDirectory(normalised) != directory) {
        unowned();
    }
    switch (entryKind(normalised)) {
    // Absent must pass, because staging, partial and target paths are checked here before the
    // files exist.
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

QCoro::Task<> removeIfPresent(QString path)
{
    QCoro::Task<> removing = wendl::onWorker([path] {
        // An absent entry is left alone without an error; only a regular file that cannot be
        // removed throws.
        if (entryKind(path) == EntryKind::regularFile && !QFile::remove(path)) {
            unavailable();
        }
    });
    co_await std::move(removing);
}

// Opens an owned file on the worker it is called on (see openOwnedFile); "Unowned attachment" for
// a link or an entry that is not a regular file, "Attachment unavailable" otherwise.
wendl::Descriptor openOwnedDescriptor(const QString &path, wendl::OwnedAccess access)
{
    // ownedIn looked at the entry earlier, and the path may have been replaced since, so the
    // result of the open itself is judged again here.
    const wendl::OwnedFileOpen opened = wendl::openOwnedFile(path, access);
    switch (opened.status) {
    case wendl::OwnedFileStatus::opened:
        break;
    case wendl::OwnedFileStatus::notRegular:
        unowned();
    case wendl::OwnedFileStatus::absent:
    case wendl::OwnedFileStatus::failed:
        unavailable();
    }
    // Shared, so a worker task can hold the descriptor for as long as it runs.
    return std::make_shared<const wendl::SharedDescriptor>(opened.descriptor);
}

// An owned file's status, and the moment just before it was read.
struct StatusReading {
    std::int64_t readAtNs = 0;
    wendl::FileStatus status;
};

QCoro::Task<StatusReading> statusOf(QString path)
{
    QCoro::Task<StatusReading> reading = wendl::onWorker([path] {
        // The clock is read before the status: any write the status does not show happened after
        // this moment.
        const std::int64_t at = wendl::fileClockNowNs();
        const wendl::Descriptor descriptor = openOwnedDescriptor(path, wendl::OwnedAccess::read);
        const std::optional<wendl::FileStatus> status = wendl::fileStatusOf(descriptor->get());
        if (!status) {
            unavailable();
        }
        return StatusReading{at, *status};
    });
    co_return co_await std::move(reading);
}

QCoro::Task<qint64> fileLength(QString path)
{
    QCoro::Task<qint64> measuring = wendl::onWorker([path] {
        const wendl::Descriptor descriptor = openOwnedDescriptor(path, wendl::OwnedAccess::read);
        return qint64(wendl::lengthOf(descriptor->get()));
    });
    co_return co_await std::move(measuring);
}

// Exactly `count` bytes at `offset`; "Attachment changed" when the file ends before them. Runs on
// a worker.
QByteArray readExactly(const wendl::Descriptor &descriptor, qint64 offset, qint64 count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    if (count == 0) {
        return bytes;
    }
    const qint64 got = wendl::readAt(descriptor->get(), offset, bytes.data(), count);
    if (got < 0) {
        unavailable();
    }
    // Fewer bytes than asked for means the file ended early, which is kept apart from a read
    // error.
    if (got != count) {
        changed();
    }
    return bytes;
}

// A random-access reader over one open descriptor. Reads of bytes not in memory run on workers
// strictly one after another, and close waits for those already queued.
class DiskReader final : public wendl::AttachmentReader {
public:
    explicit DiskReader(wendl::Descriptor descriptor) : descriptor_(std::move(descriptor)) {}

    QCoro::Task<QByteArray> read(qint64 start, qint64 end) override
    {
        if (closed_ || invalidRange(start, end)) {
            invalidRead();
        }
        // The worker task captures this copy rather than the member, which close resets.
        const wendl::Descriptor descriptor = descriptor_;
        // Bytes the system holds in memory need no worker (such a read never waits on the disk);
        // only while no worker read is queued, so reads still end in the order they were asked.
        if (reads_.idle().isReady()) {
            QByteArray cached(end - start, Qt::Uninitialized);
            // A partly cached range does not count: the buffer is dropped and a worker reads the
            // whole range.
            if (wendl::readCachedAt(descriptor->get(), start, cached.data(), cached.size()) == cached.size()) {
                co_return cached;
            }
        }
        wendl::Future<QByteArray> queued = reads_.run<QByteArray>([descriptor, start, end]() {
            return wendl::onWorker([descriptor, start, end] { return readExactly(descriptor, start, end - start); });
        });
        co_return co_await queued;
    }

    QCoro::Task<> close() override
    {
        if (closed_) {
            co_return;
        }
        // Set before the wait, so a read that arrives while close is suspended is refused instead
        // of joining the queue.
        closed_ = true;
        wendl::Future<void> idle = reads_.idle();
        co_await idle.settled();
        // Released only after the queued reads have ended. Those reads hold copies of their own as
        // well.
        descriptor_.reset();
    }

private:
    wendl::Descriptor descriptor_;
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

// An id of any content, even one with slashes, becomes 64 hex digits that can stand in a file
// name. The limit counts QString code units, not UTF-8 bytes: 128 pass, 129 throw.
QString NativeStreamingAttachmentStore::attachmentKey(const QString &id)
{
    if (id.isEmpty() || id.size() > kMaxIdLength) {
        throw wendl::FormatError(QStringLiteral("Invalid attachment identity"));
    }
    return wendl::hexEncode(wendl::crypto::sha256(id.toUtf8()));
}

QCoro::Task<QString> NativeStreamingAttachmentStore::ownedPath(QString path)
{
    // The directory is asked for on each call, not stored, and normalised to suit the text
    // comparison in ownedIn.
    const QString directory = normalisedPath(co_await directory_());
    co_return ownedIn(path, directory);
}

QCoro::Task<QString> NativeStreamingAttachmentStore::ownedName(QString name)
{
    const QString directory = normalisedPath(co_await directory_());
    // The joined path is checked as a whole, so a name that leads into another directory is
    // refused too.
    co_return ownedIn(joinPath(directory, name), directory);
}

QCoro::Task<std::unique_ptr<wendl::AttachmentReader>> NativeStreamingAttachmentStore::openReader(QString path)
{
    const QString owned = co_await ownedPath(path);
    QCoro::Task<wendl::Descriptor> opening =
        wendl::onWorker([owned] { return openOwnedDescriptor(owned, wendl::OwnedAccess::read); });
    wendl::Descriptor descriptor = co_await std::move(opening);
    co_return std::make_unique<DiskReader>(std::move(descriptor));
}

QCoro::Task<QByteArray> NativeStreamingAttachmentStore::readRange(QString path, qint64 start, qint64 end)
{
    if (invalidRange(start, end)) {
        invalidRead();
    }
    std::unique_ptr<wendl::AttachmentReader> reader = co_await openReader(path);
    QByteArray bytes;
    // co_await is not allowed inside a catch block, so the failure is kept and rethrown after the
    // close. The reader is closed on both paths.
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
    co_return co_await fileLength(owned);
}

QCoro::Task<StoredAttachment> NativeStreamingAttachmentStore::inspect(QString path)
{
    const QString owned = co_await ownedPath(path);
    // The status is read on both sides of the hashing: this one bounds the size and tests the
    // cache, the later one shows whether the file changed meanwhile.
    const StatusReading before = co_await statusOf(owned);
    const qint64 size = before.status.size;
    if (size < 0 || size > wendl::kMaxAttachmentSize) {
        throw wendl::FormatError(QStringLiteral("Invalid attachment size"));
    }
    // No await lies between the lookup and the erase, so no other coroutine on this thread can
    // invalidate the iterator.
    if (const auto known = known_.find(owned); known != known_.end()) {
        if (wendl::fileDigestStillHolds(known->second.status, known->second.startedNs, before.status)) {
            co_return StoredAttachment{owned, known->second.digest, size, std::nullopt};
        }
        known_.erase(known);
    }
    QString digest = co_await wendl::digestOwnedFile(owned, size);
    const StatusReading after = co_await statusOf(owned);
    // A changed size is an error. With the same size but any other difference in status, the
    // digest is returned but not cached.
    if (after.status.size != size) {
        changed();
    }
    if (after.status == before.status) {
        remember(owned, {before.status, before.readAtNs, digest});
    }
    co_return StoredAttachment{owned, digest, size, std::nullopt};
}

void NativeStreamingAttachmentStore::remember(const QString &path, KnownDigest known)
{
    // The entry is tested against its own status. If that fails, a later lookup of the unchanged
    // file would fail as well, so nothing is stored and any older entry for the path is dropped.
    if (!wendl::fileDigestStillHolds(known.status, known.startedNs, known.status)) {
        known_.erase(path);
        return;
    }
    // Replacing a known path does not grow the map, so it evicts nothing. Otherwise a full map
    // gives up whichever entry comes first in its own order, not the least recently used one. The
    // cost is just another hashing.
    if (known_.size() >= kMaxKnownDigests && !known_.contains(path)) {
        known_.erase(known_.begin());
    }
    known_.insert_or_assign(path, std::move(known));
}

QCoro::Task<std::unique_ptr<wendl::PartialAttachment>> NativeStreamingAttachmentStore::openPartial(QString id,
                                                                                                   QString fileName)
{
    const QString key = attachmentKey(id);
    const QString targetName = attachmentFileName(id, fileName);
    const QString target = co_await ownedName(targetName);
    // The partial name depends on the id alone, so opening the same id again finds the same file.
    // The `.incoming.part` ending keeps it apart from importFile's `.outgoing.part`.
    const QString partialName = key + QStringLiteral(".incoming.part");
    const QString partial = co_await ownedName(partialName);
    QCoro::Task<std::unique_ptr<wendl::FilePartialAttachment>> opening =
        wendl::onWorker([partial, target] { return wendl::FilePartialAttachment::open(partial, target); });
    std::unique_ptr<wendl::FilePartialAttachment> opened = co_await std::move(opening);
    co_return opened;
}

QCoro::Task<> NativeStreamingAttachmentStore::discardPartial(QString id, std::optional<QString> name)
{
    const QString key = attachmentKey(id);
    const QString partialName = key + QStringLiteral(".incoming.part");
    const QString partial = co_await ownedName(partialName);
    co_await removeIfPresent(partial);
    // Without a name only the partial file goes; with one, the finished file stored under that id
    // and name is removed too.
    if (name) {
        const QString targetName = attachmentFileName(id, *name);
        const QString target = co_await ownedName(targetName);
        co_await removeIfPresent(target);
    }
}

QCoro::Task<> NativeStreamingAttachmentStore::prepareSpace(qint64 bytes)
{
    // A negative size is reported as lack of space and never reaches the space query or the
    // reservation.
    if (bytes < 0) {
        throw AttachmentSpaceException();
    }
    const qint64 available = co_await availableBytes();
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

// Writes exactly `length` bytes of the source to `staging`, syncs them and returns their hex
// digest. A source that turns out longer or shorter throws "Attachment changed". A half-written
// file is left behind on failure; importFile removes it.
QCoro::Task<QString> NativeStreamingAttachmentStore::stage(QString staging, qint64 length, AttachmentFilePtr source)
{
    // The bytes are hashed as they are written, so the staged file is not read again for its digest,
    // and each written piece starts on its way to the disk at once, so the closing sync has little
    // left to wait for. A file on disk is copied by one worker, which hands each piece's hash to a
    // second one while it reads and writes the next; other sources hand over pieces that workers write.
    if (const auto *file = dynamic_cast<const PathFile *>(source.get())) {
        QCoro::Task<QString> copying = wendl::onWorker([from = file->path(), staging, length] {
            QFile in(from);
            if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
                unavailable();
            }
            // Truncate discards what an interrupted import left here. Unbuffered matters because
            // the writeback and sync calls use the raw handle, which would miss bytes still held
            // by QFile.
            QFile out(staging);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
                unavailable();
            }
            // Two pieces in turn: the one being hashed is never the one being read into.
            std::array<QByteArray, 2> pieces{QByteArray(kStagePiece, Qt::Uninitialized),
                                             QByteArray(kStagePiece, Qt::Uninitialized)};
            // The order of declarations matters: locals are destroyed in reverse, so the guard
            // below waits for the hash worker before the hash and the pieces go away.
            wendl::crypto::Sha256 hash;
            QFuture<void> hashing;
            // Nothing may leave while the hash worker still reads a piece or the hash.
            const auto settle = qScopeGuard([&hashing] {
                if (hashing.isValid()) {
                    hashing.waitForFinished();
                }
            });
            qint64 count = 0;
            // With full reads, a source of 2,621,440 bytes uses pieces 0, 1, 0 for 1,048,576,
            // 1,048,576 and 524,288 bytes; the next read returns 0 and ends the loop.
            for (std::size_t turn = 0;; turn ^= 1) {
                QByteArray &piece = pieces[turn];
                const qint64 got = in.read(piece.data(), piece.size());
                if (got < 0) {
                    unavailable();
                }
                if (got == 0) {
                    break;
                }
                // Tested before the write, so the staging file never grows past the length that
                // space was reserved for.
                if (count + got > length) {
                    changed();
                }
                if (out.write(piece.constData(), got) != got) {
                    unavailable();
                }
                wendl::startWriteback(out.handle(), count, got);
                count += got;
                // Waiting for the previous piece keeps the hash in file order and frees the other
                // buffer, which the next turn reads into.
                if (hashing.isValid()) {
                    hashing.waitForFinished();
                }
                // The task gets a view, not a copy, so this piece must stay untouched until the
                // task has finished.
                hashing = QtConcurrent::run([&hash, bytes = QByteArrayView(piece.constData(), got)] {
                    hash.update(bytes);
                });
            }
            // The last piece may still be in the hash worker when the loop ends, and finish must
            // come after it.
            if (hashing.isValid()) {
                hashing.waitForFinished();
            }
            if (count != length) {
                changed();
            }
            if (!wendl::syncFileDescriptor(out.handle())) {
                unavailable();
            }
            return wendl::hexEncode(hash.finish());
        });
        QString digest = co_await std::move(copying);
        co_return digest;
    }

    QCoro::Task<wendl::Descriptor> opening = wendl::onWorker([staging] {
        // Normally there is nothing to remove, so the result is ignored; the open that follows
        // reports a real problem.
        QFile::remove(staging);
        return openOwnedDescriptor(staging, wendl::OwnedAccess::create);
    });
    const wendl::Descriptor descriptor = co_await std::move(opening);
    // Updated by one worker at a time: each write is awaited before the next.
    const auto hash = std::make_shared<wendl::crypto::Sha256>();
    qint64 count = 0;
    QCoro::AsyncGenerator<QByteArray> stream = source->stream();
    for (auto piece = co_await stream.begin(); piece != stream.end(); co_await ++piece) {
        const QByteArray bytes = *piece;
        // The offset is taken before the count moves on: pieces of 10 and 5 bytes are written at 0
        // and 10, and the count ends at 15.
        const qint64 at = count;
        count += bytes.size();
        if (count > length) {
            changed();
        }
        QCoro::Task<> writing = wendl::onWorker([descriptor, at, bytes, hash] {
            if (!wendl::writeAt(descriptor->get(), at, bytes.constData(), bytes.size())) {
                unavailable();
            }
            wendl::startWriteback(descriptor->get(), at, bytes.size());
            hash->update(bytes);
        });
        co_await std::move(writing);
    }
    // The loop catches a stream that is too long; this catches one that ended early.
    if (count != length) {
        changed();
    }
    QCoro::Task<> syncing = wendl::onWorker([descriptor] {
        if (!wendl::syncFileDescriptor(descriptor->get())) {
            unavailable();
        }
    });
    co_await std::move(syncing);
    co_return wendl::hexEncode(hash->finish());
}

QCoro::Task<StoredAttachment> NativeStreamingAttachmentStore::importFile(QString id, QString fileName,
                                                                         AttachmentFilePtr source, bool strictVideo)
{
    const qint64 length = source->length();
    if (length < 0 || length > wendl::kMaxAttachmentSize) {
        throw wendl::FormatError(QStringLiteral("Invalid attachment size"));
    }
    // Space is secured before the first byte is written. A failure here leaves no staging file, so
    // it may pass the cleanup below.
    co_await prepareSpace(length);
    const QString key = attachmentKey(id);
    const QString stagingName = key + QStringLiteral(".outgoing.part");
    const QString staging = co_await ownedName(stagingName);
    // Taken before any byte is staged. It later dates the file and goes into the cache as the
    // start of the digest.
    const std::int64_t startedNs = wendl::fileClockNowNs();
    std::exception_ptr failure;
    try {
        QString digest = co_await stage(staging, length, source);
        // Dated before the import began, a write after this one changes the time (a refusal only
        // leaves the digest to be taken again).
        QCoro::Task<> dating = wendl::onWorker([staging, startedNs] {
            const wendl::Descriptor file = openOwnedDescriptor(staging, wendl::OwnedAccess::readWrite);
            wendl::setFileModifiedTime(file->get(), startedNs - 3 * wendl::kFileTimeGranularityNs);
        });
        co_await std::move(dating);

        // Stays none when the file is not a video; otherwise it tells whether the location pass
        // recognised the video.
        std::optional<bool> videoSafe;
        // readRange throws when the file is shorter than the range, so a 10-byte file is asked for
        // 10 bytes, not 64.
        const qint64 headerLength = std::min(length, kVideoHeaderBytes);
        const QByteArray header = co_await readRange(staging, 0, headerLength);
        if (isVideoAttachment(fileName, header)) {
            QCoro::Task<wendl::Descriptor> opening =
                wendl::onWorker([staging] { return openOwnedDescriptor(staging, wendl::OwnedAccess::readWrite); });
            const wendl::Descriptor file = co_await std::move(opening);
            // Unlike readExactly, this may return fewer bytes than asked: at the end of the file
            // the result is cut to what was read. A negative count reads nothing, and a negative
            // offset throws.
            MediaRead read = [file](qint64 offset, qint64 count) -> QCoro::Task<QByteArray> {
                QCoro::Task<QByteArray> reading = wendl::onWorker([file, offset, count] {
                    QByteArray bytes(std::max<qint64>(count, 0), Qt::Uninitialized);
                    const qint64 got = offset < 0 ? -1 : wendl::readAt(file->get(), offset, bytes.data(), bytes.size());
                    if (got < 0) {
                        changed();
                    }
                    bytes.truncate(got);
                    return bytes;
                });
                co_return co_await std::move(reading);
            };
            // The first pass runs with writes that do nothing, so a video that cannot be handled
            // is found out before any staged byte has changed.
            MediaWrite ignore = [](qint64, QByteArray) -> QCoro::Task<> { co_return; };
            MediaWrite write = [file](qint64 offset, QByteArray bytes) -> QCoro::Task<> {
                QCoro::Task<> writing = wendl::onWorker([file, offset, bytes] {
                    if (offset < 0 || !wendl::writeAt(file->get(), offset, bytes.constData(), bytes.size())) {
                        unavailable();
                    }
                });
                co_await std::move(writing);
            };
            bool recognised = false;
            try {
                QCoro::Task<bool> dryPass = removeVideoLocation(read, length, ignore);
                recognised = co_await std::move(dryPass);
            } catch (const VideoPreparationException &) {
                // Without strictVideo the import goes on with the staged bytes as they are, and
                // the result carries false for the video.
                if (strictVideo) {
                    throw;
                }
            }
            if (recognised) {
                QCoro::Task<bool> rewrite = removeVideoLocation(read, length, write);
                co_await std::move(rewrite);
                // The rewrite changed the staged bytes: their digest is taken again below.
                digest.clear();
                // The sync in stage came before this rewrite, so the new bytes need one of their
                // own before the rename.
                QCoro::Task<> syncing = wendl::onWorker([file] {
                    if (!wendl::syncFileDescriptor(file->get())) {
                        unavailable();
                    }
                });
                co_await std::move(syncing);
            }
            // Covers the dry pass that returns false without throwing; a strict import accepts
            // neither outcome.
            if (strictVideo && !recognised) {
                throw VideoPreparationException();
            }
            videoSafe = recognised;
        }

        StoredAttachment staged{staging, digest, length, std::nullopt};
        // Empty only after a rewrite. inspect then hashes the staged file as it now stands, so the
        // digest matches the stored bytes and not the source.
        if (digest.isEmpty()) {
            staged = co_await inspect(staging);
        }
        const QString targetName = attachmentFileName(id, fileName);
        const QString target = co_await ownedName(targetName);
        // The same id and name were stored before. Equal size and digest make the import a repeat:
        // the staged copy is dropped and the existing file is returned. Different content throws
        // and leaves the existing file as it was.
        if (entryKind(target) == EntryKind::regularFile) {
            StoredAttachment existing = co_await inspect(target);
            if (existing.size != length || existing.sha256 != staged.sha256) {
                throw wendl::StateError(QStringLiteral("Attachment identity collision"));
            }
            co_await removeIfPresent(staging);
            co_return StoredAttachment{target, staged.sha256, length, videoSafe};
        }
        // QFile::rename does not overwrite, so a target that appeared after the check above makes
        // this fail instead of being replaced.
        QCoro::Task<bool> moving = wendl::onWorker([staging, target] { return QFile::rename(staging, target); });
        if (!co_await std::move(moving)) {
            unavailable();
        }
        // Read again under the new path, since the cache is keyed by path and compares full
        // statuses. The next inspect can then skip the hashing.
        const StatusReading moved = co_await statusOf(target);
        if (moved.status.size == length) {
            remember(target, {moved.status, startedNs, staged.sha256});
        }
        co_return StoredAttachment{target, staged.sha256, length, videoSafe};
    } catch (...) {
        // Kept for after the block, because the cleanup has to be awaited and a catch block cannot
        // do that.
        failure = std::current_exception();
    }
    // The staging file never outlives a failed import.
    QCoro::Task<> cleaning = wendl::onWorker([staging] { QFile::remove(staging); });
    // The result of the removal is ignored, so the caller sees the failure that ended the import.
    co_await std::move(cleaning);
    std::rethrow_exception(failure);
}

} // namespace wendloper

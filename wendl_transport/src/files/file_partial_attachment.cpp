#include "files/file_partial_attachment.h"

#include "core/errors.h"
#include "files/disk_worker.h"
#include "files/disk_thread.h"
#include "files/file_digest.h"
#include "files/file_sync.h"
#include "files/owned_file.h"

#include <QFile>
#include <QFileInfo>

namespace wendl {
namespace {

constexpr qint64 kReadPieceSize = 1 << 20;

[[noreturn]] void unavailable()
{
    raise<StateError>("Attachment unavailable");
}

[[noreturn]] void writeFailed()
{
    raise<StateError>("Attachment write failed");
}

Descriptor openDescriptor(const QString &path, OwnedAccess access)
{
    const OwnedFileOpen opened = openOwnedFile(path, access);
    if (opened.status != OwnedFileStatus::opened) {
        unavailable();
    }
    return std::make_shared<const SharedDescriptor>(opened.descriptor);
}

} // namespace

FilePartialAttachment::FilePartialAttachment(QString path, QString target, bool finalized, Descriptor descriptor)
    : path_(std::move(path)), target_(std::move(target)), finalized_(finalized), descriptor_(std::move(descriptor))
{
}

FilePartialAttachment::~FilePartialAttachment() = default;

std::unique_ptr<FilePartialAttachment> FilePartialAttachment::open(const QString &partialPath,
                                                                   const QString &targetPath)
{
    const bool finalized = QFileInfo::exists(targetPath);
    const QString path = finalized ? targetPath : partialPath;
    Descriptor descriptor = openDescriptor(path, finalized ? OwnedAccess::read : OwnedAccess::create);
    return std::unique_ptr<FilePartialAttachment>(
        new FilePartialAttachment(path, targetPath, finalized, std::move(descriptor)));
}

QCoro::Task<qint64> FilePartialAttachment::length()
{
    const QString path = path_;
    QCoro::Task<qint64> measuring = disk_.run([path] { return QFileInfo(path).size(); });
    co_return co_await std::move(measuring);
}

QCoro::Task<> FilePartialAttachment::write(qint64 offset, QByteArray bytes)
{
    return writeStep(offset, std::move(bytes), false, {});
}

QCoro::Task<> FilePartialAttachment::writeDurably(qint64 offset, QByteArray bytes, std::function<void()> beside)
{
    return writeStep(offset, std::move(bytes), true, std::move(beside));
}

QCoro::Task<> FilePartialAttachment::writeStep(qint64 offset, QByteArray bytes, bool durable,
                                               std::function<void()> beside)
{
    if (closed_ || finalized_) {
        raise<StateError>("Attachment closed");
    }
    Descriptor descriptor = descriptor_;
    QCoro::Task<> writing =
        disk_.run([descriptor = std::move(descriptor), offset, bytes = std::move(bytes), durable,
                   beside = std::move(beside)] {
            if (offset < 0 || !writeAt(descriptor->get(), offset, bytes.constData(), bytes.size())) {
                writeFailed();
            }
            if (!durable || beside) {
                // The disk starts on these pages now: not when the next flush gets its turn, and
                // not only once `beside` is done.
                startWriteback(descriptor->get(), offset, bytes.size());
            }
            if (beside) {
                beside();
            }
            if (durable && !syncFileDescriptor(descriptor->get())) {
                writeFailed();
            }
        });
    co_await std::move(writing);
}

QCoro::Task<> FilePartialAttachment::flush()
{
    if (finalized_) {
        co_return;
    }
    if (closed_) {
        // Its bytes can no longer be synced: a caller must not commit them as flushed.
        raise<StateError>("Attachment closed");
    }
    Descriptor descriptor = descriptor_;
    QCoro::Task<> syncing = disk_.run([descriptor = std::move(descriptor)] {
        if (!syncFileDescriptor(descriptor->get())) {
            writeFailed();
        }
    });
    co_await std::move(syncing);
}

QCoro::Task<QString> FilePartialAttachment::finish(qint64 size, QString sha256)
{
    co_await close();
    if (finalized_) {
        co_return QString(target_); // co_return moves from a non-const lvalue
    }
    const QString partial = path_;
    const QString target = target_;
    // Awaited tasks are kept in variables: GCC 12 destroys some temporaries of a co_await
    // expression twice.
    QCoro::Task<qint64> measuring = onWorker([target] {
        const QFileInfo info(target);
        return info.exists() ? info.size() : qint64(-1);
    });
    const qint64 existingSize = co_await std::move(measuring);
    if (existingSize >= 0) {
        bool same = existingSize == size;
        if (same) {
            const QString existing = co_await digestOwnedFile(target, size);
            same = existing == sha256;
        }
        if (!same) {
            raise<StateError>("Attachment identity collision");
        }
        QCoro::Task<> removing = onWorker([partial] { QFile::remove(partial); });
        co_await std::move(removing);
        co_return QString(target); // co_return moves from a non-const lvalue
    }
    QCoro::Task<bool> moving = onWorker([partial, target] {
        if (!QFile::rename(partial, target)) {
            return false;
        }
        // The new name is an entry of the folder: until the folder is synced, a power loss may
        // leave the bytes under the partial name, or under none.
        if (!syncContainingFolder(target)) {
            writeFailed();
        }
        return true;
    });
    const bool moved = co_await std::move(moving);
    if (!moved) {
        unavailable();
    }
    co_return QString(target); // co_return moves from a non-const lvalue
}

QCoro::AsyncGenerator<QByteArray> FilePartialAttachment::read()
{
    // A descriptor of its own: reading never waits behind, or moves, the writer's steps.
    const Descriptor descriptor = openDescriptor(path_, OwnedAccess::read);
    for (qint64 offset = 0;;) {
        QCoro::Task<QByteArray> reading = onWorker([descriptor, offset] {
            QByteArray bytes(kReadPieceSize, Qt::Uninitialized);
            const qint64 got = readAt(descriptor->get(), offset, bytes.data(), bytes.size());
            if (got < 0) {
                unavailable();
            }
            bytes.truncate(got);
            return bytes;
        });
        QByteArray piece = co_await std::move(reading);
        if (piece.isEmpty()) {
            break;
        }
        offset += piece.size();
        co_yield piece;
    }
}

QCoro::Task<> FilePartialAttachment::close()
{
    if (closed_) {
        co_return;
    }
    closed_ = true;
    QCoro::Task<> settling = disk_.idle();
    co_await std::move(settling);
    descriptor_.reset();
}

QCoro::Task<QString> FilePartialAttachment::digest(qint64 length)
{
    // In call order with the writes: the hashing is this file's next disk step.
    QCoro::Task<QString> digesting = disk_.run(prepareFileDigest(path_, length));
    co_return co_await std::move(digesting);
}

} // namespace wendl

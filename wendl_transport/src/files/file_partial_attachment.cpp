#include "files/file_partial_attachment.h"

#include "core/errors.h"
#include "files/file_digest.h"
#include "files/file_sync.h"

#include <QFileInfo>

namespace wendl {
namespace {

constexpr qint64 kReadPieceSize = 1 << 20;

StateError unavailable()
{
    return StateError(QStringLiteral("Attachment unavailable"));
}

} // namespace

FilePartialAttachment::FilePartialAttachment(QString path, QString target, bool finalized)
    : path_(std::move(path)), target_(std::move(target)), finalized_(finalized), file_(path_)
{
}

FilePartialAttachment::~FilePartialAttachment() = default;

std::unique_ptr<FilePartialAttachment> FilePartialAttachment::open(const QString &partialPath,
                                                                   const QString &targetPath)
{
    const bool finalized = QFileInfo::exists(targetPath);
    std::unique_ptr<FilePartialAttachment> partial(
        new FilePartialAttachment(finalized ? targetPath : partialPath, targetPath, finalized));
    // Unbuffered: each block goes to the system in one write, without a copy through Qt's buffer.
    const QIODevice::OpenMode mode = finalized ? QIODevice::ReadOnly : QIODevice::ReadWrite;
    if (!partial->file_.open(mode | QIODevice::Unbuffered)) {
        throw unavailable();
    }
    return partial;
}

QCoro::Task<qint64> FilePartialAttachment::length()
{
    co_return QFileInfo(path_).size();
}

QCoro::Task<> FilePartialAttachment::write(qint64 offset, QByteArray bytes)
{
    if (closed_ || finalized_) {
        throw StateError(QStringLiteral("Attachment closed"));
    }
    if (!file_.seek(offset) || file_.write(bytes) != bytes.size()) {
        throw StateError(QStringLiteral("Attachment write failed"));
    }
    co_return;
}

QCoro::Task<> FilePartialAttachment::flush()
{
    if (finalized_ || closed_) {
        co_return;
    }
    if (!file_.flush() || !syncFileDescriptor(file_.handle())) {
        throw StateError(QStringLiteral("Attachment write failed"));
    }
}

QCoro::Task<QString> FilePartialAttachment::finish(qint64 size, QString sha256)
{
    co_await close();
    if (finalized_) {
        co_return QString(target_); // co_return moves from a non-const lvalue
    }
    if (QFileInfo::exists(target_)) {
        bool same = QFileInfo(target_).size() == size;
        if (same) {
            const QString existing = co_await digestOwnedFile(target_, size);
            same = existing == sha256;
        }
        if (!same) {
            throw StateError(QStringLiteral("Attachment identity collision"));
        }
        QFile::remove(path_);
        co_return QString(target_); // co_return moves from a non-const lvalue
    }
    if (!QFile::rename(path_, target_)) {
        throw unavailable();
    }
    co_return QString(target_); // co_return moves from a non-const lvalue
}

QCoro::AsyncGenerator<QByteArray> FilePartialAttachment::read()
{
    // A handle of its own, so that reading never moves the writer's position.
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw unavailable();
    }
    for (;;) {
        QByteArray piece(kReadPieceSize, Qt::Uninitialized);
        const qint64 got = file.read(piece.data(), piece.size());
        if (got < 0) {
            throw unavailable();
        }
        if (got == 0) {
            break;
        }
        piece.truncate(got);
        co_yield piece;
    }
}

QCoro::Task<> FilePartialAttachment::close()
{
    if (!closed_) {
        closed_ = true;
        file_.close();
    }
    co_return;
}

QCoro::Task<QString> FilePartialAttachment::digest(qint64 length)
{
    co_return co_await digestOwnedFile(path_, length);
}

} // namespace wendl

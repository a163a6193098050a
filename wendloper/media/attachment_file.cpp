/*
 * Reads attachments from disk or memory, either whole or as a stream of pieces. Names, lengths and
 * headers are read on the calling thread, while the full read and the stream of a disk file do
 * their I/O on a worker and resume the coroutine with the result. Failures to open or read in
 * those worker paths surface as StateError.
 */
#include "media/attachment_file.h"

#include "core/errors.h"
#include "files/disk_worker.h"
#include "files/file_io.h"
#include "files/owned_file.h"

#include <QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

namespace wendloper {
namespace {

[[noreturn]] void unreadable(const QFile &file)
{
    throw wendl::StateError(QStringLiteral("Failed to read file: ") + file.errorString());
}

} // namespace

QString PathFile::name() const
{
    // lastIndexOf gives -1 when a separator is absent, so a path without any yields cut + 1 = 0
    // and the whole path; "a/b\c.png" yields "c.png".
    const qsizetype cut = std::max(path_.lastIndexOf(QLatin1Char('\\')), path_.lastIndexOf(QLatin1Char('/')));
    return path_.mid(cut + 1);
}

qint64 PathFile::length() const
{
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        unreadable(file);
    }
    return file.size();
}

QByteArray PathFile::readHeader(qint64 count) const
{
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        unreadable(file);
    }
    return file.read(count);
}

QCoro::Task<QByteArray> PathFile::readAll() const
{
    // Carries a failure back as text, so that the exception is thrown in the coroutine and not on
    // the worker.
    struct Outcome {
        QByteArray bytes;
        QString error;
    };
    const QString path = path_;
    QFuture<Outcome> work = QtConcurrent::run([path] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return Outcome{{}, file.errorString()};
        }
        QByteArray bytes = file.readAll();
        // readAll returns the bytes it got even after an error, so the error state has to be
        // checked to tell a partial read from a full one.
        if (file.error() != QFileDevice::NoError) {
            return Outcome{{}, file.errorString()};
        }
        return Outcome{std::move(bytes), {}};
    });
    Outcome outcome = co_await std::move(work);
    // A null error string, not merely an empty one, marks success.
    if (!outcome.error.isNull()) {
        throw wendl::StateError(QStringLiteral("Failed to read file: ") + outcome.error);
    }
    co_return std::move(outcome.bytes);
}

QCoro::AsyncGenerator<QByteArray> AttachmentFile::stream() const
{
    QByteArray bytes = co_await readAll();
    // An empty file gives one empty piece here, whereas PathFile's own stream gives none.
    co_yield bytes;
}

QCoro::AsyncGenerator<QByteArray> PathFile::stream() const
{
    constexpr qint64 kPiece = 1 << 20;
    const QString path = path_;
    QCoro::Task<wendl::Descriptor> opening = wendl::onWorker([path] {
        const wendl::OwnedFileOpen opened = wendl::openPickedFile(path);
        if (opened.status != wendl::OwnedFileStatus::opened) {
            wendl::raise<wendl::StateError>(QStringLiteral("Failed to read file: ") + opened.error);
        }
        return std::make_shared<const wendl::SharedDescriptor>(opened.descriptor);
    });
    const wendl::Descriptor descriptor = co_await std::move(opening);
    // The offset advances by what was really read, so a short read is no end; an empty piece is. A
    // file of 2.5 MiB read in full pieces gives 1, 1 and 0.5 MiB, then stops.
    for (qint64 offset = 0;;) {
        QCoro::Task<QByteArray> reading = wendl::onWorker([descriptor, offset] {
            QByteArray piece(kPiece, Qt::Uninitialized);
            const qint64 got = wendl::readAt(descriptor->get(), offset, piece.data(), piece.size());
            if (got < 0) {
                wendl::raise<wendl::StateError>("Failed to read file");
            }
            // Cuts off the uninitialized rest of the buffer.
            piece.truncate(got);
            return piece;
        });
        QByteArray piece = co_await std::move(reading);
        if (piece.isEmpty()) {
            break;
        }
        offset += piece.size();
        co_yield piece;
    }
}

QCoro::Task<QByteArray> NamedMemoryFile::readAll() const
{
    co_return bytes_;
}

} // namespace wendloper

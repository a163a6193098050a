/*
 * Hashes a file with SHA-256 in pieces and refuses it when its length is not the expected one.
 * prepareFileDigest checks the length and calls the observer on the calling thread, then returns a
 * function holding only a path and a length. digestOwnedFile runs that function on a QtConcurrent
 * worker and carries its result or its exception back across the co_await. The observer is shared
 * state without a lock, so it is used before the work moves to a worker.
 */
#include "files/file_digest.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "files/owned_file.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace wendl {
namespace {

constexpr qint64 kDigestReadSize = 1 << 20;

std::function<void(const QString &path)> &digestObserver()
{
    static std::function<void(const QString &path)> observer;
    return observer;
}

// Runs on a worker: takes its input by copy, touches nothing shared.
QString digestOnWorker(const QString &path, qint64 length)
{
    const auto changed = [] { return FormatError(QStringLiteral("Attachment changed")); };
    QFile file;
    openOwned(file, path);
    if (file.size() != length) {
        throw changed();
    }
    crypto::Sha256 hash;
    QByteArray piece(kDigestReadSize, Qt::Uninitialized);
    qint64 count = 0;
    for (;;) {
        const qint64 got = file.read(piece.data(), piece.size());
        if (got < 0) {
            throw StateError(QStringLiteral("Attachment unavailable"));
        }
        if (got == 0) {
            break;
        }
        count += got;
        // Checked before hashing, so a file that keeps growing ends the loop here instead of being
        // followed to its new end.
        if (count > length) {
            throw changed();
        }
        hash.update(QByteArrayView(piece.constData(), got));
    }
    // A short count means the file shrank while it was read; the second size check catches bytes
    // appended after the last read.
    if (count != length || file.size() != length) {
        throw changed();
    }
    return hexEncode(hash.finish());
}

} // namespace

std::function<QString()> prepareFileDigest(QString path, qint64 length)
{
    if (length < 0 || length > kMaxAttachmentSize) {
        throw FormatError(QStringLiteral("Invalid attachment size"));
    }
    // Comes after the length check, so a refused length is never reported to the observer.
    if (const auto &observer = digestObserver()) {
        observer(path);
    }
    return [path = std::move(path), length] { return digestOnWorker(path, length); };
}

QCoro::Task<QString> digestOwnedFile(QString path, qint64 length)
{
    std::function<QString()> digesting = prepareFileDigest(std::move(path), length);
    // Errors come back as values: QtConcurrent would wrap our exception types otherwise.
    struct Outcome {
        QString digest;
        std::exception_ptr error;
    };
    // Kept in a variable: GCC 12 destroys some temporaries of a co_await expression twice.
    QFuture<Outcome> work = QtConcurrent::run([digesting = std::move(digesting)] {
        try {
            return Outcome{digesting(), nullptr};
        } catch (...) {
            // The empty digest is only a filler: the awaiting side looks at the error first.
            return Outcome{QString(), std::current_exception()};
        }
    });
    Outcome outcome = co_await work;
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    co_return outcome.digest;
}

void observeFileDigests(std::function<void(const QString &path)> observer)
{
    digestObserver() = std::move(observer);
}

} // namespace wendl

/*
 * Keeps a partial file's bytes in one QByteArray, so each operation completes without waiting,
 * apart from read, which suspends between pieces. Finishing or closing only sets flags; write is
 * the one operation that looks at them, while length, flush and read work on regardless.
 */
#include "files/memory_partial_attachment.h"

#include "core/errors.h"

#include <algorithm>
#include <cstring>

namespace wendl {

MemoryPartialAttachment::MemoryPartialAttachment(QString finishedPath, QByteArray contents, bool finalized)
    : finishedPath_(std::move(finishedPath)), contents_(std::move(contents)), finalized_(finalized)
{
}

QCoro::Task<qint64> MemoryPartialAttachment::length()
{
    co_return contents_.size();
}

QCoro::Task<> MemoryPartialAttachment::write(qint64 offset, QByteArray bytes)
{
    if (closed_ || finalized_) {
        throw StateError(QStringLiteral("Attachment closed"));
    }
    // The stored error is taken out before it is thrown, so only one write fails, leaving contents
    // and count unchanged.
    if (writeFailure_) {
        std::rethrow_exception(std::exchange(writeFailure_, nullptr));
    }
    if (offset < 0) {
        throw ArgumentError(QStringLiteral("Invalid write offset"));
    }
    // Only ever grows: 4 bytes written at 20 into 10 bytes give 24, with 10 to 19 zero.
    if (contents_.size() < offset + bytes.size()) {
        contents_.resize(offset + bytes.size(), '\0');
    }
    std::memcpy(contents_.data() + offset, bytes.constData(), bytes.size());
    ++writes_;
    co_return;
}

QCoro::Task<> MemoryPartialAttachment::flush()
{
    if (flushFailure_) {
        std::rethrow_exception(std::exchange(flushFailure_, nullptr));
    }
    ++flushes_;
    co_return;
}

QCoro::Task<QString> MemoryPartialAttachment::finish(qint64, QString)
{
    closed_ = true;
    finished_ = true;
    co_return QString(finishedPath_); // co_return moves from a non-const lvalue
}

QCoro::AsyncGenerator<QByteArray> MemoryPartialAttachment::read()
{
    // Later writes do not alter a read already begun.
    const QByteArray snapshot = contents_;
    for (qsizetype at = 0; at < snapshot.size(); at += pieceSize_) {
        co_yield snapshot.mid(at, std::min(pieceSize_, snapshot.size() - at));
    }
}

QCoro::Task<> MemoryPartialAttachment::close()
{
    closed_ = true;
    co_return;
}

} // namespace wendl

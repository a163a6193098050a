#pragma once

#include <QByteArray>
#include <QCoro/QCoroAsyncGenerator>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace wendl {

// A file being received in pieces. Its owner opens it and closes it; an assembler only writes to it.
class PartialAttachment {
public:
    virtual ~PartialAttachment() = default;

    // True when the finished file already existed when the partial was opened; nothing may be
    // written then.
    virtual bool finalized() const = 0;
    // The current length of the file.
    virtual QCoro::Task<qint64> length() = 0;
    virtual QCoro::Task<> write(qint64 offset, QByteArray bytes) = 0;
    // Makes the bytes written so far durable.
    virtual QCoro::Task<> flush() = 0;
    // Writes `bytes` at `offset`, then flushes: what write and flush do one after the other, in one
    // step where the kind can take both away from the event loop at once. `beside`, when given,
    // runs once the bytes are written and before the flush, in that same step (so on a worker
    // where the kind has one: it must own what it uses); it does not run when the write fails.
    virtual QCoro::Task<> writeDurably(qint64 offset, QByteArray bytes, std::function<void()> beside = {})
    {
        QCoro::Task<> writing = write(offset, std::move(bytes));
        co_await std::move(writing);
        if (beside) {
            beside();
        }
        co_await flush();
    }
    // Closes the partial and turns it into the finished file; returns the finished file's path.
    virtual QCoro::Task<QString> finish(qint64 size, QString sha256) = 0;
    // The whole file from its start, piece by piece.
    virtual QCoro::AsyncGenerator<QByteArray> read() = 0;
    // Releases the file; closing twice does nothing.
    virtual QCoro::Task<> close() = 0;
};

// Offered by partial files that hash their own contents (away from the event loop).
class FileSegmentDigest {
public:
    virtual ~FileSegmentDigest() = default;
    // The lowercase hexadecimal SHA-256 of the first `length` bytes; the file must have exactly
    // that length.
    virtual QCoro::Task<QString> digest(qint64 length) = 0;
};

} // namespace wendl

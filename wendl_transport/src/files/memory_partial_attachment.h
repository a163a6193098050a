#pragma once

#include "files/partial_attachment.h"

#include <exception>

namespace wendl {

// A partial file held in memory, for tests of what writes into a PartialAttachment. It does not
// compute its own digest, so readers of it take the streaming path.
class MemoryPartialAttachment final : public PartialAttachment {
public:
    explicit MemoryPartialAttachment(QString finishedPath = QStringLiteral("memory"), QByteArray contents = {},
                                     bool finalized = false);

    bool finalized() const override { return finalized_; }
    QCoro::Task<qint64> length() override;
    QCoro::Task<> write(qint64 offset, QByteArray bytes) override;
    QCoro::Task<> flush() override;
    QCoro::Task<QString> finish(qint64 size, QString sha256) override;
    QCoro::AsyncGenerator<QByteArray> read() override;
    QCoro::Task<> close() override;

    const QByteArray &contents() const { return contents_; }
    void setContents(QByteArray contents) { contents_ = std::move(contents); }
    // The writes and flushes done so far, and whether finish or close was called.
    int writeCount() const { return writes_; }
    int flushCount() const { return flushes_; }
    bool closed() const { return closed_; }
    bool finished() const { return finished_; }

    // Makes the next write (or flush) fail with `error` once, as a full disk would.
    void failNextWrite(std::exception_ptr error) { writeFailure_ = std::move(error); }
    void failNextFlush(std::exception_ptr error) { flushFailure_ = std::move(error); }
    // Size of the pieces that read() yields.
    void setReadPieceSize(qsizetype size) { pieceSize_ = size; }

private:
    QString finishedPath_;
    QByteArray contents_;
    bool finalized_;
    bool closed_ = false;
    bool finished_ = false;
    int writes_ = 0;
    int flushes_ = 0;
    qsizetype pieceSize_ = 65'536;
    std::exception_ptr writeFailure_;
    std::exception_ptr flushFailure_;
};

} // namespace wendl

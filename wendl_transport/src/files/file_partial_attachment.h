#pragma once

#include "core/async.h"
#include "files/disk_thread.h"
#include "files/file_io.h"
#include "files/partial_attachment.h"

#include <memory>

namespace wendl {

// A partial file on disk: the bytes of a file being received, kept under a name of its own until
// finish moves them to the finished file's name. Which names are allowed is the caller's rule.
// Every length, write, sync and digest runs on the file's own disk thread, one after another in
// call order, so the writes of one file keep their order and the event loop never waits on the
// disk; reads and the rename run on workers.
class FilePartialAttachment final : public PartialAttachment, public FileSegmentDigest {
public:
    // When a file exists at `targetPath` the partial is finalized and works on that file, read-only.
    // Otherwise it opens `partialPath` for reading and writing, created when missing and never
    // truncated, so what an earlier run wrote stays. Links are never followed (openOwnedFile).
    // Throws StateError("Attachment unavailable") when the file cannot be opened.
    static std::unique_ptr<FilePartialAttachment> open(const QString &partialPath, const QString &targetPath);
    ~FilePartialAttachment() override;

    bool finalized() const override { return finalized_; }
    // The file it works on: the partial file, or the finished file when finalized.
    QString path() const { return path_; }

    QCoro::Task<qint64> length() override;
    // Throws StateError("Attachment closed") when closed or finalized.
    QCoro::Task<> write(qint64 offset, QByteArray bytes) override;
    QCoro::Task<> flush() override;
    // The write, `beside` and the sync in one disk step; the disk starts on the written bytes
    // before `beside` runs.
    QCoro::Task<> writeDurably(qint64 offset, QByteArray bytes, std::function<void()> beside = {}) override;
    // Closes the file. Unless finalized, moves the partial file to the finished name; a finished
    // file that appeared meanwhile is kept only when its size and SHA-256 are the given ones (then
    // the partial file is deleted), else StateError("Attachment identity collision"). A move is
    // made durable with a sync of the folder: StateError("Attachment write failed") when that fails.
    QCoro::Task<QString> finish(qint64 size, QString sha256) override;
    QCoro::AsyncGenerator<QByteArray> read() override;
    QCoro::Task<> close() override;
    QCoro::Task<QString> digest(qint64 length) override;

private:
    FilePartialAttachment(QString path, QString target, bool finalized, Descriptor descriptor);
    // One worker step: the write, then `beside` and the sync when `durable`.
    QCoro::Task<> writeStep(qint64 offset, QByteArray bytes, bool durable, std::function<void()> beside);

    QString path_;
    QString target_;
    bool finalized_;
    bool closed_ = false;
    Descriptor descriptor_;
    // The disk steps of this file, in call order, on a thread of their own.
    DiskThread disk_;
};

} // namespace wendl

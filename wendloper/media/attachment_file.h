#pragma once

#include <QByteArray>
#include <QCoro/QCoroAsyncGenerator>
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace wendloper {

// A readable file with a display name: on disk or in memory. Immutable; shared freely.
class AttachmentFile {
public:
    virtual ~AttachmentFile() = default;

    virtual QString name() const = 0;
    virtual qint64 length() const = 0;
    // At most `count` bytes from the start.
    virtual QByteArray readHeader(qint64 count) const = 0;
    // Every byte; files on disk are read on a worker.
    virtual QCoro::Task<QByteArray> readAll() const = 0;
    // Every byte, piece by piece, so that a large file is never held whole. The object must
    // outlive the stream. By default one piece holding readAll().
    virtual QCoro::AsyncGenerator<QByteArray> stream() const;
};

using AttachmentFilePtr = std::shared_ptr<const AttachmentFile>;

// A file on disk, named after the last component of its path (after the last slash or backslash).
class PathFile : public AttachmentFile {
public:
    explicit PathFile(QString path) : path_(std::move(path)) {}

    const QString &path() const { return path_; }
    QString name() const override;
    qint64 length() const override;
    QByteArray readHeader(qint64 count) const override;
    QCoro::Task<QByteArray> readAll() const override;
    // Pieces of at most 1 MiB read from the file as it is now.
    QCoro::AsyncGenerator<QByteArray> stream() const override;

private:
    QString path_;
};

// A file on disk shown under a name of its own.
class NamedPathFile : public PathFile {
public:
    NamedPathFile(QString path, QString name) : PathFile(std::move(path)), name_(std::move(name)) {}

    QString name() const override { return name_; }

private:
    QString name_;
};

// Bytes in memory with a display name; every rewritten attachment is one of these.
class NamedMemoryFile : public AttachmentFile {
public:
    NamedMemoryFile(QByteArray bytes, QString name) : bytes_(std::move(bytes)), name_(std::move(name)) {}

    const QByteArray &bytes() const { return bytes_; }
    QString name() const override { return name_; }
    qint64 length() const override { return bytes_.size(); }
    QByteArray readHeader(qint64 count) const override { return bytes_.first(std::min<qint64>(count, bytes_.size())); }
    QCoro::Task<QByteArray> readAll() const override;

private:
    QByteArray bytes_;
    QString name_;
};

} // namespace wendloper

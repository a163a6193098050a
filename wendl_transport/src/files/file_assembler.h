#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <vector>

namespace wendl {

// Rebuilds a small file (at most 32 MiB) in memory from its 6144-byte chunks and hands it out only
// once every byte is there and the whole file matches its SHA-256.
class FileAssembler {
public:
    // Throws ArgumentError("File too large") for a size outside 0 .. 33,554,432.
    FileAssembler(qint64 size, QString expectedHash);

    // Stores one chunk; a chunk already stored is ignored (the first copy stays). Throws
    // FormatError("Invalid file chunk") for an offset off the chunk grid or a wrong length.
    void add(qint64 offset, QByteArrayView bytes);

    // The whole file. Throws FormatError("Incomplete or corrupted file") while chunks are missing or
    // on a hash mismatch; the assembler stays usable afterwards.
    QByteArray finish() const;

    qint64 size() const { return size_; }
    qint64 storedBytes() const { return storedBytes_; }

private:
    qint64 size_;
    QString expectedHash_;
    QByteArray buffer_;
    std::vector<bool> stored_;
    qint64 storedBytes_ = 0;
};

} // namespace wendl

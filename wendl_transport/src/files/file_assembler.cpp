/*
 * Collects chunks in any order into a buffer allocated at full size, and releases the file only
 * after the byte count and then the hash agree.
 */
#include "files/file_assembler.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "files/file_chunk_inventory.h"

#include <algorithm>
#include <cstring>

namespace wendl {

FileAssembler::FileAssembler(qint64 size, QString expectedHash) : size_(size), expectedHash_(std::move(expectedHash))
{
    if (size < 0 || size > kSmallFileLimit) {
        throw ArgumentError(QStringLiteral("File too large"));
    }
    buffer_ = QByteArray(size, '\0');
    // Rounds up: 10,000 bytes need two chunks, the second holding 3,856.
    stored_.assign((size + kFileChunkSize - 1) / kFileChunkSize, false);
}

void FileAssembler::add(qint64 offset, QByteArrayView bytes)
{
    if (offset < 0 || offset >= size_ || offset % kFileChunkSize != 0
        || bytes.size() != std::min(kFileChunkSize, size_ - offset)) {
        throw FormatError(QStringLiteral("Invalid file chunk"));
    }
    const qint64 chunk = offset / kFileChunkSize;
    // Returning before the count grows keeps repeated chunks from making the file look complete.
    if (stored_[chunk]) {
        return;
    }
    std::memcpy(buffer_.data() + offset, bytes.data(), bytes.size());
    stored_[chunk] = true;
    storedBytes_ += bytes.size();
}

QByteArray FileAssembler::finish() const
{
    // The count comes first, so an incomplete buffer is never hashed.
    if (storedBytes_ != size_ || hexEncode(crypto::sha256(buffer_)) != expectedHash_) {
        throw FormatError(QStringLiteral("Incomplete or corrupted file"));
    }
    return buffer_;
}

} // namespace wendl

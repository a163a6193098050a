#pragma once

#include "core/json.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <iosfwd>
#include <memory>
#include <optional>

namespace wendl {

class LocalAacClip;

// What a voice post announces of its clip: the size, the SHA-256 of the whole clip and of each
// 6144-byte block, so that blocks fetched from any holder can be proven against the signed post.
// JSON form: {"version": 1, "fileSize", "fileHash", "voiceBlocks": padded base64 of the block
// digests in block order}.
class AreaVoiceDescriptor {
public:
    static constexpr qint64 blockSize = 6144;
    static constexpr qint64 maxFileSize = 262144;
    static constexpr qint64 maxBlocks = (maxFileSize + blockSize - 1) / blockSize;
    static constexpr qsizetype digestBytes = 32;

    // None for anything but the JSON form with a size of 1 to 262144 bytes, a lower-case hex
    // hash and the canonical padded base64 of exactly one digest per block. Never throws.
    static std::optional<AreaVoiceDescriptor> tryParse(const Json &value);
    Json toJson() const;
    // The descriptor of the clip's bytes.
    static AreaVoiceDescriptor fromClip(const LocalAacClip &clip);

    qint64 fileSize() const { return fileSize_; }
    const QString &fileHash() const { return fileHash_; }
    // 64 lower-case hex characters per block, in block order.
    const QStringList &blockHashes() const { return blockHashes_; }
    qint64 blockCount() const { return qint64(blockHashes_.size()); }

    // The length of block `index`; 0 for an index outside the clip.
    qint64 blockLength(qint64 index) const;
    // Whether `bytes` is exactly the block that starts at `offset`. The last blocks a descriptor
    // or one of its copies proved are kept, so that the same bytes checked once more on their way
    // through this device are compared with them instead of hashed again.
    bool matchesBlock(qint64 offset, QByteArrayView bytes) const;
    // Whether `bytes` is exactly the clip.
    bool matchesFile(QByteArrayView bytes) const;

    friend bool operator==(const AreaVoiceDescriptor &a, const AreaVoiceDescriptor &b)
    {
        return a.fileSize_ == b.fileSize_ && a.fileHash_ == b.fileHash_ && a.blockHashes_ == b.blockHashes_;
    }

private:
    struct Proven;

    AreaVoiceDescriptor(qint64 fileSize, QString fileHash, QStringList blockHashes);

    qint64 fileSize_;
    QString fileHash_;
    QStringList blockHashes_;
    // The block digests as bytes, in block order, and as the descriptor's "voiceBlocks" text.
    QByteArray digests_;
    QString voiceBlocks_;
    // Shared by the copies of this descriptor.
    std::shared_ptr<Proven> proven_;
};

void PrintTo(const AreaVoiceDescriptor &descriptor, std::ostream *os);

} // namespace wendl

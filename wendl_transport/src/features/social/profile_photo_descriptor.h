#pragma once

#include "core/json.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

namespace wendl {

// What an owner offers of its photo: size, SHA-256 of the whole and of each 6144-byte block.
class ProfilePhotoDescriptor {
public:
    static constexpr qint64 blockBytes = 6144;
    static constexpr qint64 maxSize = 262'144;

    // FormatError "Invalid profile photo size" outside 1..262,144 bytes.
    static ProfilePhotoDescriptor fromBytes(QByteArrayView bytes);
    // The descriptor in an offer item; none for an item of the wrong shape. FormatError "Invalid
    // profile photo size" or "Invalid profile photo hashes".
    static std::optional<ProfilePhotoDescriptor> read(const Json &item);

    // Number of blocks of a photo of `size` bytes.
    static qint64 blockCount(qint64 size) { return (size + blockBytes - 1) / blockBytes; }

    qint64 size() const { return size_; }
    const QString &digest() const { return digest_; }
    const QStringList &blockHashes() const { return blockHashes_; }

    // [size, digest, [block hash, ...]]
    Json toPayload() const;
    // Whether `bytes` is exactly the block at `offset`.
    bool matchesBlock(qint64 offset, QByteArrayView bytes) const;

    friend bool operator==(const ProfilePhotoDescriptor &, const ProfilePhotoDescriptor &) = default;

private:
    ProfilePhotoDescriptor(qint64 size, QString digest, QStringList blockHashes)
        : size_(size), digest_(std::move(digest)), blockHashes_(std::move(blockHashes))
    {
    }

    qint64 size_;
    QString digest_;
    QStringList blockHashes_;
};

} // namespace wendl

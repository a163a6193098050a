/*
 * Describes a photo by its size, its digest and one hash per block, so that single blocks can be
 * checked before the whole is there. fromBytes computes these values from the photo, toPayload
 * writes them and read takes them back under the same limits. Both ways of creating a descriptor
 * leave exactly blockCount(size) hashes, which matchesBlock relies on for its index.
 */
#include "features/social/profile_photo_descriptor.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "features/social/profile_thumbnail.h"

namespace wendl {
namespace {

void checkSize(qint64 size)
{
    if (size < 1 || size > ProfilePhotoDescriptor::maxSize) {
        raise<FormatError>("Invalid profile photo size");
    }
}

} // namespace

ProfilePhotoDescriptor ProfilePhotoDescriptor::fromBytes(QByteArrayView bytes)
{
    checkSize(bytes.size());
    QStringList hashes;
    // The last block may be short: 10,000 bytes give one hash over 6144 bytes and one over the
    // remaining 3856.
    for (qint64 offset = 0; offset < bytes.size(); offset += blockBytes) {
        hashes.append(sha256Hex(bytes.sliced(offset, std::min(blockBytes, bytes.size() - offset))));
    }
    return ProfilePhotoDescriptor(bytes.size(), sha256Hex(bytes), std::move(hashes));
}

std::optional<ProfilePhotoDescriptor> ProfilePhotoDescriptor::read(const Json &item)
{
    if (!item.is_array() || item.size() != 3 || !item[1].is_string() || !item[2].is_array()) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> size = json::integer(item[0]);
    if (!size) {
        // An unsigned number here is an integer too large for the signed type, so it counts as a
        // bad size and not as a wrong shape.
        if (item[0].is_number_unsigned()) {
            raise<FormatError>("Invalid profile photo size");
        }
        return std::nullopt;
    }
    checkSize(*size);
    const QString digest = json::toQString(item[1]);
    const Json &list = item[2];
    // The size has been checked by now, which bounds the list: the maximum of 262,144 bytes needs
    // 43 hashes.
    if (!isLowerHex(digest, 64) || qint64(list.size()) != blockCount(*size)) {
        raise<FormatError>("Invalid profile photo hashes");
    }
    QStringList hashes;
    for (const Json &entry : list) {
        if (!entry.is_string()) {
            raise<FormatError>("Invalid profile photo hashes");
        }
        QString hash = json::toQString(entry);
        if (!isLowerHex(hash, 64)) {
            raise<FormatError>("Invalid profile photo hashes");
        }
        hashes.append(std::move(hash));
    }
    return ProfilePhotoDescriptor(*size, digest, std::move(hashes));
}

Json ProfilePhotoDescriptor::toPayload() const
{
    Json hashes = Json::array();
    for (const QString &hash : blockHashes_) {
        hashes.push_back(json::fromString(hash));
    }
    return Json::array({size_, json::fromString(digest_), std::move(hashes)});
}

bool ProfilePhotoDescriptor::matchesBlock(qint64 offset, QByteArrayView bytes) const
{
    // A negative, unaligned or too high offset gives 0, which the empty test below turns into a
    // refusal. For a photo of 10,000 bytes, offset 6144 expects 3856 bytes.
    const qint64 expected =
        offset >= 0 && offset < size_ && offset % blockBytes == 0 ? std::min(blockBytes, size_ - offset) : 0;
    if (bytes.isEmpty() || bytes.size() != expected) {
        return false;
    }
    return sha256Hex(bytes) == blockHashes_[qsizetype(offset / blockBytes)];
}

} // namespace wendl

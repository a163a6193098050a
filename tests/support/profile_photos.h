#pragma once

// Profile photos for tests: a thumbnail of any size (a JPEG frame header, then filler) and the
// blocks a photo request asks for.

#include "features/social/profile_photo_control.h"
#include "features/social/profile_thumbnail.h"
#include "support/pattern_bytes.h"

#include <vector>

namespace wendl::test {

inline ProfileThumbnail thumbnailOf(qsizetype size)
{
    QByteArray bytes = QByteArray::fromHex("ffd8ffc0000b08001000100101110000");
    bytes.append(patternBytes(size - bytes.size()));
    return ProfileThumbnail(bytes);
}

// The block offsets a request control asks for, ascending.
inline std::vector<qint64> wantedOffsets(const ProfilePhotoControl &request)
{
    const auto read = ProfilePhotoControl::readPayload(request.toPayload());
    std::vector<qint64> offsets;
    for (qint64 offset = 0; offset < read->wanted()->fileSize(); offset += ProfilePhotoDescriptor::blockBytes) {
        if (read->wanted()->contains(offset)) {
            offsets.push_back(offset);
        }
    }
    return offsets;
}

} // namespace wendl::test

#pragma once

#include "core/ordered_map.h"
#include "identity/peer_profile.h"

#include <QString>

namespace wendl {

// The text attributes of the LAN service announcement: "id", "consent", "name", "age" (only a
// published adult age), "gender", "visible" and the first 16 recognition tags as "r0" and "r1"
// (8 each, only as many as needed). DNS-SD gives each attribute 255 bytes with its length byte
// and the whole record a kilobyte; StateError "Discovery TXT exceeds its budget" beyond that.
struct LanAttributes {
    static constexpr qsizetype maxNameBytes = 200;
    static constexpr qsizetype maxAttributeBytes = 254;
    static constexpr qsizetype maxTotalBytes = 1024;
    static constexpr int tagsPerAttribute = 8;
    static constexpr int maxTags = 16;

    static OrderedMap<QString, QString> of(const PeerProfile &profile);

    LanAttributes() = delete;
};

} // namespace wendl

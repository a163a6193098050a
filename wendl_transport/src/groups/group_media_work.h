#pragma once

#include "core/json.h"
#include "groups/group_media_parcel.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace wendl {

// One job of the group media transfer: what to do with one parcel, as the journal keeps it. A
// value: a copy is an equal job with its own `forwarded` list.
class GroupMediaWork {
public:
    static constexpr int formatVersion = 1;
    static constexpr qsizetype maxForwarded = 16;
    static constexpr qsizetype maxMemberLength = 128;

    // The ten modes; see isMode.
    static bool isMode(const QString &mode);

    GroupMediaWork(GroupMediaParcel packet, std::int64_t expiry, QString mode) :
        packet(std::move(packet)), expiry(expiry), mode(std::move(mode))
    {
    }

    GroupMediaParcel packet;
    // Milliseconds since the epoch after which the job is dead.
    std::int64_t expiry;
    QString mode;
    // The neighbour the parcel came from, and the one towards its target.
    std::optional<QString> via;
    std::optional<QString> child;
    // For a block of the author's file: its byte offset.
    std::optional<std::int64_t> offset;
    // The answer this device gave to the parcel.
    std::optional<GroupMediaParcel> reply;
    // Milliseconds of the first save; 0 until saved.
    std::int64_t created = 0;
    // Neighbours a stop notice has been given to, each once.
    QStringList forwarded;

    // The parcel's id.
    const QString &id() const { return packet.id(); }
    // "query", "send", "relay" or "notice": waiting to go out.
    bool queued() const;
    // An own acknowledgement kept after it went out.
    bool receiptCache() const;

    // {"v": 1, "packet", "expiry", "mode", "via"?, "child"?, "offset"?, "reply"?, "created",
    // "forwarded"? (only when not empty)}.
    Json toJson() const;
    // The job stored under `id`. FormatError "Invalid group media work" for a record of another
    // shape, "Unbound group media work" when its parcel is not the one of `id` or has no route;
    // the parcels' own errors pass through.
    static GroupMediaWork restore(const QString &id, const QString &text);
};

} // namespace wendl

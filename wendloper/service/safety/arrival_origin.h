#pragma once

#include "safety/arrival_check_in.h"

#include "core/json.h"

#include <QString>

#include <optional>

namespace wendloper {

// Who sent a received check-in, and through which group and carrying message. Lengths count
// UTF-16 units.
struct ArrivalOrigin {
    static constexpr qsizetype kMaxAuthor = 128;
    static constexpr qsizetype kMaxName = 256;
    static constexpr qsizetype kMaxGroupId = 128;
    static constexpr qsizetype kMaxContentId = 512;

    QString author;
    QString authorName;
    std::optional<QString> groupId;
    std::optional<QString> groupName;
    std::optional<QString> contentId;

    // None unless `value` is an object whose fields keep their bounds; absent and null optional
    // fields are none. Never throws for input.
    static std::optional<ArrivalOrigin> parse(const wendl::Json &value);
    // "author" and "authorName" always, the optional keys only when present.
    wendl::Json toJson() const;

    friend bool operator==(const ArrivalOrigin &, const ArrivalOrigin &) = default;
};

// One received check-in as the inbox keeps it. A suppressed one came from a sender who may no
// longer reach the user: it stays stored but is neither shown nor alarmed again.
struct ReceivedArrival {
    QString id;
    ArrivalOrigin origin;
    wendl::ArrivalWatch watch;
    bool suppressed = false;

    friend bool operator==(const ReceivedArrival &, const ReceivedArrival &) = default;
};

} // namespace wendloper

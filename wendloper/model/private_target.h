#pragma once

#include "core/json.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace wendloper {

// One recipient of a safety message: a contact, or a private group chosen at a membership
// epoch. The constructor checks nothing; values from outside come through parse.
struct PrivateTarget {
    static constexpr qsizetype maxIdLength = 128;
    static constexpr qsizetype maxNameLength = 256;

    QString id;   // the contact's peer id or the group's id
    QString name; // the display name at the time of choice
    std::optional<std::int64_t> epoch; // set exactly for a group

    bool isGroup() const { return epoch.has_value(); }
    // "contact:<id>" or "group:<id>": what duplicates and records are matched by.
    QString key() const;

    // {"id", "name", "epoch"?}; "epoch" only for a group.
    wendl::Json toJson() const;
    // None unless a map with a string "id" of 1 to 128 UTF-16 units, a string "name" of at most
    // 256 and, when present and not null, an integer "epoch" of at least 0.
    static std::optional<PrivateTarget> parse(const wendl::Json &value);

    friend bool operator==(const PrivateTarget &, const PrivateTarget &) = default;
};

} // namespace wendloper

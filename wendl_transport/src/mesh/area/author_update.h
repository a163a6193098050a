#pragma once

#include "core/json.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace wendl {

// What an author says of an earlier post: more information (the post stays open), or that it is
// resolved or was a false alarm (both end it). Travels by name.
enum class AuthorUpdateStatus : std::uint8_t { info, resolved, falseAlarm };

inline constexpr std::array<AuthorUpdateStatus, 3> authorUpdateStatuses{
    AuthorUpdateStatus::info,
    AuthorUpdateStatus::resolved,
    AuthorUpdateStatus::falseAlarm,
};

// "info", "resolved", "falseAlarm"
QString name(AuthorUpdateStatus status);

template<typename E>
std::optional<E> fromWire(const Json &value);

// The status whose name is the value (exact case); none for anything else.
template<>
std::optional<AuthorUpdateStatus> fromWire<AuthorUpdateStatus>(const Json &value);

// An author's update of one of their posts: {"ref": post id, "status": status name}. Carried as
// "update" in public posts and as "sosUpdate" in private messages and group posts.
struct AuthorUpdate {
    static constexpr qsizetype maxRefLength = 128;

    QString ref;
    AuthorUpdateStatus status = AuthorUpdateStatus::info;

    // True for the statuses that end the post they refer to.
    bool ends() const { return status != AuthorUpdateStatus::info; }

    // None unless the value is a map whose "ref" is a text of 1 to 128 UTF-16 code units and
    // whose "status" names a status. Other keys are ignored. Never throws.
    static std::optional<AuthorUpdate> tryParse(const Json &value);
    Json toJson() const;

    friend bool operator==(const AuthorUpdate &, const AuthorUpdate &) = default;
};

} // namespace wendl

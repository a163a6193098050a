#pragma once

#include "core/json.h"

#include <QString>

#include <optional>

namespace wendloper {

// The status an author gives a later update of a post, message or SOS; its wire form is the name.
enum class AuthorUpdateStatus { info, resolved, falseAlarm };

QString authorUpdateStatusName(AuthorUpdateStatus status);
// The value with exactly this name, else none.
std::optional<AuthorUpdateStatus> authorUpdateStatusFromWire(const QString &name);

// An author's later update of an item: the item's uniqueId (`ref`) and the update's status.
struct AuthorUpdate {
    static constexpr qsizetype kMaxRefLength = 128;

    QString ref;
    AuthorUpdateStatus status = AuthorUpdateStatus::info;

    // None for anything but {"ref": 1 to 128 characters, "status": a status name}. Never throws.
    static std::optional<AuthorUpdate> tryParse(const wendl::Json &value);
    // {"ref", "status"}
    wendl::Json toJson() const;

    bool operator==(const AuthorUpdate &) const = default;
};

} // namespace wendloper

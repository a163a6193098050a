/*
 * Translates author updates between their JSON form and the typed value. The spellings live only
 * in name(): writing calls it, and reading searches the status table for the entry it spells the
 * same way, so the two directions agree.
 */
#include "mesh/area/author_update.h"

namespace wendl {

QString name(AuthorUpdateStatus status)
{
    switch (status) {
    case AuthorUpdateStatus::info:
        return QStringLiteral("info");
    case AuthorUpdateStatus::resolved:
        return QStringLiteral("resolved");
    case AuthorUpdateStatus::falseAlarm:
        return QStringLiteral("falseAlarm");
    }
    Q_UNREACHABLE();
}

template<>
std::optional<AuthorUpdateStatus> fromWire<AuthorUpdateStatus>(const Json &value)
{
    if (!value.is_string()) {
        return std::nullopt;
    }
    const QString text = json::toQString(value);
    // A status missing from authorUpdateStatuses could still be written by toJson but would not be
    // read back here.
    for (AuthorUpdateStatus status : authorUpdateStatuses) {
        if (name(status) == text) {
            return status;
        }
    }
    return std::nullopt;
}

std::optional<AuthorUpdate> AuthorUpdate::tryParse(const Json &value)
{
    const std::optional<QString> ref = json::textField(value, "ref");
    const Json *status = json::field(value, "status");
    if (!ref || ref->isEmpty() || ref->size() > maxRefLength || !status) {
        return std::nullopt;
    }
    // One unreadable field rejects the whole update; no default status stands in.
    const std::optional<AuthorUpdateStatus> parsed = fromWire<AuthorUpdateStatus>(*status);
    if (!parsed) {
        return std::nullopt;
    }
    return AuthorUpdate{*ref, *parsed};
}

Json AuthorUpdate::toJson() const
{
    Json map = Json::object();
    map["ref"] = json::fromString(ref);
    map["status"] = json::fromString(name(status));
    return map;
}

} // namespace wendl

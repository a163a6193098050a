/*
 * Converts an author's status update to and from JSON, with one table of names serving both
 * directions. Parsing is all or nothing: one bad field gives no update at all.
 */
#include "model/author_update.h"

#include <array>

namespace wendloper {

namespace {

// A name's position is the number of its enum value, and both functions below cast between the
// two, so the orders must agree.
constexpr std::array<const char *, 3> kStatusNames = {"info", "resolved", "falseAlarm"};

} // namespace

QString authorUpdateStatusName(AuthorUpdateStatus status)
{
    return QString::fromLatin1(kStatusNames[static_cast<std::size_t>(status)]);
}

std::optional<AuthorUpdateStatus> authorUpdateStatusFromWire(const QString &name)
{
    for (std::size_t index = 0; index < kStatusNames.size(); ++index) {
        if (name == QLatin1String(kStatusNames[index])) {
            return static_cast<AuthorUpdateStatus>(index);
        }
    }
    return std::nullopt;
}

std::optional<AuthorUpdate> AuthorUpdate::tryParse(const wendl::Json &value)
{
    std::optional<QString> ref = wendl::json::textField(value, "ref");
    std::optional<QString> status = wendl::json::textField(value, "status");
    // A `ref` of 128 UTF-16 units passes and one of 129 is refused, not cut short.
    if (!ref || !status || ref->isEmpty() || ref->size() > kMaxRefLength) {
        return std::nullopt;
    }
    std::optional<AuthorUpdateStatus> parsed = authorUpdateStatusFromWire(*status);
    // A status name unknown here drops the whole update instead of falling back to info.
    if (!parsed) {
        return std::nullopt;
    }
    return AuthorUpdate{*ref, *parsed};
}

wendl::Json AuthorUpdate::toJson() const
{
    wendl::Json out = wendl::Json::object();
    out["ref"] = wendl::json::fromString(ref);
    out["status"] = wendl::json::fromString(authorUpdateStatusName(status));
    return out;
}

} // namespace wendloper

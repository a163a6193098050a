/*
 * Turns a recipient into its matching key and its JSON map, and reads that map back. Bad input
 * gives an empty result instead of an error, so the caller picks the error to report.
 */
#include "model/private_target.h"

#include "core/utf8.h"

namespace wendloper {

// The prefix keeps a contact and a group with the same id apart. Name and epoch are left out, so
// one group at epochs 1 and 2 has one key.
QString PrivateTarget::key() const
{
    return (isGroup() ? QStringLiteral("group:") : QStringLiteral("contact:")) + id;
}

wendl::Json PrivateTarget::toJson() const
{
    wendl::Json map = wendl::Json::object();
    map["id"] = wendl::utf8::encodeStd(id);
    map["name"] = wendl::utf8::encodeStd(name);
    if (epoch) {
        map["epoch"] = *epoch;
    }
    return map;
}

std::optional<PrivateTarget> PrivateTarget::parse(const wendl::Json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto id = value.find("id");
    const auto name = value.find("name");
    if (id == value.end() || name == value.end() || !id->is_string() || !name->is_string()) {
        return std::nullopt;
    }
    PrivateTarget target;
    target.id = wendl::utf8::decode(id->get_ref<const std::string &>());
    target.name = wendl::utf8::decode(name->get_ref<const std::string &>());
    if (target.id.isEmpty() || target.id.size() > maxIdLength || target.name.size() > maxNameLength) {
        return std::nullopt;
    }
    // The epoch makes the target a group: 0 counts, absent or null leaves a contact, and -1
    // refuses the whole map.
    if (const auto epoch = value.find("epoch"); epoch != value.end() && !epoch->is_null()) {
        target.epoch = wendl::json::integer(*epoch);
        if (!target.epoch || *target.epoch < 0) {
            return std::nullopt;
        }
    }
    return target;
}

} // namespace wendloper

/*
 * Reads and writes the aid tag of a public post, with an empty result for input that does not fit.
 */
#include "safety/mutual_aid.h"

namespace wendl {

QString name(AidType type)
{
    switch (type) {
    case AidType::need:
        return QStringLiteral("need");
    case AidType::offer:
        return QStringLiteral("offer");
    }
    // Both enumerators return above; a new one needs its own case, since reaching this point is
    // undefined behaviour.
    Q_UNREACHABLE();
}

std::optional<MutualAid> MutualAid::tryParse(const Json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto category = value.find("category");
    if (category == value.end()) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> categoryCode = json::integer(*category);
    if (!categoryCode) {
        return std::nullopt;
    }
    const auto type = value.find("type");
    // get_ref throws for a value that is not a string, so the type is tested first.
    if (type == value.end() || !type->is_string()) {
        return std::nullopt;
    }
    const auto &typeName = type->get_ref<const std::string &>();
    std::optional<AidType> aidType;
    if (typeName == "need") {
        aidType = AidType::need;
    } else if (typeName == "offer") {
        aidType = AidType::offer;
    }
    // The cast below relies on codes without gaps from 1 to 9: 0 and 10 stop here.
    if (!aidType || *categoryCode < code(aidCategories.front()) || *categoryCode > code(aidCategories.back())) {
        return std::nullopt;
    }
    return MutualAid{*aidType, AidCategory(*categoryCode)};
}

Json MutualAid::toJson() const
{
    Json map = Json::object();
    map["type"] = name(type).toStdString();
    map["category"] = code(category);
    return map;
}

} // namespace wendl

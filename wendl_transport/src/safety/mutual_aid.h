#pragma once

#include "core/json.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace wendl {

// Whether a public post asks for help or offers it; sent by name.
enum class AidType : std::uint8_t { need, offer };

// What the help is about, with its wire code.
enum class AidCategory : std::uint8_t {
    water = 1,
    food = 2,
    charging = 3,
    care = 4,
    shelter = 5,
    transport = 6,
    lostItem = 7,
    foundItem = 8,
    other = 9,
};

// Every category in declaration order.
inline constexpr std::array<AidCategory, 9> aidCategories{
    AidCategory::water,     AidCategory::food,     AidCategory::charging,  AidCategory::care,  AidCategory::shelter,
    AidCategory::transport, AidCategory::lostItem, AidCategory::foundItem, AidCategory::other,
};

inline constexpr int code(AidCategory category)
{
    return int(category);
}
// "need" or "offer"
QString name(AidType type);

// The aid tag of a public post: {"type": "need" | "offer", "category": 1..9}.
struct MutualAid {
    AidType type = AidType::need;
    AidCategory category = AidCategory::other;

    // None for anything but a map with a type name (exact case) and a known category code given
    // as a JSON integer. Other keys are ignored. Never throws.
    static std::optional<MutualAid> tryParse(const Json &value);
    Json toJson() const;

    friend bool operator==(const MutualAid &, const MutualAid &) = default;
};

} // namespace wendl

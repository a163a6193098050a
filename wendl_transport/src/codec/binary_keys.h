#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace wendl {

// The fixed key dictionary of binary maps. A key's position is the integer that replaces it on
// the wire, so the list only ever grows at the end.
class BinaryKeys {
public:
    static constexpr int count = 125;
    static const std::array<std::string_view, count> ids;

    // How a field's value is converted between the map form and the binary form.
    enum class FieldKind : unsigned char {
        unknown,    // not in the dictionary: both byte tags are accepted
        plain,      // in the dictionary, neither bytes nor identifier
        bytes,      // base64 text <-> tag 22
        identifier, // 64 lowercase hex digits <-> tag 23
    };

    static std::optional<int> indexOf(std::string_view key);
    static FieldKind kindOf(std::string_view key);

    BinaryKeys() = delete;
};

} // namespace wendl

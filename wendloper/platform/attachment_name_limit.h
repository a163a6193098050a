#pragma once

#include <cstddef>
#include <string_view>

namespace wendloper {

// The longest name of one directory entry the file system allows, in its own units: 255 bytes
// of UTF-8 on Linux file systems, 255 UTF-16 units on NTFS.
inline constexpr std::size_t kMaxFileNameLength = 255;

// The length of the UTF-16 `name` in the file system's units.
std::size_t fileNameLength(std::u16string_view name);

} // namespace wendloper

#pragma once

// Pure helpers of the window and the tray: DPI scaling, the tray tooltip and strict conversion of
// the program's arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendloper::runner {

struct LogicalRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const LogicalRect &, const LogicalRect &) = default;
};

// `logical` in device pixels for a monitor of `dpi` (96 is 1:1), each edge truncated toward zero.
LogicalRect scaleForDpi(LogicalRect logical, unsigned dpi);

inline constexpr std::size_t kTooltipUnits = 127;

// "body — title", at most 127 UTF-16 units and never ending in the first half of a pair.
std::u16string trayTooltip(const std::u16string &body, const std::u16string &title);

// UTF-16 to UTF-8; none for a lone surrogate.
std::optional<std::string> strictUtf8(const std::u16string &text);
// UTF-8 to UTF-16; none for an invalid, overlong or surrogate sequence.
std::optional<std::u16string> strictUtf16(const std::string &text);

// The application's arguments from the split command line: the program path dropped, each
// argument in UTF-8, one that is empty or does not convert an empty string.
std::vector<std::string> entryArguments(const std::vector<std::u16string> &commandLine);

} // namespace wendloper::runner

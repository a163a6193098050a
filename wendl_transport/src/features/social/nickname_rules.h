#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace wendl {

// The nickname as it is shown, stored and announced. Whitespace runs become one space (none
// leading, none trailing); controls, bidirectional embeddings, overrides and isolates, U+200B,
// U+2060, U+FEFF, tag characters and unpaired surrogates are dropped; the joiners U+200C and U+200D
// stay. The text is then NFC-normalised and cut before the first grapheme cluster that would
// exceed a budget (none: no limit). ArgumentError "Negative nickname budget" for a negative budget.
QString sanitizeNickname(QStringView text, std::optional<qsizetype> maxCodeUnits = 80,
                         std::optional<qsizetype> maxUtf8Bytes = std::nullopt);

// The sanitized nickname between U+2068 (first strong isolate) and U+2069 (pop directional
// isolate), for embedding in a sentence without reordering it.
QString isolatedNickname(QStringView text, std::optional<qsizetype> maxCodeUnits = 80);

} // namespace wendl

#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace wendl {

// The nickname as it is shown, stored and announced: every run of white space becomes one space
// (none leading, none trailing); control, bidirectional-control, zero-width, tag and lone
// surrogate characters are removed; the text is NFC-normalised and cut after the last whole
// user-perceived character that fits both budgets (no budget: no limit).
// ArgumentError "Negative nickname budget" for a negative budget.
QString sanitizeNickname(QStringView text, std::optional<qsizetype> maxCodeUnits = 80,
                         std::optional<qsizetype> maxUtf8Bytes = std::nullopt);

} // namespace wendl

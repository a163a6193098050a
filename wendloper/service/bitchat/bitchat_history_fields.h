#pragma once

#include <QString>

namespace wendloper {

// The field checks every history operation runs on its arguments before anything is queued.

// Exactly `digits` characters of 0-9 and a-f; otherwise ArgumentError "Expected a canonical
// foreign hexadecimal value".
void requireBitchatHex(const QString &value, int digits);

// Well-formed UTF-16 (FormatError "Malformed UTF16"), non-empty unless `mayBeEmpty`, and at most
// `bound` bytes as UTF-8 (ArgumentError "Foreign text exceeds its field bound"). Answers the UTF-8
// size.
qsizetype requireBitchatText(const QString &value, qsizetype bound, bool mayBeEmpty = false);

} // namespace wendloper

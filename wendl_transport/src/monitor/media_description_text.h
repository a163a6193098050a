#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace wendl::media {

// Session descriptions as the local media checks read them.

inline constexpr qsizetype maxDescriptionLength = 65536;
inline constexpr qsizetype maxDescriptionBytes = 65536;

// Non-empty, at most 65536 UTF-16 units and 65536 bytes of UTF-8, and free of NUL.
bool descriptionWithinLimits(const QString &description);

// The lines of a description, split at each LF together with a CR directly before it; none when
// a line still holds a CR. The empty line after a final line break is a line of its own.
std::optional<QStringList> descriptionLines(const QString &description);

// The fields of a line after its `prefix`, split at single spaces (two spaces make an empty field).
QStringList fieldsAfter(const QString &line, qsizetype prefix);

// One to `maxDigits` ASCII digits whose value lies within `min`..`max`; leading zeros allowed.
bool decimalWithin(const QString &text, int maxDigits, quint64 min, quint64 max);

} // namespace wendl::media

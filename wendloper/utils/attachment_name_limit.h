#pragma once

#include <QStringView>

namespace wendloper {

// The longest name of one directory entry the file system allows, in its own units: 255 bytes
// of UTF-8 on Linux file systems, 255 UTF-16 units on NTFS.
inline constexpr qsizetype kMaxFileNameLength = 255;

// The length of `name` in the file system's units.
qsizetype fileNameLength(QStringView name);

} // namespace wendloper

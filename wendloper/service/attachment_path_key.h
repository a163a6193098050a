#pragma once

#include <QString>

namespace wendloper {

// The form in which two paths of the same file compare equal: absolute and cleaned, and on
// Windows without case.
QString attachmentPathKey(const QString &path);

} // namespace wendloper

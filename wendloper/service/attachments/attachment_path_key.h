#pragma once

#include <QString>

namespace wendloper {

// The form in which two paths of the same file compare equal: absolute, cleaned, with either
// separator, and without case where the platform ignores it.
QString attachmentPathKey(const QString &path);

} // namespace wendloper

/*
 * Converts separators before cleaning, which works on forward slashes, and folds case last, so the
 * working directory's part of a relative path is folded too.
 */
#include "service/attachments/attachment_path_key.h"

#include "service/attachments/path_case.h"

#include <QDir>
#include <QFileInfo>

namespace wendloper {

QString attachmentPathKey(const QString &path)
{
    const QString key = QDir::cleanPath(QFileInfo(QDir::fromNativeSeparators(path)).absoluteFilePath());
    return pathCaseIgnored() ? key.toCaseFolded() : key;
}

} // namespace wendloper

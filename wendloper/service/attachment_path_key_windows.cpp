#include "service/attachment_path_key.h"

#include <QDir>
#include <QFileInfo>

namespace wendloper {

// Windows paths ignore case, and either separator names the same folder.
QString attachmentPathKey(const QString &path)
{
    QString normal = path;
    normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(QFileInfo(normal).absoluteFilePath()).toCaseFolded();
}

} // namespace wendloper

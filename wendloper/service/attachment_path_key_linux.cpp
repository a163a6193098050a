/*
 * Makes a path absolute and clean; case and backslashes stay, as Linux names distinguish them.
 */
#include "service/attachment_path_key.h"

#include <QDir>
#include <QFileInfo>

namespace wendloper {

QString attachmentPathKey(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace wendloper

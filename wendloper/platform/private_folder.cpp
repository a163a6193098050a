/*
 * Carries Qt strings to the native folder functions as UTF-16 and gathers their results into
 * Qt-side values.
 */
#include "platform/private_folder.h"

#include "platform/private_folder_native.h"

namespace wendloper {

bool makePrivateFolder(const QString &path)
{
    return native::makePrivateFolder(path.toStdU16String());
}

std::vector<OpenFolder> narrowFoldersToOwner(const QStringList &folders)
{
    std::vector<OpenFolder> open;
    for (const QString &folder : folders) {
        if (folder.isEmpty()) {
            continue;
        }
        const native::FolderNarrowing result = native::narrowFolderToOwner(folder.toStdU16String());
        // Failed attempts are listed too, with narrowed false, so the caller learns of folders
        // that stayed open.
        if (result.outcome != native::FolderNarrowing::Outcome::untouched) {
            open.push_back({folder, result.previousMode, result.outcome == native::FolderNarrowing::Outcome::narrowed});
        }
    }
    return open;
}

QString octalMode(uint mode)
{
    // Pads to four digits in base 8: 0700 gives "0700", and 0 gives "0000".
    return QStringLiteral("%1").arg(mode, 4, 8, QLatin1Char('0'));
}

} // namespace wendloper

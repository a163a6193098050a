/*
 * Creates and narrows folders with POSIX calls on the locally encoded path. New folders get owner
 * rights at mkdir, while narrowFolderToOwner changes folders that already exist.
 */
#include "platform/private_folder_native.h"

#include <QFile>
#include <QString>

#include <cerrno>
#include <sys/stat.h>

namespace wendloper::native {
namespace {

constexpr mode_t kOthersRights = S_IRWXG | S_IRWXO;

bool isFolder(const QByteArray &path)
{
    struct stat status {};
    return ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

bool makePrivateFolder(const std::u16string &path)
{
    const QByteArray encoded = QFile::encodeName(QString::fromStdU16String(path));
    if (encoded.isEmpty()) {
        return false;
    }
    // Each missing folder from the top down; existing ones keep their rights.
    for (qsizetype end = encoded.indexOf('/', 1); end != -1; end = encoded.indexOf('/', end + 1)) {
        // For "/a/b/c" this makes "/a", then "/a/b"; the call after the loop makes the whole path.
        // The search starts at index 1 to pass over the root slash.
        const QByteArray parent = encoded.left(end);
        if (::mkdir(parent.constData(), S_IRWXU) != 0 && errno != EEXIST) {
            return false;
        }
    }
    if (::mkdir(encoded.constData(), S_IRWXU) != 0 && errno != EEXIST) {
        return false;
    }
    // EEXIST also comes back when a plain file has the name, so the final check decides.
    return isFolder(encoded);
}

FolderNarrowing narrowFolderToOwner(const std::u16string &path)
{
    const QByteArray encoded = QFile::encodeName(QString::fromStdU16String(path));
    FolderNarrowing result;
    struct stat status {};
    if (encoded.isEmpty() || ::stat(encoded.constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return result;
    }
    result.previousMode = std::uint32_t(status.st_mode & 07777);
    if ((status.st_mode & kOthersRights) == 0) {
        return result;
    }
    // The mask keeps the owner's bits alone: 0755 becomes 0700, and 02750 becomes 0700 as well.
    // previousMode still holds 02750.
    result.outcome = ::chmod(encoded.constData(), status.st_mode & S_IRWXU) == 0 ? FolderNarrowing::Outcome::narrowed
                                                                               : FolderNarrowing::Outcome::failed;
    return result;
}

} // namespace wendloper::native

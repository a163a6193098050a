/*
 * Puts Qt types around the native open calls: paths go in as UTF-16 with the platform's
 * separators, and results come back with a readable error. The QFile variant builds on
 * openOwnedFile and turns each status other than opened into an exception.
 */
#include "files/owned_file.h"

#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace wendl {
namespace {

OwnedFileOpen converted(const native::OpenResult &result)
{
    OwnedFileOpen open{result.status, result.descriptor, {}};
    if (result.status == OwnedFileStatus::failed) {
        open.error = QString::fromStdString(native::describeError(result.error));
    }
    return open;
}

} // namespace

OwnedFileOpen openOwnedFile(const QString &path, OwnedAccess access)
{
    const QFileInfo info(path);
    // A path ending in a slash, such as "files/", has no file name and is refused without touching
    // the disk.
    if (info.fileName().isEmpty()) {
        return {OwnedFileStatus::notRegular, -1, {}};
    }
    // absolutePath resolves no links, so the native side still sees a link in the directory's last
    // segment.
    return converted(native::openOwned(QDir::toNativeSeparators(info.absolutePath()).toStdU16String(),
                                       info.fileName().toStdU16String(), access));
}

OwnedFileOpen openPickedFile(const QString &path)
{
    return converted(native::openPicked(QDir::toNativeSeparators(path).toStdU16String()));
}

void openOwned(QFile &file, const QString &path, OwnedAccess access)
{
    const OwnedFileOpen opened = openOwnedFile(path, access);
    switch (opened.status) {
    case OwnedFileStatus::opened:
        break;
    case OwnedFileStatus::notRegular:
        raise<StateError>("Unowned attachment");
    case OwnedFileStatus::absent:
    case OwnedFileStatus::failed:
        raise<StateError>("Attachment unavailable");
    }
    const QIODevice::OpenMode mode = (access == OwnedAccess::read ? QIODevice::ReadOnly : QIODevice::ReadWrite) | QIODevice::Unbuffered;
    file.setFileName(path);
    // AutoCloseHandle passes the descriptor to the QFile, which closes it from then on.
    if (!file.open(opened.descriptor, mode, QFileDevice::AutoCloseHandle)) {
        raise<StateError>("Attachment unavailable");
    }
}

} // namespace wendl

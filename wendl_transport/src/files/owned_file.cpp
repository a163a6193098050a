#include "files/owned_file.h"

#include "core/errors.h"

#include <QFile>

namespace wendl {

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
    if (!file.open(opened.descriptor, mode, QFileDevice::AutoCloseHandle)) {
        raise<StateError>("Attachment unavailable");
    }
}

} // namespace wendl

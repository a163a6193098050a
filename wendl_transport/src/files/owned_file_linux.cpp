#include "files/owned_file.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendl {
namespace {

OwnedFileOpen failure(int error)
{
    switch (error) {
    case ENOENT:
        return {OwnedFileStatus::absent, -1, {}};
    case ELOOP:   // the name is a link (O_NOFOLLOW)
    case ENOTDIR: // the directory's name is a link or no directory
        return {OwnedFileStatus::notRegular, -1, {}};
    default:
        return {OwnedFileStatus::failed, -1, QString::fromLocal8Bit(std::strerror(error))};
    }
}

int retried(auto call)
{
    int result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

} // namespace

OwnedFileOpen openOwnedFile(const QString &path, OwnedAccess access)
{
    const QFileInfo info(path);
    const QByteArray directoryName = QFile::encodeName(info.absolutePath());
    const QByteArray fileName = QFile::encodeName(info.fileName());
    if (fileName.isEmpty()) {
        return {OwnedFileStatus::notRegular, -1, {}};
    }
    const int directory =
        retried([&] { return ::open(directoryName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (directory < 0) {
        return failure(errno);
    }
    // O_NONBLOCK: opening a pipe for reading would otherwise wait for a writer.
    int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    switch (access) {
    case OwnedAccess::read:
        flags |= O_RDONLY;
        break;
    case OwnedAccess::readWrite:
        flags |= O_RDWR;
        break;
    case OwnedAccess::create:
        flags |= O_RDWR | O_CREAT;
        break;
    }
    const int descriptor = retried([&] { return ::openat(directory, fileName.constData(), flags, 0600); });
    const int openError = errno;
    ::close(directory);
    if (descriptor < 0) {
        return failure(openError);
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return {OwnedFileStatus::notRegular, -1, {}};
    }
    const int current = ::fcntl(descriptor, F_GETFL);
    if (current < 0 || ::fcntl(descriptor, F_SETFL, current & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(descriptor);
        return failure(error);
    }
    return {OwnedFileStatus::opened, descriptor, {}};
}

OwnedFileOpen openPickedFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int descriptor = retried([&] { return ::open(name.constData(), O_RDONLY | O_CLOEXEC); });
    if (descriptor < 0) {
        const int error = errno;
        return {OwnedFileStatus::failed, -1, QString::fromLocal8Bit(std::strerror(error))};
    }
    return {OwnedFileStatus::opened, descriptor, {}};
}

} // namespace wendl

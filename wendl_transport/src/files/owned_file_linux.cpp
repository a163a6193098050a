/*
 * Opens files through POSIX descriptors. An owned open goes in two steps, first the directory and
 * then the file relative to it, and judges the opened descriptor rather than the path. Each way
 * out closes the descriptors it does not hand back.
 */
#include "files/owned_file_native.h"

#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendl::native {
namespace {

OpenResult failure(int error)
{
    switch (error) {
    case ENOENT:
        return {OwnedFileStatus::absent, -1, error};
    case ELOOP:   // the name is a link (O_NOFOLLOW)
    case ENOTDIR: // the directory's name is a link or no directory
        return {OwnedFileStatus::notRegular, -1, error};
    default:
        return {OwnedFileStatus::failed, -1, error};
    }
}

// Repeats a system call that a signal interrupted; any other error is left in errno for the
// caller.
int retried(auto call)
{
    int result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

QByteArray encoded(const std::u16string &text)
{
    return QFile::encodeName(QString::fromStdU16String(text));
}

} // namespace

OpenResult openOwned(const std::u16string &directoryName, const std::u16string &name, OwnedAccess access)
{
    const QByteArray directoryPath = encoded(directoryName);
    const QByteArray fileName = encoded(name);
    const int directory =
        retried([&] { return ::open(directoryPath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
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
    // Looking the name up through the open directory keeps the file in the directory just checked,
    // even if its path is renamed or replaced meanwhile. The mode 0600 matters only when O_CREAT
    // makes the file.
    const int descriptor = retried([&] { return ::openat(directory, fileName.constData(), flags, 0600); });
    // Saved first, because close may overwrite errno.
    const int openError = errno;
    ::close(directory);
    if (descriptor < 0) {
        return failure(openError);
    }
    struct stat status {};
    // Pipes and devices can be opened, so the type is checked here, on the descriptor itself.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return {OwnedFileStatus::notRegular, -1, 0};
    }
    // O_NONBLOCK was needed only for the open, so the caller gets a descriptor without it.
    const int current = ::fcntl(descriptor, F_GETFL);
    if (current < 0 || ::fcntl(descriptor, F_SETFL, current & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(descriptor);
        return failure(error);
    }
    return {OwnedFileStatus::opened, descriptor, 0};
}

// Has no O_NOFOLLOW and no type check, and reports a missing file as failed, not absent.
OpenResult openPicked(const std::u16string &path)
{
    const QByteArray name = encoded(path);
    const int descriptor = retried([&] { return ::open(name.constData(), O_RDONLY | O_CLOEXEC); });
    if (descriptor < 0) {
        return {OwnedFileStatus::failed, -1, errno};
    }
    return {OwnedFileStatus::opened, descriptor, 0};
}

std::string describeError(int error)
{
    return std::strerror(error);
}

} // namespace wendl::native

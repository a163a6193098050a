#include "platform/storage_lock_native.h"

#include <QFile>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace wendloper::native {

LockFileOpen openLockFile(const std::u16string &path)
{
    const QByteArray encoded = QFile::encodeName(QString::fromStdU16String(path));
    LockFileOpen result;
    int descriptor;
    do {
        descriptor = ::open(encoded.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        result.errorCode = std::uint32_t(errno);
        return result;
    }
    // flock locks belong to the open file description, so a second open in this process is
    // refused as well: the lock is not reentrant.
    int locked;
    do {
        locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        ::close(descriptor);
        result.outcome = error == EWOULDBLOCK ? LockFileOpen::Outcome::alreadyOwned : LockFileOpen::Outcome::failed;
        result.errorCode = std::uint32_t(error);
        return result;
    }
    result.outcome = LockFileOpen::Outcome::acquired;
    result.handle = descriptor;
    return result;
}

bool closeLockFile(std::intptr_t handle, std::uint32_t &errorCode)
{
    // close() releases the descriptor even when it reports EINTR, so it is never retried.
    if (::close(int(handle)) != 0 && errno != EINTR) {
        errorCode = std::uint32_t(errno);
        return false;
    }
    return true;
}

} // namespace wendloper::native

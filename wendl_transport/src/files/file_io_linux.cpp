#include "files/file_io.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace wendl {

qint64 readAt(int descriptor, qint64 offset, char *data, qint64 count)
{
    qint64 filled = 0;
    while (filled < count) {
        const ssize_t got = ::pread(descriptor, data + filled, size_t(count - filled), off_t(offset + filled));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        filled += got;
    }
    return filled;
}

bool writeAt(int descriptor, qint64 offset, const char *data, qint64 count)
{
    qint64 written = 0;
    while (written < count) {
        const ssize_t put = ::pwrite(descriptor, data + written, size_t(count - written), off_t(offset + written));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += put;
    }
    return true;
}

void closeDescriptor(int descriptor)
{
    ::close(descriptor);
}

qint64 lengthOf(int descriptor)
{
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 ? qint64(status.st_size) : -1;
}

} // namespace wendl

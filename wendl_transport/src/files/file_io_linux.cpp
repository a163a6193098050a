#include "files/file_io.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace wendl {

std::int64_t readAt(int descriptor, std::int64_t offset, char *data, std::int64_t count)
{
    std::int64_t filled = 0;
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

bool writeAt(int descriptor, std::int64_t offset, const char *data, std::int64_t count)
{
    std::int64_t written = 0;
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

std::int64_t lengthOf(int descriptor)
{
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 ? std::int64_t(status.st_size) : -1;
}

} // namespace wendl

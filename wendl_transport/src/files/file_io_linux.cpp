#include "files/file_io.h"
#include "files/file_io_range.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace wendl {

std::int64_t readAt(int descriptor, std::int64_t offset, char *data, std::int64_t count)
{
    return file_io::moveRange(count, [&](std::int64_t done) -> std::int64_t {
        const ssize_t got = ::pread(descriptor, data + done, size_t(count - done), off_t(offset + done));
        return got >= 0 ? std::int64_t(got) : errno == EINTR ? file_io::again : file_io::failed;
    });
}

bool writeAt(int descriptor, std::int64_t offset, const char *data, std::int64_t count)
{
    return file_io::moveRange(count, [&](std::int64_t done) -> std::int64_t {
        const ssize_t put = ::pwrite(descriptor, data + done, size_t(count - done), off_t(offset + done));
        return put >= 0 ? std::int64_t(put) : errno == EINTR ? file_io::again : file_io::failed;
    }) == count;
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

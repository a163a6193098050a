/*
 * Positioned file access through pread, preadv2 and pwrite, each wrapped in a step that moveRange
 * repeats until the range is done. A step reports the bytes moved, `again` after EINTR, or
 * `failed`.
 */
#include "files/file_io.h"
#include "files/file_io_range.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace wendl {

std::int64_t readAt(int descriptor, std::int64_t offset, char *data, std::int64_t count)
{
    return file_io::moveRange(count, [&](std::int64_t done) -> std::int64_t {
        // Buffer and file offset advance together: if 4096 bytes are asked at offset 100 and 1000
        // arrive, the next call asks for 3096 at 1100.
        const ssize_t got = ::pread(descriptor, data + done, size_t(count - done), off_t(offset + done));
        return got >= 0 ? std::int64_t(got) : errno == EINTR ? file_io::again : file_io::failed;
    });
}

std::int64_t readCachedAt(int descriptor, std::int64_t offset, char *data, std::int64_t count)
{
    const std::int64_t got = file_io::moveRange(count, [&](std::int64_t done) -> std::int64_t {
        iovec range{data + done, size_t(count - done)};
        const ssize_t read = ::preadv2(descriptor, &range, 1, off_t(offset + done), RWF_NOWAIT);
        if (read >= 0) {
            return std::int64_t(read);
        }
        // EAGAIN: the rest would come from the disk; what was read so far counts.
        return errno == EINTR ? file_io::again : done > 0 && errno == EAGAIN ? 0 : file_io::failed;
    });
    // Zero bytes for a non-empty range become -1, so the end of the file looks like uncached data
    // here; readAt tells them apart.
    return got > 0 || count == 0 ? got : -1;
}

bool writeAt(int descriptor, std::int64_t offset, const char *data, std::int64_t count)
{
    // A write that stops early gives a total below `count` and so false, though the bytes already
    // written stay in the file.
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

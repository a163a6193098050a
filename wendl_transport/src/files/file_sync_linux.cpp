#include "file_sync.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace wendl {

bool syncFileDescriptor(int descriptor)
{
    int result;
    do {
        result = ::fdatasync(descriptor);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

void startWriteback(int descriptor, std::int64_t offset, std::int64_t length)
{
    // A failure only means the later sync does all the writing.
    ::sync_file_range(descriptor, offset, length, SYNC_FILE_RANGE_WRITE);
}

} // namespace wendl

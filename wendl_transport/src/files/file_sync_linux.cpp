#include "file_sync.h"

#include <cerrno>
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

} // namespace wendl

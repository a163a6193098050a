#include "file_sync.h"

#include <io.h>
#include <windows.h>

namespace wendl {

bool syncFileDescriptor(int descriptor)
{
    const intptr_t handle = ::_get_osfhandle(descriptor);
    if (handle == -1) {
        return false;
    }
    return ::FlushFileBuffers(reinterpret_cast<HANDLE>(handle)) != 0;
}

void startWriteback(int, std::int64_t, std::int64_t)
{
    // No range hint here: FlushFileBuffers writes everything when it is called.
}

bool syncContainingFolder(const QString &)
{
    // Windows offers no sync of a folder's entries: a rename there rests on the file system's
    // own journal.
    return true;
}

} // namespace wendl

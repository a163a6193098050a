/*
 * Flushes file contents and folder entries to disk, repeating a sync that a signal interrupts.
 */
#include "file_sync.h"

#include <QFile>
#include <QFileInfo>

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

bool syncContainingFolder(const QString &path)
{
    // The path is made absolute first, so a bare file name resolves to the current folder.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    int descriptor;
    do {
        // A folder can only be opened for reading, which is enough for fsync.
        descriptor = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return false;
    }
    int result;
    do {
        result = ::fsync(descriptor);
    } while (result != 0 && errno == EINTR);
    ::close(descriptor);
    return result == 0;
}

} // namespace wendl

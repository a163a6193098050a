#include "platform/storage_space_native.h"

#include <QFile>
#include <QString>

#include <cerrno>
#include <sys/statvfs.h>

namespace wendloper::native {

VolumeSpace queryVolumeSpace(const std::u16string &path)
{
    const QByteArray encoded = QFile::encodeName(QString::fromStdU16String(path));
    struct statvfs info {};
    int rc;
    do {
        rc = ::statvfs(encoded.constData(), &info);
    } while (rc != 0 && errno == EINTR);
    VolumeSpace space;
    if (rc != 0) {
        return space;
    }
    // f_bavail counts the blocks an unprivileged caller may use, as the Windows query's first
    // result does; both sizes are in fragment units.
    space.ok = true;
    space.freeForCaller = std::uint64_t(info.f_bavail) * info.f_frsize;
    space.total = std::uint64_t(info.f_blocks) * info.f_frsize;
    return space;
}

} // namespace wendloper::native

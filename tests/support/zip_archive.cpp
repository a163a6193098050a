/*
 * Writes the entries with minizip to a file in a temporary directory, reads that file back as
 * bytes and lets the directory remove it on return.
 */
#include "support/zip_archive.h"

#include <QFile>
#include <QTemporaryDir>

#include <minizip/zip.h>

#include <stdexcept>

namespace wendl::test {

QByteArray zipArchive(const std::vector<std::pair<QString, QByteArray>> &entries)
{
    QTemporaryDir dir;
    const QByteArray path = dir.filePath(QStringLiteral("archive.zip")).toLocal8Bit();
    zipFile zip = zipOpen64(path.constData(), APPEND_STATUS_CREATE);
    if (!zip) {
        throw std::runtime_error("cannot create a ZIP archive");
    }
    for (const auto &[name, bytes] : entries) {
        const QByteArray entry = name.toUtf8();
        // The zeroed info carries no clock time, so timestamps do not vary between runs.
        zip_fileinfo info{};
        const bool directory = entry.endsWith('/');
        // The steps run in order and stop at the first failure; an empty entry skips the write.
        if (zipOpenNewFileInZip64(zip, entry.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  directory ? 0 : Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0) != ZIP_OK ||
            (!bytes.isEmpty() && zipWriteInFileInZip(zip, bytes.constData(), unsigned(bytes.size())) != ZIP_OK) ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            zipClose(zip, nullptr);
            throw std::runtime_error("cannot write a ZIP entry");
        }
    }
    // Closing writes the central directory, so it has to come before the file is read back.
    zipClose(zip, nullptr);
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read the ZIP archive back");
    }
    return file.readAll();
}

} // namespace wendl::test

#include "files/owned_file.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace wendl {
namespace {

OwnedFileOpen failure(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return {OwnedFileStatus::absent, -1, {}};
    default:
        return {OwnedFileStatus::failed, -1, QStringLiteral("Windows error %1").arg(error)};
    }
}

bool isPlainDirectory(const std::wstring &path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

} // namespace

OwnedFileOpen openOwnedFile(const QString &path, OwnedAccess access)
{
    const QFileInfo info(path);
    if (info.fileName().isEmpty()) {
        return {OwnedFileStatus::notRegular, -1, {}};
    }
    const std::wstring directory = QDir::toNativeSeparators(info.absolutePath()).toStdWString();
    const std::wstring file = QDir::toNativeSeparators(info.absoluteFilePath()).toStdWString();
    if (!isPlainDirectory(directory)) {
        return ::GetLastError() == ERROR_FILE_NOT_FOUND ? failure(ERROR_PATH_NOT_FOUND)
                                                        : OwnedFileOpen{OwnedFileStatus::notRegular, -1, {}};
    }
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself instead of its target.
    const bool writable = access != OwnedAccess::read;
    const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | (writable ? GENERIC_WRITE : 0),
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        access == OwnedAccess::create ? OPEN_ALWAYS : OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return failure(::GetLastError());
    }
    BY_HANDLE_FILE_INFORMATION status {};
    if (!::GetFileInformationByHandle(handle, &status) || ::GetFileType(handle) != FILE_TYPE_DISK ||
        (status.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        ::CloseHandle(handle);
        return {OwnedFileStatus::notRegular, -1, {}};
    }
    const int descriptor =
        ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), (writable ? _O_RDWR : _O_RDONLY) | _O_BINARY);
    if (descriptor < 0) {
        ::CloseHandle(handle);
        return {OwnedFileStatus::failed, -1, QStringLiteral("Descriptor unavailable")};
    }
    return {OwnedFileStatus::opened, descriptor, {}};
}

OwnedFileOpen openPickedFile(const QString &path)
{
    const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
    const int descriptor = ::_wopen(file.c_str(), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        return {OwnedFileStatus::failed, -1, QStringLiteral("Windows error %1").arg(::GetLastError())};
    }
    return {OwnedFileStatus::opened, descriptor, {}};
}

} // namespace wendl

/*
 * Opens files through Win32 handles and hands them out as C runtime descriptors, so callers see
 * the same results as on other systems. An owned open checks the directory's attributes, opens the
 * entry itself, then checks the handle before converting it. Until that conversion succeeds, each
 * failure path has to close the handle.
 */
#include "files/owned_file_native.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>

namespace wendl::native {
namespace {

OpenResult failure(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return {OwnedFileStatus::absent, -1, int(error)};
    default:
        return {OwnedFileStatus::failed, -1, int(error)};
    }
}

// Works because wchar_t is 16 bits wide on Windows. The pointer is valid only while the string
// lives unchanged.
const wchar_t *wide(const std::u16string &text)
{
    return reinterpret_cast<const wchar_t *>(text.c_str());
}

} // namespace

OpenResult openOwned(const std::u16string &directory, const std::u16string &name, OwnedAccess access)
{
    const DWORD attributes = ::GetFileAttributesW(wide(directory));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return failure(::GetLastError());
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return {OwnedFileStatus::notRegular, -1, 0};
    }
    const std::u16string path = directory + u"\\" + name;
    // readWrite and create ask for the same access; they differ in OPEN_ALWAYS, which makes a
    // missing file and keeps the contents of an existing one.
    const bool writable = access != OwnedAccess::read;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself instead of its target.
    const HANDLE handle = ::CreateFileW(wide(path), GENERIC_READ | (writable ? GENERIC_WRITE : 0),
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        access == OwnedAccess::create ? OPEN_ALWAYS : OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return failure(::GetLastError());
    }
    BY_HANDLE_FILE_INFORMATION status {};
    // Since a link was opened as itself, its reparse attribute shows up here. The disk type check
    // turns away pipes and consoles.
    if (!::GetFileInformationByHandle(handle, &status) || ::GetFileType(handle) != FILE_TYPE_DISK ||
        (status.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        ::CloseHandle(handle);
        return {OwnedFileStatus::notRegular, -1, 0};
    }
    // On success the descriptor owns the handle, and closing the descriptor closes both. _O_BINARY
    // keeps line endings untouched, so offsets match the bytes on disk.
    const int descriptor =
        ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), (writable ? _O_RDWR : _O_RDONLY) | _O_BINARY);
    if (descriptor < 0) {
        ::CloseHandle(handle);
        return {OwnedFileStatus::failed, -1, int(ERROR_INVALID_HANDLE)};
    }
    return {OwnedFileStatus::opened, descriptor, 0};
}

OpenResult openPicked(const std::u16string &path)
{
    const int descriptor = ::_wopen(wide(path), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        return {OwnedFileStatus::failed, -1, int(::GetLastError())};
    }
    return {OwnedFileStatus::opened, descriptor, 0};
}

std::string describeError(int error)
{
    char text[256] = {};
    const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                          DWORD(error), 0, text, sizeof text, nullptr);
    // FormatMessageA returns 0 when it has no text, which gives for example "Windows error 6".
    return length ? std::string(text, length) : "Windows error " + std::to_string(error);
}

} // namespace wendl::native

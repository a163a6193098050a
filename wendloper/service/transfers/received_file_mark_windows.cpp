#include "service/transfers/received_file_mark.h"

#include <windows.h>

#include <string>

namespace wendloper {

// The zone stream the shell reads before it opens a file: zone 3 is the Internet.
void markReceivedFile(std::u16string_view path)
{
    std::wstring stream(path.begin(), path.end());
    stream += L":Zone.Identifier";
    const HANDLE file =
        CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    static const char kZone[] = "[ZoneTransfer]\r\nZoneId=3\r\n";
    DWORD written = 0;
    WriteFile(file, kZone, DWORD(sizeof(kZone) - 1), &written, nullptr);
    CloseHandle(file);
}

} // namespace wendloper

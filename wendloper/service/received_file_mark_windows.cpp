#include "service/received_file_check.h"

#include <windows.h>

namespace wendloper {

// The zone stream the shell reads before it opens a file: zone 3 is the Internet.
void markReceivedFile(const QString &path)
{
    const QString stream = path + QStringLiteral(":Zone.Identifier");
    const HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(stream.utf16()), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    static const char kZone[] = "[ZoneTransfer]\r\nZoneId=3\r\n";
    DWORD written = 0;
    WriteFile(file, kZone, DWORD(sizeof(kZone) - 1), &written, nullptr);
    CloseHandle(file);
}

} // namespace wendloper

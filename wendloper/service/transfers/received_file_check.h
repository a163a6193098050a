#pragma once

#include <QByteArrayView>
#include <QString>

namespace wendloper {

// What opening a received file would start. Anything but `document` is never handed to the shell.
enum class ReceivedFileKind { document, executable, script, shortcut, installer };

// By the name's extension (case and trailing dots or spaces ignored), or by a head beginning "MZ"
// or "\x7F" "ELF" (a program) or "#!" (a script) whatever the name says.
ReceivedFileKind receivedFileOpenCheck(const QString &name, QByteArrayView head);

} // namespace wendloper

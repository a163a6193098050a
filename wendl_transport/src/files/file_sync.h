#pragma once

#include <cstdint>

// Declared only, so that the Windows side compiles without Qt.
class QString;

// Makes the written contents of an open file descriptor durable (fdatasync on Linux,
// FlushFileBuffers on Windows). Returns false when the system reports a failure.
namespace wendl {

bool syncFileDescriptor(int descriptor);

// Asks the system to start writing a range of an open file to disk now, so that a later sync has
// less left to wait for. Makes nothing durable and reports nothing; a system without such a hint
// does nothing.
void startWriteback(int descriptor, std::int64_t offset, std::int64_t length);

// Makes the entries of the folder that holds `path` durable, so that a rename into it outlives a
// power loss (fsync of the folder on Linux). Returns false when the system reports a failure.
bool syncContainingFolder(const QString &path);

} // namespace wendl

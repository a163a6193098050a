#pragma once

// Makes the written contents of an open file descriptor durable (fdatasync on Linux,
// FlushFileBuffers on Windows). Returns false when the system reports a failure.
namespace wendl {

bool syncFileDescriptor(int descriptor);

} // namespace wendl

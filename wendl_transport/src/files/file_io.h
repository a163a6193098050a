#pragma once

#include <cstdint>

// Positioned reads and writes on an open descriptor (pread/pwrite on Linux, ReadFile/WriteFile
// with an offset on Windows). They never move a shared file position, so steps on workers need
// nothing but the descriptor number.
namespace wendl {

// Reads up to `count` bytes at `offset`; the number read (0 at the end of the file), or -1.
std::int64_t readAt(int descriptor, std::int64_t offset, char *data, std::int64_t count);
// Reads `count` bytes at `offset` only if the system holds them in memory: never waits on the
// disk. The number read (fewer when part of the range is not in memory, or at the end of the
// file), or -1 when nothing could be read without waiting or the call failed. Where the system
// cannot tell, always -1: the caller reads on a worker instead.
std::int64_t readCachedAt(int descriptor, std::int64_t offset, char *data, std::int64_t count);
// Writes all `count` bytes at `offset`; false when the system reports a failure.
bool writeAt(int descriptor, std::int64_t offset, const char *data, std::int64_t count);
// The current length of the open file, or -1.
std::int64_t lengthOf(int descriptor);

} // namespace wendl

#include <memory>

namespace wendl {

// Closes a descriptor (close on Linux, _close on Windows).
void closeDescriptor(int descriptor);

// An open descriptor shared by its owner and the worker steps queued on it: it is closed when the
// last of them lets go, so a step never writes to a number the system already gave to another file.
class SharedDescriptor {
public:
    explicit SharedDescriptor(int descriptor) : descriptor_(descriptor) {}
    SharedDescriptor(const SharedDescriptor &) = delete;
    SharedDescriptor &operator=(const SharedDescriptor &) = delete;
    ~SharedDescriptor() { closeDescriptor(descriptor_); }

    int get() const { return descriptor_; }

private:
    int descriptor_;
};

using Descriptor = std::shared_ptr<const SharedDescriptor>;

} // namespace wendl

#include "repository/wal_frame_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace wendloper {

namespace {

constexpr int kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
// The default layer writes at most 128 KiB - 1 bytes per call (and fails a larger write as full).
constexpr sqlite3_int64 kMostPerWrite = 64 * 1024;

// What a WAL file carries beside the default layer's own file, which starts the allocation.
struct Gathered {
    const sqlite3_io_methods *methods = nullptr; // the default layer's
    char *bytes = nullptr;
    sqlite3_int64 capacity = 0;
    sqlite3_int64 length = 0;
    sqlite3_int64 offset = 0; // where the gathered bytes go
    std::uint32_t pageSize = 0; // from the log's header; 0 while unknown, 1 when unreadable
    sqlite3_int64 commitFrame = -1; // the offset of the last commit frame whose header was written
};

sqlite3_vfs *base = nullptr;
sqlite3_vfs layer;
sqlite3_io_methods walMethods;
int baseFileBytes = 0;

Gathered &gatheredOf(sqlite3_file *file)
{
    return *reinterpret_cast<Gathered *>(reinterpret_cast<char *>(file) + baseFileBytes);
}

std::uint32_t bigEndian32(const unsigned char *bytes)
{
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
}

int flush(sqlite3_file *file)
{
    Gathered &g = gatheredOf(file);
    const sqlite3_int64 length = g.length;
    g.length = 0;
    for (sqlite3_int64 done = 0; done < length; done += kMostPerWrite) {
        const int rc = g.methods->xWrite(file, g.bytes + done, int(std::min(kMostPerWrite, length - done)),
                                         g.offset + done);
        if (rc != SQLITE_OK) {
            return rc;
        }
    }
    return SQLITE_OK;
}

bool gather(Gathered &g, const void *data, int amount, sqlite3_int64 offset)
{
    if (g.length > 0 && offset != g.offset + g.length) {
        return false;
    }
    if (g.length == 0) {
        g.offset = offset;
    }
    if (g.length + amount > g.capacity) {
        sqlite3_int64 capacity = g.capacity > 0 ? g.capacity : 16 * 1024;
        while (capacity < g.length + amount) {
            capacity *= 2;
        }
        char *grown = static_cast<char *>(std::realloc(g.bytes, std::size_t(capacity)));
        if (grown == nullptr) {
            return false;
        }
        g.bytes = grown;
        g.capacity = capacity;
    }
    std::memcpy(g.bytes + g.length, data, std::size_t(amount));
    g.length += amount;
    return true;
}

// The page size of a log written before this file was opened, read from its header.
void learnPageSize(sqlite3_file *file)
{
    Gathered &g = gatheredOf(file);
    unsigned char header[kLogHeaderBytes];
    // Unreadable, the log's writes go straight through (a size below any page's).
    g.pageSize = g.methods->xRead(file, header, kLogHeaderBytes, 0) == SQLITE_OK ? bigEndian32(header + 8) : 1;
}

// Frames follow the log's header, each a 24-byte header and a page. A write that is not part of
// the frames being appended goes out at once, after what is gathered; the last byte of a commit
// frame writes everything gathered, within that write, so its failure fails the commit.
int walWrite(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset)
{
    Gathered &g = gatheredOf(file);
    const auto *bytes = static_cast<const unsigned char *>(data);
    if (offset == 0 && amount == kLogHeaderBytes) {
        g.pageSize = bigEndian32(bytes + 8);
        g.commitFrame = -1;
    } else if (g.pageSize == 0 && offset >= kLogHeaderBytes) {
        const int rc = flush(file);
        if (rc != SQLITE_OK) {
            return rc;
        }
        learnPageSize(file);
    }
    const sqlite3_int64 frameBytes = kFrameHeaderBytes + sqlite3_int64(g.pageSize);
    const bool frames = g.pageSize >= 512 && offset >= kLogHeaderBytes;
    const sqlite3_int64 frame = frames ? offset - (offset - kLogHeaderBytes) % frameBytes : -1;
    if (frames && offset == frame && amount == kFrameHeaderBytes) {
        // Bytes 4 to 7 of a frame header hold the database size after a commit, zero otherwise.
        g.commitFrame = bigEndian32(bytes + 4) != 0 ? frame : -1;
    }
    const bool inOneFrame = frames && offset + amount <= frame + frameBytes;
    if (!(offset == 0 && amount == kLogHeaderBytes) && !inOneFrame) {
        const int rc = flush(file);
        return rc != SQLITE_OK ? rc : g.methods->xWrite(file, data, amount, offset);
    }
    if (!gather(g, data, amount, offset)) {
        int rc = flush(file);
        if (rc == SQLITE_OK && !gather(g, data, amount, offset)) {
            rc = g.methods->xWrite(file, data, amount, offset);
        }
        if (rc != SQLITE_OK) {
            return rc;
        }
    }
    if (frames && frame == g.commitFrame && offset + amount == frame + frameBytes) {
        return flush(file);
    }
    return SQLITE_OK;
}

int walClose(sqlite3_file *file)
{
    Gathered &g = gatheredOf(file);
    const int flushed = flush(file);
    std::free(g.bytes);
    g.bytes = nullptr;
    const int closed = g.methods->xClose(file);
    return flushed != SQLITE_OK ? flushed : closed;
}

int walRead(sqlite3_file *file, void *data, int amount, sqlite3_int64 offset)
{
    const int rc = flush(file);
    return rc != SQLITE_OK ? rc : gatheredOf(file).methods->xRead(file, data, amount, offset);
}

int walTruncate(sqlite3_file *file, sqlite3_int64 size)
{
    const int rc = flush(file);
    return rc != SQLITE_OK ? rc : gatheredOf(file).methods->xTruncate(file, size);
}

int walSync(sqlite3_file *file, int flags)
{
    const int rc = flush(file);
    return rc != SQLITE_OK ? rc : gatheredOf(file).methods->xSync(file, flags);
}

int walFileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    const int rc = flush(file);
    return rc != SQLITE_OK ? rc : gatheredOf(file).methods->xFileSize(file, size);
}

int walFileControl(sqlite3_file *file, int op, void *arg)
{
    const int rc = flush(file);
    return rc != SQLITE_OK ? rc : gatheredOf(file).methods->xFileControl(file, op, arg);
}

int walLock(sqlite3_file *file, int level)
{
    return gatheredOf(file).methods->xLock(file, level);
}

int walUnlock(sqlite3_file *file, int level)
{
    return gatheredOf(file).methods->xUnlock(file, level);
}

int walCheckReservedLock(sqlite3_file *file, int *out)
{
    return gatheredOf(file).methods->xCheckReservedLock(file, out);
}

int walSectorSize(sqlite3_file *file)
{
    return gatheredOf(file).methods->xSectorSize(file);
}

int walDeviceCharacteristics(sqlite3_file *file)
{
    return gatheredOf(file).methods->xDeviceCharacteristics(file);
}

int open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    const int rc = base->xOpen(base, name, file, flags, outFlags);
    if (rc != SQLITE_OK || (flags & SQLITE_OPEN_WAL) == 0 || file->pMethods == nullptr) {
        return rc;
    }
    Gathered &g = gatheredOf(file);
    g = Gathered{};
    g.methods = file->pMethods;
    file->pMethods = &walMethods;
    return SQLITE_OK;
}

void install()
{
    // Where the platform has it, the layer whose process holds the database alone: connections of
    // this process share its WAL index in memory, without the file locks each transaction takes on
    // the shared-memory file. Another process cannot open the database meanwhile.
    base = sqlite3_vfs_find("unix-excl");
    if (base == nullptr) {
        base = sqlite3_vfs_find(nullptr);
    }
    // The layer's state follows the default layer's file, kept aligned.
    baseFileBytes = (base->szOsFile + int(alignof(Gathered)) - 1) / int(alignof(Gathered)) * int(alignof(Gathered));
    layer = *base;
    // Version 2 at most: the system-call overrides of version 3 stay with the default layer.
    layer.iVersion = std::min(base->iVersion, 2);
    layer.szOsFile = baseFileBytes + int(sizeof(Gathered));
    layer.zName = "wendl-wal-frames";
    layer.pNext = nullptr;
    layer.pAppData = nullptr;
    layer.xOpen = open;
    layer.xDelete = [](sqlite3_vfs *, const char *name, int syncDir) { return base->xDelete(base, name, syncDir); };
    layer.xAccess = [](sqlite3_vfs *, const char *name, int flags, int *out) {
        return base->xAccess(base, name, flags, out);
    };
    layer.xFullPathname = [](sqlite3_vfs *, const char *name, int size, char *out) {
        return base->xFullPathname(base, name, size, out);
    };
    layer.xDlOpen = [](sqlite3_vfs *, const char *name) { return base->xDlOpen(base, name); };
    layer.xDlError = [](sqlite3_vfs *, int size, char *out) { base->xDlError(base, size, out); };
    layer.xDlSym = [](sqlite3_vfs *, void *handle, const char *symbol) { return base->xDlSym(base, handle, symbol); };
    layer.xDlClose = [](sqlite3_vfs *, void *handle) { base->xDlClose(base, handle); };
    layer.xRandomness = [](sqlite3_vfs *, int size, char *out) { return base->xRandomness(base, size, out); };
    layer.xSleep = [](sqlite3_vfs *, int micros) { return base->xSleep(base, micros); };
    layer.xCurrentTime = [](sqlite3_vfs *, double *out) { return base->xCurrentTime(base, out); };
    layer.xGetLastError = [](sqlite3_vfs *, int size, char *out) { return base->xGetLastError(base, size, out); };
    layer.xCurrentTimeInt64 = nullptr;
    if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr) {
        layer.xCurrentTimeInt64 = [](sqlite3_vfs *, sqlite3_int64 *out) { return base->xCurrentTimeInt64(base, out); };
    }
    layer.xSetSystemCall = nullptr;
    layer.xGetSystemCall = nullptr;
    layer.xNextSystemCall = nullptr;

    walMethods = sqlite3_io_methods{};
    walMethods.iVersion = 1; // a WAL file has no shared memory and is never mapped
    walMethods.xClose = walClose;
    walMethods.xRead = walRead;
    walMethods.xWrite = walWrite;
    walMethods.xTruncate = walTruncate;
    walMethods.xSync = walSync;
    walMethods.xFileSize = walFileSize;
    walMethods.xLock = walLock;
    walMethods.xUnlock = walUnlock;
    walMethods.xCheckReservedLock = walCheckReservedLock;
    walMethods.xFileControl = walFileControl;
    walMethods.xSectorSize = walSectorSize;
    walMethods.xDeviceCharacteristics = walDeviceCharacteristics;
    sqlite3_vfs_register(&layer, 0);
}

} // namespace

const char *WalFrameWriter::vfsName()
{
    static std::once_flag once;
    std::call_once(once, install);
    return layer.zName;
}

} // namespace wendloper

#pragma once

namespace wendloper {

// A file system layer over SQLite's default one (over "unix-excl" where SQLite has it: the
// database belongs to the one process that opened it, whose connections share its WAL index in
// memory instead of locking the "-shm" file at every transaction) that writes each commit's WAL
// frames in one write. SQLite writes every frame as two writes (its 24-byte header, then the page), so a commit
// of three pages costs six system calls. Here consecutive writes to a WAL file are gathered and
// written together when the commit's last frame (the one whose header carries the database size)
// has been handed over, inside that frame's write, so a failure still fails the commit before it
// is published. A write outside the frames being appended, and anything else that touches the
// file (a read, sync, truncate, size query, file control or the close), writes what is gathered
// first. Other files pass straight through.
class WalFrameWriter {
public:
    // The layer's name, registered on first call (not as the default); safe to call from any thread.
    static const char *vfsName();
};

} // namespace wendloper

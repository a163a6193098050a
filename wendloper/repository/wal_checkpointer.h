#pragma once

struct sqlite3;

namespace wendloper {

// Takes a WAL database's checkpoints off the connection that writes. SQLite's own automatic
// checkpoint runs inside the commit that fills the log, copying it back into the database file and
// syncing both on the writer's (the event loop's) thread; here the commit only notes the log's size,
// and one worker for the whole process copies the log back on a connection of its own, a passive
// checkpoint that never waits for or blocks the writer. Should the worker fall far behind, the
// writer checkpoints in its commit as before, so the log stays bounded.
class WalCheckpointer {
public:
    // Pages in the log that ask the worker for a checkpoint (SQLite's own automatic threshold).
    static constexpr int pagesBeforeCheckpoint = 1000;
    // Pages in the log at which the writer checkpoints in its commit itself.
    static constexpr int pagesBeforeWriterCheckpoint = 8 * pagesBeforeCheckpoint;

    // Hooks onto `writer`, an open connection to a database file in WAL mode; the hook replaces
    // SQLite's automatic checkpoint. The writer must outlive this object.
    explicit WalCheckpointer(sqlite3 *writer);
    // Unhooks, waits for a checkpoint of this database in progress and closes the worker's
    // connection to it: the writer may then close (and, being the last, remove the log).
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer &) = delete;
    WalCheckpointer &operator=(const WalCheckpointer &) = delete;

    struct Entry;

private:
    sqlite3 *writer_;
    Entry *entry_;
};

} // namespace wendloper

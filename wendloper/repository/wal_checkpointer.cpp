#include "repository/wal_checkpointer.h"

#include "repository/repository_log.h"

#include <QByteArray>

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace wendloper {

struct WalCheckpointer::Entry {
    QByteArray path;
    sqlite3 *connection = nullptr; // the worker's, opened on its first checkpoint
    bool queued = false;
    bool running = false;
    bool unusable = false; // the worker's connection could not be opened
};

namespace {

// The one worker: a queue of databases whose log asked for a checkpoint, served in turn.
class Worker {
public:
    static Worker &instance()
    {
        static Worker worker;
        return worker;
    }

    void request(WalCheckpointer::Entry *entry)
    {
        {
            std::lock_guard lock(mutex_);
            if (entry->queued || entry->running || entry->unusable) {
                return;
            }
            entry->queued = true;
            queue_.push_back(entry);
            if (!thread_.joinable()) {
                thread_ = std::thread([this] { serve(); });
            }
        }
        wake_.notify_all();
    }

    // Takes `entry` out of the queue and waits for its checkpoint in progress; the worker no
    // longer touches it afterwards.
    void withdraw(WalCheckpointer::Entry *entry)
    {
        std::unique_lock lock(mutex_);
        if (entry->queued) {
            std::erase(queue_, entry);
            entry->queued = false;
        }
        idle_.wait(lock, [&] { return !entry->running; });
    }

    ~Worker()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    Worker() = default;

    void serve()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            WalCheckpointer::Entry *entry = queue_.front();
            queue_.pop_front();
            entry->queued = false;
            entry->running = true;
            lock.unlock();
            const bool usable = checkpoint(*entry);
            lock.lock();
            entry->running = false;
            entry->unusable = !usable;
            idle_.notify_all();
        }
    }

    // A passive checkpoint on the worker's own connection: it copies what no reader still needs
    // and returns at once where the writer holds a lock. False when no connection could be opened.
    static bool checkpoint(WalCheckpointer::Entry &entry)
    {
        if (entry.connection == nullptr) {
            sqlite3 *db = nullptr;
            const int rc = sqlite3_open_v2(entry.path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                           nullptr);
            if (rc != SQLITE_OK) {
                qCWarning(lcRepository) << "WAL checkpoints stay with the writer: the database could not be opened"
                                        << "again (" << sqlite3_errstr(rc) << ")";
                sqlite3_close_v2(db);
                return false;
            }
            // The worker's connection never checkpoints on its own commits (it makes none).
            sqlite3_wal_autocheckpoint(db, 0);
            sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
            entry.connection = db;
        }
        sqlite3_wal_checkpoint_v2(entry.connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return true;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<WalCheckpointer::Entry *> queue_;
    std::thread thread_;
    bool stopping_ = false;
};

// Runs in the writer's commit, after the log has grown to `pages`.
int onCommit(void *context, sqlite3 *writer, const char *database, int pages)
{
    auto *entry = static_cast<WalCheckpointer::Entry *>(context);
    if (pages >= WalCheckpointer::pagesBeforeWriterCheckpoint) {
        // The worker is far behind (or cannot open the file): checkpoint here, as SQLite would.
        sqlite3_wal_checkpoint_v2(writer, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= WalCheckpointer::pagesBeforeCheckpoint) {
        Worker::instance().request(entry);
    }
    return SQLITE_OK;
}

} // namespace

WalCheckpointer::WalCheckpointer(sqlite3 *writer)
    : writer_(writer), entry_(new Entry{.path = QByteArray(sqlite3_db_filename(writer, "main"))})
{
    // Registering a hook replaces the automatic checkpoint SQLite installs.
    sqlite3_wal_hook(writer_, onCommit, entry_);
}

WalCheckpointer::~WalCheckpointer()
{
    sqlite3_wal_hook(writer_, nullptr, nullptr);
    Worker::instance().withdraw(entry_);
    if (entry_->connection != nullptr) {
        sqlite3_close_v2(entry_->connection);
    }
    delete entry_;
}

} // namespace wendloper

#pragma once

#include "repository/sqlite_connection.h"
#include "repository/wal_checkpointer.h"

#include "core/async_mutex.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <type_traits>

namespace wendloper {

class Database;

// The inside of one transaction: the connection, to be used only while the transaction's body
// runs. Routines that take part in a caller's transaction receive this.
class DatabaseTransaction {
public:
    SqliteConnection &connection() const { return connection_; }

private:
    friend class Database;
    explicit DatabaseTransaction(SqliteConnection &connection) : connection_(connection) {}
    SqliteConnection &connection_;
};

// The one open connection, shared by every store. It runs on the event-loop thread: each call
// takes the connection's lock, so a statement or a whole transaction runs alone, in request
// order, and no other caller's statement joins a transaction while its body awaits.
//
// A body must not call back into this object (its lock is not reentrant): statements inside a
// transaction go through the DatabaseTransaction it receives.
class Database {
public:
    Database(std::unique_ptr<SqliteConnection> connection, QString path);
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    ~Database();

    const QString &path() const { return path_; }
    bool isOpen() const { return connection_ != nullptr; }

    // Runs `body` (a coroutine taking DatabaseTransaction&) inside one transaction: commits when
    // it returns, rolls back when it throws and passes the error on. StateError once closed.
    template<typename Body>
    auto transaction(Body body) -> std::invoke_result_t<Body, DatabaseTransaction &>
    {
        using Result = typename std::invoke_result_t<Body, DatabaseTransaction &>::value_type;
        wendl::AsyncMutex::Guard guard = co_await lock_.lock();
        checkOpen();
        SqliteTransaction transaction(*connection_);
        DatabaseTransaction inside(*connection_);
        if constexpr (std::is_void_v<Result>) {
            co_await body(inside);
            transaction.commit();
        } else {
            Result result = co_await body(inside);
            transaction.commit();
            co_return result;
        }
    }

    // Runs `work` (a plain function taking SqliteConnection&) as one uninterrupted step outside
    // any transaction. StateError once closed.
    template<typename Work>
    QCoro::Task<std::invoke_result_t<Work, SqliteConnection &>> run(Work work)
    {
        wendl::AsyncMutex::Guard guard = co_await lock_.lock();
        checkOpen();
        co_return work(*connection_);
    }

    // Waits for the statement or transaction in progress and those queued before, then closes
    // the connection. Later calls fail with StateError; a second close does nothing.
    QCoro::Task<> close();

private:
    void checkOpen() const;

    std::unique_ptr<SqliteConnection> connection_;
    // Present for a file in WAL mode; goes before the connection closes.
    std::unique_ptr<WalCheckpointer> checkpointer_;
    QString path_;
    wendl::AsyncMutex lock_;
};

} // namespace wendloper

#pragma once

#include "repository/database.h"
#include "repository/database_errors.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace wendloper {

// What an open runs inside its one transaction: the create step on a new file (stored version
// 0), the upgrade step (with the stored version) on an older one.
struct DatabaseOpenSteps {
    int version = 0;
    std::function<void(SqliteConnection &)> onCreate;
    std::function<void(SqliteConnection &, int oldVersion)> onUpgrade;
};

// The one connection to "wendloper.db", opened on first use at the current schema version and
// shared by every store. Stores reach it only through run() and transaction(), which open it,
// run their work alone and pass failures through the operation's error rule.
class DatabaseConnection {
public:
    static QString fileName() { return QStringLiteral("wendloper.db"); }

    // Where the database file lives (the application support directory in production).
    using DirectoryProvider = std::function<QCoro::Task<QString>()>;
    // Opens the file at `path` and brings it to `steps.version` in one transaction.
    using FileOpener =
        std::function<std::shared_ptr<Database>(const QString &path, const DatabaseOpenSteps &steps)>;

    DatabaseConnection(FileOpener openFile, DirectoryProvider directory);
    DatabaseConnection(const DatabaseConnection &) = delete;
    DatabaseConnection &operator=(const DatabaseConnection &) = delete;
    ~DatabaseConnection();

    // The open connection. Concurrent first calls share one open; a failed open is retried by
    // the next call. StateError "Database service is closed" once marked closed;
    // DatabaseException "Failed to initialize database: ..." when the open fails;
    // UpdateRequiredError, leaving the file untouched, when a newer schema wrote the file.
    QCoro::Task<std::shared_ptr<Database>> database();

    // From here on database() fails; the connection stays open until close().
    void markClosed() { closed_ = true; }
    bool isClosed() const { return closed_; }
    // Closes the cached connection, or the one still being opened (whose failure it passes on).
    QCoro::Task<> close();

    // Runs `work` (a plain function taking SqliteConnection&) alone, outside any transaction.
    template<typename Work>
    auto run(DatabaseFailure failure, Work work) -> QCoro::Task<std::invoke_result_t<Work, SqliteConnection &>>
    {
        return applyFailure(std::move(failure), runOpen(std::move(work)));
    }

    // Runs `body` (a plain function taking DatabaseTransaction&) in one transaction: committed
    // when it returns, rolled back when it throws.
    template<typename Body>
    auto transaction(DatabaseFailure failure, Body body)
        -> QCoro::Task<std::invoke_result_t<Body, DatabaseTransaction &>>
    {
        return applyFailure(std::move(failure), transactionOpen(std::move(body)));
    }

private:
    QCoro::Task<std::shared_ptr<Database>> open();

    template<typename Work>
    auto runOpen(Work work) -> QCoro::Task<std::invoke_result_t<Work, SqliteConnection &>>
    {
        std::shared_ptr<Database> db = co_await database();
        co_return co_await db->run(std::move(work));
    }

    template<typename Body>
    auto transactionOpen(Body body) -> QCoro::Task<std::invoke_result_t<Body, DatabaseTransaction &>>
    {
        using Result = std::invoke_result_t<Body, DatabaseTransaction &>;
        std::shared_ptr<Database> db = co_await database();
        auto inside = [&body](DatabaseTransaction &transaction) -> QCoro::Task<Result> {
            co_return body(transaction);
        };
        co_return co_await db->transaction(inside);
    }

    FileOpener openFile_;
    DirectoryProvider directory_;
    std::shared_ptr<Database> connection_;
    std::optional<wendl::Future<std::shared_ptr<Database>>> opening_;
    std::uint64_t openAttempt_ = 0;
    bool closed_ = false;
};

} // namespace wendloper

/*
 * Holds the shared connection from construction to close(), with a WAL checkpointer beside it when
 * the file reports that journal mode.
 */
#include "repository/database.h"

namespace wendloper {

Database::Database(std::unique_ptr<SqliteConnection> connection, QString path)
    : connection_(std::move(connection)), path_(std::move(path))
{
    const auto mode = connection_->first(SqlText::oneOff(QStringLiteral("PRAGMA journal_mode")), {},
                                         [](const SqliteStatement &row) { return row.text(0); });
    if (mode == QStringLiteral("wal")) {
        checkpointer_ = std::make_unique<WalCheckpointer>(connection_->handle());
    }
}

Database::~Database() = default;

void Database::checkOpen() const
{
    if (!connection_) {
        throw wendl::StateError(QStringLiteral("Database connection is closed"));
    }
}

QCoro::Task<> Database::close()
{
    wendl::AsyncMutex::Guard guard = co_await lock_.lock();
    // The checkpointer was built on the connection's raw handle, so it must go while that handle
    // is still open.
    checkpointer_.reset();
    connection_.reset();
}

} // namespace wendloper

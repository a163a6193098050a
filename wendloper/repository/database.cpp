#include "repository/database.h"

namespace wendloper {

Database::Database(std::unique_ptr<SqliteConnection> connection, QString path)
    : connection_(std::move(connection)), path_(std::move(path))
{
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
    connection_.reset();
}

} // namespace wendloper

/*
 * Keeps queued mesh frames as text rows keyed by id, so that load() returns what put() wrote and
 * remove() has not deleted; the calls await the service's shared connection before running their
 * statement.
 */
#include "service/storage/database_mesh_store.h"

#include "repository/sqlite_connection.h"
#include "service/storage/database_service.h"

namespace wendloper {

QCoro::Task<QStringList> DatabaseMeshStore::load()
{
    std::shared_ptr<Database> database = co_await database_.database();
    co_return co_await database->run([](SqliteConnection &connection) {
        SqliteStatement statement = connection.prepare(QStringLiteral("SELECT frame FROM mesh_queue"));
        QStringList frames;
        while (statement.step()) {
            frames.append(statement.text(0));
        }
        return frames;
    });
}

QCoro::Task<> DatabaseMeshStore::put(QString id, QString text)
{
    std::shared_ptr<Database> database = co_await database_.database();
    co_await database->run([&](SqliteConnection &connection) {
        // A second put under the same id replaces the earlier frame instead of failing. Capturing
        // id and text by reference works because they live in this coroutine's frame until run()
        // has been awaited.
        SqliteStatement &statement = connection.cached(
            QStringLiteral("INSERT OR REPLACE INTO mesh_queue (id, frame) VALUES (?, ?)"));
        statement.bind(1, id).bind(2, text);
        statement.run();
    });
}

QCoro::Task<> DatabaseMeshStore::remove(QString id)
{
    std::shared_ptr<Database> database = co_await database_.database();
    co_await database->run([&](SqliteConnection &connection) {
        SqliteStatement &statement = connection.cached(QStringLiteral("DELETE FROM mesh_queue WHERE id = ?"));
        statement.bind(1, id);
        statement.run();
    });
}

} // namespace wendloper

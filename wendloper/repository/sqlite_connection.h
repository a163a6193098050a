#pragma once

// A small RAII layer over the SQLite C API: one connection, prepared statements with bound
// parameters, and a transaction guard that rolls back unless committed. Synchronous; callers on
// the event loop serialise access through Database.

#include "core/errors.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace wendloper {

// A failure reported by SQLite. The message is SQLite's own text; code() is the extended result
// code.
class SqliteError : public wendl::WendlError {
public:
    explicit SqliteError(QString message, int code = 1) : WendlError(std::move(message)), code_(code) {}
    const char *typeName() const noexcept override { return "SqliteError"; }
    int code() const { return code_; }

private:
    int code_;
};

// A value bound to a parameter or read from a column.
using SqliteValue = std::variant<std::nullptr_t, std::int64_t, double, QString, QByteArray>;

class SqliteConnection;

class SqliteStatement {
public:
    SqliteStatement(SqliteStatement &&other) noexcept;
    SqliteStatement &operator=(SqliteStatement &&other) noexcept;
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;
    ~SqliteStatement();

    // Parameters are numbered from 1.
    SqliteStatement &bind(int index, std::nullptr_t);
    SqliteStatement &bind(int index, std::int64_t value);
    SqliteStatement &bind(int index, int value) { return bind(index, std::int64_t(value)); }
    SqliteStatement &bind(int index, double value);
    SqliteStatement &bind(int index, const QString &value);
    SqliteStatement &bindBlob(int index, const QByteArray &value);
    SqliteStatement &bind(int index, const SqliteValue &value);

    // Runs to the next row: true while a row is available, false once done.
    bool step();
    // Runs a statement that yields no rows to its end.
    void run();
    // Makes the statement ready to run again; bindings are cleared.
    void reset();

    int columnCount() const;
    QString columnName(int column) const;
    bool isNull(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    QString text(int column) const;
    QByteArray blob(int column) const;
    SqliteValue value(int column) const;

private:
    friend class SqliteConnection;
    SqliteStatement(sqlite3 *db, sqlite3_stmt *statement) : db_(db), statement_(statement) {}
    void check(int rc) const;

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *statement_ = nullptr;
};

class SqliteConnection {
public:
    // Opens (creating when missing) the database file; throws SqliteError.
    static std::unique_ptr<SqliteConnection> open(const QString &path);
    // A private in-memory database.
    static std::unique_ptr<SqliteConnection> openInMemory();

    SqliteConnection(const SqliteConnection &) = delete;
    SqliteConnection &operator=(const SqliteConnection &) = delete;
    ~SqliteConnection();

    // Runs one or more statements that take no parameters (schema and pragmas only).
    void execute(const QString &sql);
    SqliteStatement prepare(const QString &sql);

    // A statement prepared once per connection and reused: for hot paths. The statement is reset
    // and its bindings cleared before it is handed out again. The reference stays valid until the
    // connection closes.
    SqliteStatement &cached(const QString &sql);

    // The names of a table's columns in order ("PRAGMA table_info"); empty when there is no table.
    QStringList tableColumns(const QString &table);

    int userVersion();
    void setUserVersion(int version);

    std::int64_t lastInsertRowId() const;
    int changes() const;
    bool inTransaction() const;

    sqlite3 *handle() const { return db_; }

private:
    explicit SqliteConnection(sqlite3 *db);
    void check(int rc) const;

    struct Cache;
    sqlite3 *db_;
    std::unique_ptr<Cache> cache_;
};

// BEGIN on construction; the destructor rolls back unless commit() succeeded.
class SqliteTransaction {
public:
    enum class Mode { deferred, immediate };

    explicit SqliteTransaction(SqliteConnection &connection, Mode mode = Mode::immediate);
    SqliteTransaction(const SqliteTransaction &) = delete;
    SqliteTransaction &operator=(const SqliteTransaction &) = delete;
    ~SqliteTransaction();

    void commit();
    void rollback();
    bool active() const { return active_; }

private:
    SqliteConnection &connection_;
    bool active_ = true;
};

// Quotes an identifier for SQL text ("name" with inner quotes doubled). Only for names of our
// own schema; values are always bound.
QString quoteIdentifier(const QString &name);

} // namespace wendloper

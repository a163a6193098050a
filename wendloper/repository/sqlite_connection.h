#pragma once

// A small RAII layer over the SQLite C API: one connection, prepared statements with bound
// parameters, the statement helper every repository runs its SQL through, and a transaction guard
// that rolls back unless committed. Synchronous; callers on the event loop serialise access
// through Database. Texts cross the API as UTF-8 through core/utf8.h, both ways: SQLite drops a
// leading U+FEFF from UTF-16 it is given, and Qt's UTF-8 conversion drops it on the way back.

#include "core/errors.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace wendloper {

// A failure reported by SQLite. The message is SQLite's own text; code() is the extended result
// code.
class SqliteError : public wendl::WendlError {
public:
    explicit SqliteError(QString message, int code = 1) : WendlError(std::move(message)), code_(code) {}
    // The error SQLite reports for `rc`: the connection's own text and extended code when there
    // is a connection, the generic text of `rc` otherwise.
    static SqliteError from(sqlite3 *db, int rc);
    const char *typeName() const noexcept override { return "SqliteError"; }
    int code() const { return code_; }

private:
    int code_;
};

// A value bound to a parameter or read from a column.
using SqliteValue = std::variant<std::nullptr_t, std::int64_t, double, QString, QByteArray>;
// Parameter values in order, the first bound to parameter 1.
using SqliteValues = std::vector<SqliteValue>;

template<typename T>
SqliteValue sqliteValue(const std::optional<T> &value)
{
    return value ? SqliteValue(*value) : SqliteValue(nullptr);
}

// A statement text for the statement helper. A text written in the code is prepared once per
// connection and reused; a text assembled per call (an IN list of one "?" per value) is marked
// oneOff, so that the cache holds only a fixed set of statements.
struct SqlText {
    SqlText(QString sql) : text(std::move(sql)) {}
    static SqlText oneOff(QString sql)
    {
        SqlText text(std::move(sql));
        text.reused = false;
        return text;
    }

    QString text;
    bool reused = true;
};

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
    SqliteStatement &bindAll(const SqliteValues &values);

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
    // The column's text as the UTF-8 bytes SQLite holds, not decoded.
    QByteArray textBytes(int column) const;
    QByteArray blob(int column) const;
    SqliteValue value(int column) const;
    // The column's value as value() reads it, but `previous` itself (its text shared, not decoded
    // again) when the column holds exactly the text `previous` holds: rows read one after another
    // often repeat a column.
    SqliteValue value(int column, const SqliteValue &previous) const;

private:
    friend class SqliteConnection;
    SqliteStatement(sqlite3 *db, sqlite3_stmt *statement) : db_(db), statement_(statement) {}
    void check(int rc) const;

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *statement_ = nullptr;
    // The UTF-8 bytes of each bound text, by parameter: SQLite reads them in place, and a statement
    // run again reuses their room.
    std::vector<QByteArray> texts_;
};

class SqliteConnection {
public:
    // How long a statement waits for a lock another connection of the process holds (the WAL
    // checkpoint worker's takes the log's locks for moments) before failing "database is locked".
    static constexpr int busyTimeoutMs = 5000;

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
    // connection closes. Only for texts written in the code.
    SqliteStatement &cached(const QString &sql);

    // ---- the statement helper: prepare (or reuse), bind `values` in order, step ----

    // Runs a statement that yields no rows; returns the number of rows it changed.
    int run(const SqlText &sql, const SqliteValues &values = {});
    // Calls `row(const SqliteStatement &)` for each result row. `row` must not run the same
    // statement text again (a reused statement is shared).
    template<typename Row>
    void forEach(const SqlText &sql, const SqliteValues &values, Row &&row)
    {
        Lease statement(*this, sql);
        statement->bindAll(values);
        while (statement->step()) {
            row(std::as_const(*statement));
        }
    }
    // Each result row mapped by `map(const SqliteStatement &)`.
    template<typename Map>
    auto all(const SqlText &sql, const SqliteValues &values, Map &&map)
        -> std::vector<std::decay_t<std::invoke_result_t<Map &, const SqliteStatement &>>>
    {
        std::vector<std::decay_t<std::invoke_result_t<Map &, const SqliteStatement &>>> out;
        forEach(sql, values, [&](const SqliteStatement &row) { out.push_back(map(row)); });
        return out;
    }
    // The first result row mapped by `map`, or none.
    template<typename Map>
    auto first(const SqlText &sql, const SqliteValues &values, Map &&map)
        -> std::optional<std::decay_t<std::invoke_result_t<Map &, const SqliteStatement &>>>
    {
        Lease statement(*this, sql);
        statement->bindAll(values);
        if (!statement->step()) {
            return std::nullopt;
        }
        return map(std::as_const(*statement));
    }
    // The integer in the first column of the first row; 0 without a row or for NULL.
    std::int64_t integer(const SqlText &sql, const SqliteValues &values = {});

    // `length` bytes at `offset` of one row's blob, read without loading the rest of it; throws
    // SqliteError when the row is missing or the range lies outside the blob.
    QByteArray readBlob(const QString &table, const QString &column, std::int64_t rowid, std::int64_t offset,
                        int length);

    // The names of a table's columns in order ("PRAGMA table_info"); empty when there is no table.
    QStringList tableColumns(const QString &table);

    int userVersion();
    void setUserVersion(int version);

    std::int64_t lastInsertRowId() const;
    int changes() const;
    bool inTransaction() const;

    sqlite3 *handle() const { return db_; }

private:
    // A statement for one use by the helper: a cached one is reset when the lease ends, a one-off
    // one is finalised.
    class Lease {
    public:
        Lease(SqliteConnection &connection, const SqlText &sql);
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        ~Lease();
        SqliteStatement *operator->() const { return statement_; }
        SqliteStatement &operator*() const { return *statement_; }

    private:
        std::optional<SqliteStatement> owned_;
        SqliteStatement *statement_ = nullptr;
    };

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

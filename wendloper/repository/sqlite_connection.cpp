/*
 * Wraps the SQLite C interface in owning C++ types that turn error codes into SqliteError. A call
 * such as run() takes a Lease on a statement, either from the connection's cache or prepared for
 * that call, then binds the values, steps it and resets or finalizes it. Transactions use the same
 * cache for BEGIN, COMMIT and ROLLBACK. The connection is opened without SQLite's own mutex, so it
 * and its statements must not be used by two threads at once.
 */
#include "repository/sqlite_connection.h"

#include "repository/repository_log.h"
#include "repository/wal_frame_writer.h"

#include "core/utf8.h"

#include <QHash>
#include <QStringEncoder>

#include <limits>
#include <memory>

#include <sqlite3.h>

namespace wendloper {

namespace {

// Up to this much room for a bound text stays with its statement between runs.
constexpr qsizetype kKeptTextRoom = 64 * 1024;

} // namespace

// Has to run before the next call on the same connection, because SQLite keeps only its latest
// error there. The message is decoded into a string of its own, so the error outlives the
// connection.
SqliteError SqliteError::from(sqlite3 *db, int rc)
{
    const char *text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return SqliteError(wendl::utf8::decode(QByteArrayView(text)), db ? sqlite3_extended_errcode(db) : rc);
}

// ---- SqliteStatement -------------------------------------------------------------------------

SqliteStatement::SqliteStatement(SqliteStatement &&other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statement_(std::exchange(other.statement_, nullptr)),
      texts_(std::move(other.texts_))
{
}

// The old statement is finalized first, which does nothing for a null one. The texts move along
// with the new statement because its bindings point at their bytes.
SqliteStatement &SqliteStatement::operator=(SqliteStatement &&other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(statement_);
        db_ = std::exchange(other.db_, nullptr);
        statement_ = std::exchange(other.statement_, nullptr);
        texts_ = std::move(other.texts_);
    }
    return *this;
}

// Runs before texts_ is destroyed, so the statement is gone before the bytes it points at.
SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(statement_);
}

void SqliteStatement::check(int rc) const
{
    if (rc != SQLITE_OK) {
        throw SqliteError::from(db_, rc);
    }
}

SqliteStatement &SqliteStatement::bind(int index, std::nullptr_t)
{
    check(sqlite3_bind_null(statement_, index));
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, std::int64_t value)
{
    check(sqlite3_bind_int64(statement_, index, value));
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, double value)
{
    check(sqlite3_bind_double(statement_, index, value));
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, const QString &value)
{
    // As UTF-8: SQLite takes a leading U+FEFF of UTF-16 input for a byte-order mark and drops it.
    if (index < 1 || index > sqlite3_bind_parameter_count(statement_)) {
        check(SQLITE_RANGE);
    }
    // Parameters count from 1 and slots from 0: binding parameter 3 first needs three slots and
    // then uses slot 2.
    if (texts_.size() < std::size_t(index)) {
        texts_.resize(std::size_t(index));
    }
    // Kept until the parameter is bound again or the statement ends, so SQLite need not copy it.
    QByteArray &bytes = texts_[std::size_t(index - 1)];
    // Qt's encoder takes ASCII runs many units at a time; it writes U+FFFD for an unpaired
    // surrogate, so such a text is written again as utf8::encode writes it.
    QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // This may move the buffer an earlier binding points at, so the statement must not be stepped
    // until the bind below has replaced that pointer.
    bytes.resize(encoder.requiredSpace(value.size()));
    char *end = encoder.appendToBuffer(bytes.data(), value);
    if (encoder.hasError()) {
        bytes = wendl::utf8::encode(value);
    } else {
        bytes.resize(end - bytes.constData());
    }
    // The room for the longest form is not kept for a large text.
    if (bytes.capacity() > kKeptTextRoom && bytes.capacity() > 2 * bytes.size()) {
        // An ASCII text of 100,000 units takes room for about 300,000 bytes and fills 100,000, so
        // it is squeezed; one of 10,000 units stays below the limit and keeps its room. This must
        // come before the bind, as it moves the bytes.
        bytes.squeeze();
    }
    // SQLITE_STATIC makes SQLite keep the bare pointer. constData() is not null even for an empty
    // string, so that is bound as empty text and not as NULL.
    check(sqlite3_bind_text64(statement_, index, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_STATIC,
                              SQLITE_UTF8));
    return *this;
}

// Unlike a text, the bytes are copied by SQLite (SQLITE_TRANSIENT), so the caller's array may go
// away at once.
SqliteStatement &SqliteStatement::bindBlob(int index, const QByteArray &value)
{
    check(sqlite3_bind_blob64(statement_, index, value.constData(), sqlite3_uint64(value.size()),
                              SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, const SqliteValue &value)
{
    std::visit(
        [&](const auto &item) {
            using T = std::decay_t<decltype(item)>;
            // Bytes are sent to bindBlob by name, so that they are stored as a blob and not as
            // text.
            if constexpr (std::is_same_v<T, QByteArray>) {
                bindBlob(index, item);
            } else {
                bind(index, item);
            }
        },
        value);
    return *this;
}

// values[0] goes to parameter 1. Parameters beyond the end of the list keep what they had, which
// is NULL after prepare() or reset().
SqliteStatement &SqliteStatement::bindAll(const SqliteValues &values)
{
    for (std::size_t index = 0; index < values.size(); ++index) {
        bind(int(index) + 1, values[index]);
    }
    return *this;
}

// True means a row is ready, and its columns can be read until the next step or reset; false means
// the statement has finished.
bool SqliteStatement::step()
{
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // sqlite3_step leaves the statement needing a reset; the error text stays on the connection.
    SqliteError error = SqliteError::from(db_, rc);
    sqlite3_reset(statement_);
    throw error;
}

// Rows are passed over, so a statement that returns some still runs to its end.
void SqliteStatement::run()
{
    while (step()) {
    }
}

// SQLite refuses new bindings while a statement is part way through, so reused statements need
// this first. Clearing the bindings keeps one caller's values out of the next run. The return code
// of sqlite3_reset is ignored because it repeats the failure that step() has already thrown.
void SqliteStatement::reset()
{
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

int SqliteStatement::columnCount() const
{
    return sqlite3_column_count(statement_);
}

QString SqliteStatement::columnName(int column) const
{
    return wendl::utf8::decode(QByteArrayView(sqlite3_column_name(statement_, column)));
}

// Ask this before reading the value: the getters may convert the column, after which SQLite no
// longer defines its type.
bool SqliteStatement::isNull(int column) const
{
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// NULL reads as 0, and a text is converted as far as it starts with a number.
std::int64_t SqliteStatement::int64(int column) const
{
    return sqlite3_column_int64(statement_, column);
}

double SqliteStatement::real(int column) const
{
    return sqlite3_column_double(statement_, column);
}

QString SqliteStatement::text(int column) const
{
    // The text is fetched before its length, since fetching may convert the value and so change
    // the byte count.
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(statement_, column));
    if (!data) {
        return {};
    }
    return wendl::utf8::decode(QByteArrayView(data, sqlite3_column_bytes(statement_, column)));
}

// Skips the decoding for callers that parse UTF-8 themselves. The bytes are copied because
// SQLite's pointer ends with the next step.
QByteArray SqliteStatement::textBytes(int column) const
{
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(statement_, column));
    return data ? QByteArray(data, sqlite3_column_bytes(statement_, column)) : QByteArray();
}

// SQLite returns a null pointer for an empty blob as well as for NULL, so both give a null array;
// isNull() tells them apart.
QByteArray SqliteStatement::blob(int column) const
{
    const void *data = sqlite3_column_blob(statement_, column);
    int bytes = sqlite3_column_bytes(statement_, column);
    return data ? QByteArray(static_cast<const char *>(data), bytes) : QByteArray();
}

SqliteValue SqliteStatement::value(int column) const
{
    switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
        return int64(column);
    case SQLITE_FLOAT:
        return real(column);
    case SQLITE_TEXT:
        return text(column);
    case SQLITE_BLOB:
        return blob(column);
    default:
        return nullptr;
    }
}

// Saves decoding when a column repeats the text of `previous`: the returned copy shares that
// string's data. A text that differs, or is not pure ASCII, takes the usual way, so the result is
// the same and only the cost changes.
SqliteValue SqliteStatement::value(int column, const SqliteValue &previous) const
{
    const QString *same = std::get_if<QString>(&previous);
    if (!same || sqlite3_column_type(statement_, column) != SQLITE_TEXT) {
        return value(column);
    }
    const auto *data = reinterpret_cast<const unsigned char *>(sqlite3_column_text(statement_, column));
    const int length = sqlite3_column_bytes(statement_, column);
    // ASCII has one byte for each UTF-16 unit, so unequal counts rule out a match. An "é" is two
    // bytes but one unit and is decoded.
    if (!data || length != same->size()) {
        return value(column);
    }
    // Only ASCII is compared: any other byte is decoded as usual.
    const QChar *units = same->constData();
    for (int at = 0; at < length; ++at) {
        if (data[at] >= 0x80 || char16_t(data[at]) != units[at].unicode()) {
            return value(column);
        }
    }
    return previous;
}

// ---- SqliteConnection ------------------------------------------------------------------------

struct SqliteConnection::Cache {
    // Keyed by the exact SQL text. Each statement is held through a pointer, so references given
    // out by cached() stay valid when the table grows.
    QHash<QString, std::shared_ptr<SqliteStatement>> statements;
};

SqliteConnection::SqliteConnection(sqlite3 *db) : db_(db) {}

std::unique_ptr<SqliteConnection> SqliteConnection::open(const QString &path)
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(wendl::utf8::encode(path).constData(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             WalFrameWriter::vfsName());
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails. The error is read from it
        // first, then it is closed.
        SqliteError error = SqliteError::from(db, rc);
        sqlite3_close_v2(db);
        throw error;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busyTimeoutMs);
    return std::unique_ptr<SqliteConnection>(new SqliteConnection(db));
}

// Each call makes a separate, empty database that vanishes with its connection.
std::unique_ptr<SqliteConnection> SqliteConnection::openInMemory()
{
    return open(QStringLiteral(":memory:"));
}

SqliteConnection::~SqliteConnection()
{
    // Finalizes the cached statements first; sqlite3_close_v2 would otherwise put off the real
    // closing until the last of them is gone.
    cache_.reset();
    sqlite3_close_v2(db_);
}

void SqliteConnection::check(int rc) const
{
    if (rc != SQLITE_OK) {
        throw SqliteError::from(db_, rc);
    }
}

// Takes several statements in one text, but no parameters, and drops any rows.
void SqliteConnection::execute(const QString &sql)
{
    char *message = nullptr;
    int rc = sqlite3_exec(db_, wendl::utf8::encode(sql).constData(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The message belongs to SQLite and is decoded into a copy before it is freed.
        QString text = wendl::utf8::decode(QByteArrayView(message ? message : sqlite3_errstr(rc)));
        sqlite3_free(message);
        throw SqliteError(text, sqlite3_extended_errcode(db_));
    }
}

SqliteStatement SqliteConnection::prepare(const QString &sql)
{
    sqlite3_stmt *statement = nullptr;
    QByteArray text = wendl::utf8::encode(sql);
    const char *tail = nullptr;
    check(sqlite3_prepare_v2(db_, text.constData(), int(text.size()), &statement, &tail));
    // SQLite reports success without a statement for text that holds just blanks or comments.
    if (!statement) {
        throw SqliteError(QStringLiteral("Empty statement"), SQLITE_MISUSE);
    }
    // Owned from here on, so the throw below still finalizes it.
    SqliteStatement prepared(db_, statement);
    // "SELECT 1; " passes because only a blank is left; "SELECT 1; SELECT 2" is refused, and so is
    // a comment after the semicolon.
    if (tail && *tail != '\0' && !QByteArray(tail).trimmed().isEmpty()) {
        // A second statement would run unbound; refuse it rather than drop it.
        throw SqliteError(QStringLiteral("More than one statement"), SQLITE_MISUSE);
    }
    return prepared;
}

// Equal SQL shares one statement, so asking for it again while an outer loop is still stepping it
// would restart that loop. Entries stay until the connection closes; keep changing values out of
// the text and bind them.
SqliteStatement &SqliteConnection::cached(const QString &sql)
{
    if (!cache_) {
        cache_ = std::make_unique<Cache>();
    }
    auto found = cache_->statements.find(sql);
    if (found != cache_->statements.end()) {
        (*found)->reset();
        return **found;
    }
    auto statement = std::make_shared<SqliteStatement>(prepare(sql));
    cache_->statements.insert(sql, statement);
    return *statement;
}

SqliteConnection::Lease::Lease(SqliteConnection &connection, const SqlText &sql)
{
    if (sql.reused) {
        statement_ = &connection.cached(sql.text);
    } else {
        owned_.emplace(connection.prepare(sql.text));
        statement_ = &*owned_;
    }
}

// Runs on exceptions too, so a cached statement is not left part way through, where it could hold
// a read lock. One prepared for this lease is finalized by its own destructor.
SqliteConnection::Lease::~Lease()
{
    if (!owned_) {
        statement_->reset();
    }
}

// The count is that of the latest INSERT, UPDATE or DELETE, so after other statements, such as
// CREATE TABLE, it is still the earlier one.
int SqliteConnection::run(const SqlText &sql, const SqliteValues &values)
{
    Lease statement(*this, sql);
    statement->bindAll(values);
    statement->run();
    return changes();
}

// No row and a NULL both give 0; use first() where the difference matters.
std::int64_t SqliteConnection::integer(const SqlText &sql, const SqliteValues &values)
{
    return first(sql, values, [](const SqliteStatement &row) { return row.int64(0); }).value_or(0);
}

QByteArray SqliteConnection::readBlob(const QString &table, const QString &column, std::int64_t rowid,
                                      std::int64_t offset, int length)
{
    // sqlite3_blob_read takes an int offset, so larger ones are refused before the cast below
    // could cut them short.
    if (offset < 0 || offset > std::numeric_limits<int>::max() || length < 0) {
        throw SqliteError(QStringLiteral("blob range out of bounds"), SQLITE_ERROR);
    }
    sqlite3_blob *opened = nullptr;
    const int rc = sqlite3_blob_open(db_, "main", table.toUtf8().constData(), column.toUtf8().constData(), rowid, 0,
                                     &opened);
    // Takes the handle before the check, so it is closed however the function ends.
    std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob *)> blob(opened, sqlite3_blob_close);
    check(rc);
    QByteArray bytes(length, Qt::Uninitialized);
    // A range that passes the end of the blob throws instead of returning fewer bytes, so the
    // uninitialized array is never returned partly filled.
    check(sqlite3_blob_read(blob.get(), bytes.data(), length, int(offset)));
    return bytes;
}

// A table that does not exist gives an empty list, not an error.
QStringList SqliteConnection::tableColumns(const QString &table)
{
    // table_info takes the name as an argument of the pragma function form, so it can be bound.
    QStringList names;
    forEach(QStringLiteral("SELECT name FROM pragma_table_info(?)"), {table},
            [&](const SqliteStatement &row) { names.append(row.text(0)); });
    return names;
}

int SqliteConnection::userVersion()
{
    return int(integer(QStringLiteral("PRAGMA user_version")));
}

void SqliteConnection::setUserVersion(int version)
{
    // Pragmas take no parameters; the value is our own integer, never outside text.
    execute(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

std::int64_t SqliteConnection::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(db_);
}

int SqliteConnection::changes() const
{
    return sqlite3_changes(db_);
}

// SQLite leaves autocommit mode at BEGIN and returns to it when the transaction ends, even if an
// error ended it.
bool SqliteConnection::inTransaction() const
{
    return sqlite3_get_autocommit(db_) == 0;
}

// ---- SqliteTransaction -----------------------------------------------------------------------

SqliteTransaction::SqliteTransaction(SqliteConnection &connection, Mode mode)
    : connection_(connection)
{
    // Prepared once per connection: a transaction per write makes these the most frequent statements.
    connection_.cached(mode == Mode::immediate ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN")).run();
}

SqliteTransaction::~SqliteTransaction()
{
    if (active_) {
        try {
            rollback();
        } catch (const SqliteError &error) {
            // A destructor cannot pass it on; SQLite rolls back when the connection closes.
            qCWarning(lcRepository) << "Rollback failed:" << error.typeName() << error.code();
        }
    }
}

// active_ is cleared after COMMIT has succeeded. If it throws, for example because the database is
// busy, the transaction still counts as open and the destructor rolls it back.
void SqliteTransaction::commit()
{
    Q_ASSERT_X(active_, "SqliteTransaction::commit", "the transaction has ended");
    connection_.cached(QStringLiteral("COMMIT")).run();
    active_ = false;
}

void SqliteTransaction::rollback()
{
    if (!active_) {
        return;
    }
    // Cleared first, so that a ROLLBACK that throws is not tried again by the destructor.
    active_ = false;
    // An error such as SQLITE_FULL may already have rolled the transaction back.
    if (connection_.inTransaction()) {
        connection_.cached(QStringLiteral("ROLLBACK")).run();
    }
}

// For names that must stand in the SQL text, where parameters are not allowed. Inner quotes are
// doubled: a"b becomes "a""b".
QString quoteIdentifier(const QString &name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace wendloper

#pragma once

#include <QString>

namespace wendloper {

class SqliteConnection;

// The tables and indexes of the current schema version.
class DatabaseSchema {
public:
    DatabaseSchema() = delete;

    static constexpr int kVersion = 33;

    // The create step; every statement is "IF NOT EXISTS", so it is safe to repeat. Failures
    // become DatabaseException "Failed to create tables: ...".
    static void create(SqliteConnection &connection);
    // The messages table under another name, for rebuilding older layouts.
    static void createMessageTable(SqliteConnection &connection,
                                   const QString &table = QStringLiteral("messages"));
};

} // namespace wendloper

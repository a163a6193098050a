#pragma once

#include <QString>
#include <QStringList>

namespace wendloper {

class SqliteConnection;

// Brings a database written by an older schema version to the current one. Runs inside the
// open's transaction, so any failing statement leaves the file exactly as it was. Most steps
// look at the columns a table really has, so a partly upgraded file is repaired too.
class DatabaseMigrations {
public:
    DatabaseMigrations() = delete;

    static void upgrade(SqliteConnection &connection, int oldVersion);

    // Rewrites the chosen text time columns of messages as UTC with six fractional digits and
    // "Z", in pages of 256 rows; values that are not ISO-8601 date-times stay as they are.
    static void normalizeMessageTimes(SqliteConnection &connection, const QStringList &columns);

    // The expression that fills `column` of the rebuilt messages table from the old one.
    static QString copyExpression(const QString &column, const QStringList &oldColumns);
};

} // namespace wendloper

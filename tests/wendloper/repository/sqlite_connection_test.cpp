/*
 * Exercises the SQLite wrapper on real in-memory databases, then the rule by which a failed
 * database task is rewrapped. Each connection test takes a fresh one-table database from table(),
 * so no row passes from one test to the next. Some go through the one-call helpers, others drive a
 * cached statement by hand in the order reset, bind, step, read. The failure test needs no
 * database: failing() throws a chosen exception inside a coroutine, and through() runs it under a
 * DatabaseFailure so that the resulting type and message can be compared.
 */
#include "repository/database_errors.h"
#include "repository/sqlite_connection.h"

#include "core/utf8.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <variant>

using namespace wendloper;
using wendl::test::expectError;
using wendl::test::run;

namespace {

std::unique_ptr<SqliteConnection> table()
{
    std::unique_ptr<SqliteConnection> connection = SqliteConnection::openInMemory();
    // The value column has no declared type, so SQLite converts nothing stored there: an integer
    // stays an integer and a text stays a text. The primary key on id is what makes a duplicate
    // insert fail.
    connection->execute(QStringLiteral("CREATE TABLE t (id TEXT PRIMARY KEY, value)"));
    return connection;
}

} // namespace

TEST(SqliteConnection, TextsRoundTripExactlyAndAreStoredAsUtf8)
{
    struct Case {
        const char *name;
        QString text;
        QString hex;
    };
    // The expected hex is the UTF-8 form: U+FEFF is EF BB BF and 'a' is 61, giving EFBBBF61. The
    // cases catch a conversion that drops a leading mark, splits a surrogate pair or stops at a
    // NUL.
    const Case cases[] = {
        {"leading byte order mark", QString(QChar(0xFEFF)) + QStringLiteral("a"), QStringLiteral("EFBBBF61")},
        {"byte order mark alone", QString(QChar(0xFEFF)), QStringLiteral("EFBBBF")},
        {"two marks", QString(2, QChar(0xFEFF)), QStringLiteral("EFBBBFEFBBBF")},
        {"astral character", QString::fromUcs4(U"\U0001F600"), QStringLiteral("F09F9880")},
        {"embedded NUL", QString(QChar(0)) + QStringLiteral("x"), QStringLiteral("0078")},
    };
    std::unique_ptr<SqliteConnection> connection = table();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same text serves as key and value, so the lookup by id below also depends on both
        // bindings producing the same bytes.
        connection->run(QStringLiteral("INSERT OR REPLACE INTO t (id, value) VALUES (?, ?)"), {c.text, c.text});
        std::optional<QStringList> row =
            connection->first(QStringLiteral("SELECT id, value, hex(value) FROM t WHERE id = ?"), {c.text},
                              [](const SqliteStatement &r) { return QStringList{r.text(0), r.text(1), r.text(2)}; });
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->at(0), c.text);
        EXPECT_EQ(row->at(1), c.text);
        EXPECT_EQ(row->at(2), c.hex);
    }
}

TEST(SqliteConnection, ABoundTextHoldsOnlyItsOwnBytesWhenItsParameterIsBoundAgain)
{
    std::unique_ptr<SqliteConnection> connection = table();
    // The plain ? takes number 1 and ?2 is the second parameter, so index 3 is out of range.
    SqliteStatement &select = connection->cached(QStringLiteral("SELECT hex(?), length(?2)"));
    const auto hexOf = [&](const QString &text) {
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
        // must come first.
        select.reset();
        select.bind(1, text).bind(2, text);
        EXPECT_TRUE(select.step());
        return select.text(0);
    };
    const QString longer = QString(300, QLatin1Char('x'));
    // The order from long to short to empty matters: bytes left over from the 300 characters would
    // show up as extra 78 pairs after 6162.
    EXPECT_EQ(hexOf(longer), QStringLiteral("78").repeated(300));
    EXPECT_EQ(hexOf(QStringLiteral("ab")), QStringLiteral("6162"));
    EXPECT_EQ(hexOf(QString()), QString());
    // An unpaired surrogate is stored as the one UTF-8 encoder writes it.
    const QString unpaired = QString(QChar(0xD800)) + QStringLiteral("z");
    // SQLite's hex() writes capitals while toHex() writes small letters, hence toUpper().
    EXPECT_EQ(hexOf(unpaired), QString::fromLatin1(wendl::utf8::encode(unpaired).toHex().toUpper()));
    // Without this reset the bind could fail because a row is still open, not because of the
    // index.
    select.reset();
    EXPECT_THROW(select.bind(3, QStringLiteral("x")), SqliteError);
}

TEST(SqliteConnection, AValueReadBesideTheRowBeforeSharesOnlyTheSameText)
{
    std::unique_ptr<SqliteConnection> connection = table();
    SqliteStatement &select = connection->cached(QStringLiteral("SELECT ?"));
    const auto read = [&](const SqliteValue &bound, const SqliteValue &previous) {
        select.reset();
        select.bind(1, bound);
        EXPECT_TRUE(select.step());
        return select.value(0, previous);
    };
    // Allocated, as a read text is: a literal's string has no shared block to compare.
    const QString kept = QString::fromLatin1("0123456789abcdef");
    const SqliteValue previous = kept;
    // Building the string from a pointer and a size copies the characters into a new block, so a
    // result that shares its block with kept can only have got it through previous.
    const SqliteValue same = read(QString(kept.constData(), kept.size()), previous);
    ASSERT_TRUE(std::holds_alternative<QString>(same));
    EXPECT_TRUE(std::get<QString>(same).isSharedWith(kept));

    struct Case {
        const char *name;
        SqliteValue bound;
        SqliteValue previous;
    };
    const QString accented = QStringLiteral("caf\u00e9");
    // The first case differs from previous only in its last character, so neither equal length nor
    // a common prefix is enough for reuse. The integer and text pairs look alike when printed but
    // must keep their own types.
    const Case cases[] = {
        {"another text of the same length", QStringLiteral("0123456789abcdeF"), previous},
        {"a longer text", kept + QStringLiteral("0"), previous},
        {"the same characters beyond ASCII", accented, accented},
        {"a byte order mark before the same text", QString(QChar(0xFEFF)) + QStringLiteral("ab"),
         QString(QChar(0xFEFF)) + QStringLiteral("ab")},
        {"an integer after a text", std::int64_t(7), QStringLiteral("7")},
        {"a text after an integer", QStringLiteral("7"), std::int64_t(7)},
        {"null after a text", nullptr, QString()},
        {"an empty text", QString(), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        select.reset();
        select.bind(1, c.bound);
        ASSERT_TRUE(select.step());
        const SqliteValue plain = select.value(0);
        // A variant compares its held type before its content, so an integer 7 returned as the
        // text "7" would fail here. The plain read is the reference: offering a previous value may
        // not change the result.
        EXPECT_EQ(read(c.bound, c.previous), plain);
    }
}

TEST(SqliteConnection, AReusedStatementWorksAgainAfterItFailed)
{
    std::unique_ptr<SqliteConnection> connection = table();
    const QString insert = QStringLiteral("INSERT INTO t (id, value) VALUES (?, ?)");
    EXPECT_EQ(connection->run(insert, {QStringLiteral("a"), std::int64_t(1)}), 1);
    // The key "a" is already taken, so this insert fails; the next one runs the same text and must
    // not be affected.
    EXPECT_THROW(connection->run(insert, {QStringLiteral("a"), std::int64_t(2)}), SqliteError);
    EXPECT_EQ(connection->run(insert, {QStringLiteral("b"), std::int64_t(3)}), 1);
    // A one-off text runs as well, and the reused statement still reads the table afterwards.
    EXPECT_EQ(connection->integer(SqlText::oneOff(QStringLiteral("SELECT COUNT(*) FROM t WHERE id IN (?,?)")),
                                  {QStringLiteral("a"), QStringLiteral("b")}),
              2);
    // 1 + 3 from the two accepted rows; the refused row would have raised the sum to 6.
    EXPECT_EQ(connection->integer(QStringLiteral("SELECT SUM(value) FROM t")), 4);
    EXPECT_EQ(connection->all(QStringLiteral("SELECT id FROM t ORDER BY id"), {},
                              [](const SqliteStatement &r) { return r.text(0); }),
              (std::vector<QString>{QStringLiteral("a"), QStringLiteral("b")}));
}

TEST(SqliteConnection, ASecondStatementInOneTextIsRefused)
{
    std::unique_ptr<SqliteConnection> connection = table();
    expectError<SqliteError>([&] { connection->run(QStringLiteral("DELETE FROM t; DROP TABLE t")); },
                             QStringLiteral("More than one statement"));
    // Both columns are still listed, so the DROP after the semicolon did not take effect.
    EXPECT_EQ(connection->tableColumns(QStringLiteral("t")), (QStringList{QStringLiteral("id"), QStringLiteral("value")}));
}

namespace {

// The co_return is never reached, but it makes this a coroutine. Without it the exception would
// leave the call itself, before applyFailure had a task to wrap.
QCoro::Task<int> failing(std::exception_ptr error)
{
    std::rethrow_exception(error);
    co_return 0;
}

int through(DatabaseFailure failure, std::exception_ptr error)
{
    return run(applyFailure(std::move(failure), failing(std::move(error))));
}

} // namespace

TEST(DatabaseFailure, EveryOperationWrapsItsErrorsByTheSameRule)
{
    const auto state = std::make_exception_ptr(wendl::StateError(QStringLiteral("boom")));
    const auto foreign = std::make_exception_ptr(std::runtime_error("boom"));
    const DatabaseFailure prefixed = DatabaseFailure::prefixed(QStringLiteral("Failed to delete message: "));
    // The text ends in an open bracket because the typed rule adds the error's type name and the
    // closing bracket, leaving out the message "boom". The prefixed rule appends both type name
    // and message.
    const DatabaseFailure typed = DatabaseFailure::typed(QStringLiteral("Failed to insert message ("));

    expectError<wendl::StateError>([&] { through(DatabaseFailure::unwrapped(), state); }, QStringLiteral("boom"));
    expectError<DatabaseException>([&] { through(prefixed, state); },
                                   QStringLiteral("Failed to delete message: StateError: boom"));
    expectError<DatabaseException>([&] { through(typed, state); },
                                   QStringLiteral("Failed to insert message (StateError)"));
    // A std::runtime_error is reported under the general name "Exception", not its C++ type.
    expectError<DatabaseException>([&] { through(typed, foreign); },
                                   QStringLiteral("Failed to insert message (Exception)"));
    EXPECT_THROW(through(DatabaseFailure::unwrapped(), foreign), std::runtime_error);

    // An admission test that said no reaches the caller as it is, whatever the operation's rule.
    for (const DatabaseFailure &failure : {DatabaseFailure::unwrapped(), prefixed, typed}) {
        EXPECT_THROW(through(failure, std::make_exception_ptr(MessageAdmissionCancelled())),
                     MessageAdmissionCancelled);
    }
}

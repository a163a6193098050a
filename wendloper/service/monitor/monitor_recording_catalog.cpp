/*
 * Stores recording records as encoded text in feature_records rows, under a namespace derived from
 * the account's hash. Changes to a stored record go through mutate, which reloads the row in a
 * transaction, compares it with what the caller expected and rewrites it; allocate and
 * forgetDeleted run their own transactions to insert and remove rows. A record starts pending,
 * becomes ready through completeClosedFile, may then be retained, and must pass through
 * beginDelete before forgetDeleted drops it. Listings and find read without a transaction. Work
 * marked as cleanup skips the admission test, so it can still finish after closeAdmission or an
 * account change.
 */
#include "service/monitor/monitor_recording_catalog.h"

#include "repository/database.h"
#include "repository/sqlite_connection.h"
#include "service/storage/database_service.h"

#include "core/errors.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "features/social/social_profile_control.h"

#include <limits>
#include <variant>

namespace wendloper {

namespace {

// The column order id, data, updated is a contract with rowOf, which reads by position; the paging
// queries repeat the same order.
const QString kSelectOne = QStringLiteral(
    "SELECT id, data, updated FROM feature_records WHERE namespace = ? AND id = ? LIMIT 1");
// Leaves the updated column alone on purpose: it holds the creation time in milliseconds, and
// recentPage both sorts by it and compares it with the record. Writing a modification time here
// would make the row count as unreadable there.
const QString kUpdateData =
    QStringLiteral("UPDATE feature_records SET data = ? WHERE namespace = ? AND id = ?");

// One row with its SQLite types kept, so that a value of an unexpected type can be detected
// instead of being silently converted.
struct Row {
    SqliteValue id;
    SqliteValue data;
    SqliteValue updated;
};

Row rowOf(const SqliteStatement &statement)
{
    return {statement.value(0), statement.value(1), statement.value(2)};
}

// Gives the id as cursor text. An integer id is written in decimal; a value of another type gives
// an empty string.
QString idText(const Row &row)
{
    if (const QString *text = std::get_if<QString>(&row.id)) {
        return *text;
    }
    if (const std::int64_t *number = std::get_if<std::int64_t>(&row.id)) {
        return QString::number(*number);
    }
    return {};
}

// Runs `step` (a plain function of the connection) in one transaction of the service's database.
template<typename Step>
auto transact(DatabaseService &service, Step step) -> QCoro::Task<std::invoke_result_t<Step, SqliteConnection &>>
{
    using Result = std::invoke_result_t<Step, SqliteConnection &>;
    // The shared pointer keeps the database object alive while this coroutine is suspended. The
    // step itself is a plain call without suspension points, so its reads, checks and writes run
    // in one go on the connection.
    std::shared_ptr<Database> database = co_await service.database();
    // The named local matters: a coroutine lambda reaches its captures through the closure object,
    // so the closure must live until the awaited transaction has finished. A temporary could be
    // gone by the time the body resumes.
    const auto body = [&](DatabaseTransaction &transaction) -> QCoro::Task<Result> {
        co_return step(transaction.connection());
    };
    auto pending = database->transaction(body);
    co_return co_await std::move(pending);
}

// Runs the work on the connection without opening a transaction, for single reads. The callers'
// lambdas capture by reference, which holds because the calling coroutine's frame stays suspended
// until the result arrives.
template<typename Work>
auto outside(DatabaseService &service, Work work) -> QCoro::Task<std::invoke_result_t<Work, SqliteConnection &>>
{
    std::shared_ptr<Database> database = co_await service.database();
    auto pending = database->run(work);
    co_return co_await std::move(pending);
}

// True for the two states that follow a completed file; a pending or deleting record is not
// closed.
bool closed(const MonitorRecording &record)
{
    return record.state() == MonitorRecordingState::ready || record.state() == MonitorRecordingState::retained;
}

} // namespace

MonitorRecordingCatalog::MonitorRecordingCatalog(QString account, Check isCurrent, DatabaseService &database)
    : account_(std::move(account)), isCurrent_(std::move(isCurrent)), database_(database)
{
    // Counts code points rather than UTF-16 units, so a character stored as a surrogate pair
    // counts once: 256 such characters pass although the QString holds 512 units.
    const qsizetype length = account_.toUcs4().size();
    if (length < 1 || length > 256) {
        wendl::raise<wendl::ArgumentError>("Invalid recording account");
    }
    nameSpace_ = QStringLiteral("monitor_recordings_v1:")
        + QString::fromLatin1(wendl::crypto::sha256(account_.toUtf8()).toHex());
}

// The tests run in order and stop at the first failure, so the caller's check is asked only while
// the catalogue is open and the account current. An empty check adds no condition.
void MonitorRecordingCatalog::requireAdmission(const Check &canAdmit) const
{
    if (!admissionOpen_ || !isCurrent_() || (canAdmit && !canAdmit())) {
        wendl::raise<wendl::StateError>("Recording admission retired");
    }
}

// The record a row holds, when it holds one of this catalogue under its own id.
static std::optional<MonitorRecording> readRow(const Row &row, const QString &account)
{
    // Both columns must be text. An integer id is refused here even though idText can print it.
    const QString *data = std::get_if<QString>(&row.data);
    const QString *id = std::get_if<QString>(&row.id);
    if (!data || !id) {
        return std::nullopt;
    }
    std::optional<MonitorRecording> record = MonitorRecording::decode(*data);
    // The id and account inside the encoded data must agree with the row, so data copied under
    // another id or from another account is not accepted as this record.
    if (!record || record->id() != *id || record->account() != account) {
        return std::nullopt;
    }
    return record;
}

// Sums the sizes of the stored records and gives the new one the whole rest as its reservation.
// The sum and the insert share one transaction, so the remainder is computed from the same state
// that the insert extends.
QCoro::Task<MonitorRecording> MonitorRecordingCatalog::allocate(QString peer, MonitorRecordingKind kind,
                                                                MonitorRecordingTime createdAt, Check canAdmit)
{
    requireAdmission(canAdmit);
    co_return co_await transact(database_, [&](SqliteConnection &connection) {
        requireAdmission(canAdmit);
        std::int64_t remaining = kMonitorRecordingBudget;
        std::optional<QString> after;
        for (;;) {
            requireAdmission(canAdmit);
            // Pages by id instead of by offset: each round continues after the last id seen. The
            // literal 256 has to match kPageRows, because a page shorter than kPageRows ends the
            // loop; with a larger constant, the first page would already look like the last.
            const std::vector<Row> rows = after
                ? connection.all(QStringLiteral("SELECT id, data, updated FROM feature_records "
                                                "WHERE namespace = ? AND id > ? ORDER BY id ASC LIMIT 256"),
                                 {nameSpace_, *after}, rowOf)
                : connection.all(QStringLiteral("SELECT id, data, updated FROM feature_records "
                                                "WHERE namespace = ? ORDER BY id ASC LIMIT 256"),
                                 {nameSpace_}, rowOf);
            requireAdmission(canAdmit);
            bool spent = false;
            for (const Row &row : rows) {
                const std::optional<MonitorRecording> record = readRow(row, account_);
                // A row whose size is unknown cannot be left out of the sum, since the account
                // could then exceed its budget. Allocation therefore fails here, whereas the
                // listings merely count such a row.
                if (!record) {
                    wendl::raise<wendl::StateError>("Recording storage budget unreadable");
                }
                // The final size wins over the size of a closed partial file, and that over the
                // reservation. A record with none of the three counts as the whole budget, which
                // blocks further allocation.
                const std::int64_t size = record->bytes().value_or(
                    record->closedBytes().value_or(record->reservedBytes().value_or(kMonitorRecordingBudget)));
                // Equality counts as spent too, because a reservation needs at least one byte.
                // Stopping before the subtraction also keeps the remainder from going negative.
                if (size >= remaining) {
                    remaining = 0;
                    spent = true;
                    break;
                }
                remaining -= size;
            }
            if (spent || rows.size() < std::size_t(kPageRows)) {
                break;
            }
            after = idText(rows.back());
        }
        if (remaining < 1) {
            wendl::raise<wendl::StateError>("Recording storage budget exhausted");
        }
        // With a budget of 1000 and stored sizes of 300 and 200, for example, this record reserves
        // 500. The next allocation then finds 300, 200 and 500 and fails as exhausted, until this
        // record gets a smaller real size or its row is removed.
        MonitorRecording record({.id = wendl::SocialProfileControl::newToken(),
                                 .account = account_,
                                 .peer = peer,
                                 .createdAt = createdAt,
                                 .kind = kind,
                                 .reservedBytes = remaining});
        connection.run(QStringLiteral("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, ?)"),
                       {nameSpace_, record.id(), record.encode(), monitorRecordingMillis(record.createdAt())});
        // Last check before the step returns: throwing here ends the transaction with an
        // exception, so the row just inserted is not handed out to a caller that has retired
        // meanwhile.
        requireAdmission(canAdmit);
        return record;
    });
}

QCoro::Task<std::optional<MonitorRecording>> MonitorRecordingCatalog::find(QString id, bool cleanup)
{
    if (!cleanup) {
        requireAdmission();
    }
    const std::optional<Row> row = co_await outside(database_, [&](SqliteConnection &connection) {
        return connection.first(kSelectOne, {nameSpace_, id}, rowOf);
    });
    // Asked again because the account may have changed or admission may have closed while the read
    // was suspended; the row must not reach a caller who has lost admission.
    if (!cleanup) {
        requireAdmission();
    }
    if (!row) {
        co_return std::nullopt;
    }
    std::optional<MonitorRecording> record = readRow(*row, account_);
    if (!record) {
        wendl::raise<wendl::StateError>("Recording intent unreadable");
    }
    co_return record;
}

QCoro::Task<MonitorRecordingPage> MonitorRecordingCatalog::page(std::optional<QString> cursor, bool cleanup)
{
    if (!cleanup) {
        requireAdmission();
    }
    // The cursor is the bare id of the last row. The ascending order and the strict comparison
    // make the next page start right after it.
    const std::vector<Row> rows = co_await outside(database_, [&](SqliteConnection &connection) {
        return cursor ? connection.all(QStringLiteral("SELECT id, data, updated FROM feature_records "
                                                      "WHERE namespace = ? AND id > ? ORDER BY id ASC LIMIT 256"),
                                       {nameSpace_, *cursor}, rowOf)
                      : connection.all(QStringLiteral("SELECT id, data, updated FROM feature_records "
                                                      "WHERE namespace = ? ORDER BY id ASC LIMIT 256"),
                                       {nameSpace_}, rowOf);
    });
    if (!cleanup) {
        requireAdmission();
    }
    MonitorRecordingPage result;
    for (const Row &row : rows) {
        if (std::optional<MonitorRecording> record = readRow(row, account_)) {
            result.recordings.push_back(std::move(*record));
        } else {
            ++result.unreadable;
        }
    }
    // A full page gets a cursor even if nothing follows: exactly 256 rows give one more page,
    // empty and without a cursor. The cursor comes from the raw last row, so an unreadable record
    // there does not stop the listing.
    if (rows.size() == std::size_t(kPageRows)) {
        result.cursor = idText(rows.back());
    }
    co_return result;
}

QCoro::Task<MonitorRecordingPage> MonitorRecordingCatalog::recentPage(std::optional<QString> cursor)
{
    requireAdmission();
    std::optional<std::pair<std::int64_t, QString>> after;
    if (cursor) {
        try {
            const wendl::Json json = wendl::Json::parse(cursor->toStdString());
            // The cursor must be a two-element array of an integer and a string. The unsigned test
            // rejects values above the signed 64-bit maximum, which would otherwise change in the
            // conversion below.
            if (!json.is_array() || json.size() != 2 || !json[0].is_number_integer() || !json[1].is_string()
                || (json[0].is_number_unsigned()
                    && json[0].get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
                throw wendl::FormatError(QString());
            }
            // Whatever goes wrong while parsing, including the library's own exceptions, leaves
            // this block as the one cursor error.
            after.emplace(json[0].get<std::int64_t>(), QString::fromStdString(json[1].get<std::string>()));
        } catch (...) {
            wendl::raise<wendl::FormatError>("Invalid recording history cursor");
        }
    }
    struct Read {
        std::int64_t malformed = 0;
        std::vector<Row> rows;
    };
    const Read read = co_await outside(database_, [&](SqliteConnection &connection) {
        Read out;
        // Rows with wrongly typed sort columns are excluded from the ordered query, so they are
        // counted separately. That happens only on the first page; otherwise a caller adding up
        // the pages would count them repeatedly.
        if (!after) {
            out.malformed = connection.integer(
                QStringLiteral("SELECT COUNT(*) AS count FROM feature_records WHERE namespace = ? AND NOT "
                               "(typeof(updated) = 'integer' AND typeof(id) = 'text')"),
                {nameSpace_});
            out.rows = connection.all(
                QStringLiteral("SELECT id, data, updated FROM feature_records WHERE namespace = ? AND "
                               "typeof(updated) = 'integer' AND typeof(id) = 'text' "
                               "ORDER BY updated DESC, id DESC LIMIT 256"),
                {nameSpace_}, rowOf);
        } else {
            // Continues below the pair of time and id. After a cursor of [500,"b"], a row at 500
            // with id "a" still follows, as do rows with a time below 500, while "b" itself is not
            // repeated. Comparing the time alone would skip records sharing a millisecond.
            out.rows = connection.all(
                QStringLiteral("SELECT id, data, updated FROM feature_records WHERE namespace = ? AND "
                               "typeof(updated) = 'integer' AND typeof(id) = 'text' AND "
                               "(updated < ? OR (updated = ? AND id < ?)) "
                               "ORDER BY updated DESC, id DESC LIMIT 256"),
                {nameSpace_, after->first, after->first, after->second}, rowOf);
        }
        return out;
    });
    requireAdmission();
    MonitorRecordingPage result;
    result.unreadable = int(read.malformed);
    for (const Row &row : read.rows) {
        std::optional<MonitorRecording> record = readRow(row, account_);
        const std::int64_t *updated = std::get_if<std::int64_t>(&row.updated);
        // The column is the sort key, so it must match the creation time in the record; a row
        // where they differ would appear at the wrong place and is counted as unreadable instead.
        if (record && updated && *updated == monitorRecordingMillis(record->createdAt())) {
            result.recordings.push_back(std::move(*record));
        } else {
            ++result.unreadable;
        }
    }
    if (read.rows.size() == std::size_t(kPageRows)) {
        const Row &last = read.rows.back();
        // The query admits only integer times and text ids, so the variant access cannot throw
        // here and the cursor has the form that the parser above accepts.
        wendl::Json json = wendl::Json::array({std::get<std::int64_t>(last.updated), idText(last).toStdString()});
        result.cursor = QString::fromStdString(json.dump());
    }
    co_return result;
}

QCoro::Task<MonitorRecording> MonitorRecordingCatalog::mutate(QString id, Change change, MonitorRecording expected,
                                                              Check canAdmit, bool cleanup)
{
    // For cleanup only the caller's own check counts, not the open flag or the current account.
    // The guard runs before the transaction, after the read and after the write, and a refusal at
    // the last point still ends the transaction with an exception.
    const auto guard = [&] {
        if (!cleanup) {
            requireAdmission(canAdmit);
        } else if (canAdmit && !canAdmit()) {
            wendl::raise<wendl::StateError>("Recording cleanup retired");
        }
    };
    guard();
    co_return co_await transact(database_, [&](SqliteConnection &connection) {
        const std::optional<Row> row = connection.first(kSelectOne, {nameSpace_, id}, rowOf);
        const std::optional<MonitorRecording> stored = row ? readRow(*row, account_) : std::nullopt;
        if (!stored) {
            wendl::raise<wendl::StateError>("Recording intent unavailable");
        }
        guard();
        if (!stored->samePurpose(expected)) {
            wendl::raise<wendl::StateError>("Recording purpose changed");
        }
        // The change receives the freshly read record, not the caller's expected copy, so fields
        // stored since the caller last looked are carried on. If the change throws, nothing has
        // been written yet.
        MonitorRecording next = change(*stored);
        connection.run(kUpdateData, {next.encode(), nameSpace_, id});
        guard();
        return next;
    });
}

QCoro::Task<MonitorRecording> MonitorRecordingCatalog::checkpointClosedPartial(QString id, std::int64_t closedLength,
                                                                               MonitorRecording expected,
                                                                               Check canAdmit)
{
    // The first recorded length is binding. Once 4096 is stored, a repeat with 4096 returns the
    // record unchanged, while 4097 is refused.
    const Change change = [closedLength](const MonitorRecording &record) {
        if (closedLength < 0) {
            wendl::raise<wendl::StateError>("Closed recording size changed");
        }
        if (record.closedBytes() || record.bytes()) {
            if ((record.closedBytes() && *record.closedBytes() != closedLength)
                || (record.bytes() && *record.bytes() != closedLength)) {
                wendl::raise<wendl::StateError>("Closed recording size changed");
            }
            return record;
        }
        // Keeps the state and only adds the size. From then on allocate counts this length instead
        // of the reservation, which gives the unused rest back to the budget.
        return record.withState(record.state(), {.closedBytes = closedLength});
    };
    // Runs as cleanup, so a partial file can still be accounted for after admission has closed.
    co_return co_await mutate(std::move(id), change, std::move(expected), std::move(canAdmit), true);
}

QCoro::Task<MonitorRecording> MonitorRecordingCatalog::completeClosedFile(QString id, std::int64_t bytes,
                                                                          std::int64_t durationMs, QString sha256,
                                                                          MonitorRecording expected, Check canAdmit)
{
    // Capturing by reference is sound because this coroutine's parameters live in its frame, which
    // stays suspended until mutate is done.
    const Change change = [&](const MonitorRecording &record) {
        // A repeat with the same size, duration and hash succeeds without a state change, so a
        // retained record does not fall back to ready. Different values for a closed record reach
        // the pending test below and are refused.
        if (closed(record) && record.bytes() == bytes && record.durationMs() == durationMs
            && record.sha256() == sha256) {
            return record;
        }
        if (record.state() != MonitorRecordingState::pending) {
            wendl::raise<wendl::StateError>("Recording cannot complete after retirement");
        }
        return record.withState(MonitorRecordingState::ready,
                                {.bytes = bytes, .durationMs = durationMs, .sha256 = sha256});
    };
    co_return co_await mutate(std::move(id), change, std::move(expected), std::move(canAdmit), false);
}

QCoro::Task<MonitorRecording> MonitorRecordingCatalog::retain(QString id, MonitorRecording expected, Check canAdmit)
{
    // A record that is already retained passes this test as well; pending and deleting ones do
    // not.
    const Change change = [](const MonitorRecording &record) {
        if (!closed(record)) {
            wendl::raise<wendl::StateError>("Only validated closed recordings can be kept");
        }
        return record.withState(MonitorRecordingState::retained);
    };
    co_return co_await mutate(std::move(id), change, std::move(expected), std::move(canAdmit), false);
}

QCoro::Task<MonitorRecording> MonitorRecordingCatalog::beginDelete(QString id, MonitorRecording expected)
{
    // Sets no condition of its own on the earlier state, so a recording that was never completed
    // can be retired too. It runs as cleanup and without a caller check.
    const Change change = [](const MonitorRecording &record) {
        return record.withState(MonitorRecordingState::deleting);
    };
    co_return co_await mutate(std::move(id), change, std::move(expected), {}, true);
}

// Asks for no admission at all. The deleting state must already be stored by beginDelete, so the
// row, the only trace of the recording in this catalogue, cannot vanish straight from an active
// state.
QCoro::Task<> MonitorRecordingCatalog::forgetDeleted(QString id, MonitorRecording expected)
{
    co_await transact(database_, [&](SqliteConnection &connection) {
        const std::optional<Row> row = connection.first(kSelectOne, {nameSpace_, id}, rowOf);
        // Makes a retry harmless when an earlier call removed the row but its caller never learned
        // of it. The returned bool carries no meaning and is discarded by the await.
        if (!row) {
            return true;
        }
        const std::optional<MonitorRecording> stored = readRow(*row, account_);
        if (!stored) {
            wendl::raise<wendl::StateError>("Recording intent unavailable");
        }
        if (!stored->samePurpose(expected)) {
            wendl::raise<wendl::StateError>("Recording purpose changed");
        }
        if (stored->state() != MonitorRecordingState::deleting) {
            wendl::raise<wendl::StateError>("Recording bytes have not been retired");
        }
        connection.run(QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ?"), {nameSpace_, id});
        return true;
    });
}

} // namespace wendloper

/*
 * Keeps one account's Bitchat messages, peers and media in SQLite on behalf of one persona. A
 * public operation hands a body to run(), which notes the database generation and queues the work
 * on chain_; perform() later opens the transaction, reads the clock and calls the body. check() is
 * repeated along the way, so closing the store, a new generation or a lost owner or purpose ends
 * the work with BitchatHistoryRetired. Dispatch, receipt and retry share changeOutgoing(), and
 * media go in through recordMedia() and out through storedMedia(). Expiry and size bounds are
 * applied inside the operations that depend on them.
 */
#include "service/bitchat/bitchat_history_store.h"

#include "service/bitchat/bitchat_history_errors.h"
#include "service/bitchat/bitchat_history_fields.h"
#include "service/bitchat/bitchat_prepared_media.h"

#include "repository/bitchat_tables.h"
#include "repository/database.h"
#include "service/storage/database_service.h"

#include "core/errors.h"

#include <QCryptographicHash>
#include <QSet>

#include <algorithm>
#include <limits>

namespace wendloper {

namespace {

// 24 hours: a part queued at time T counts as expired from T + 86,400,000 on, that moment
// included.
constexpr std::int64_t kOutboxLifetimeMs = 86'400'000;
// 6 hours. The same span limits public messages and the marks that hide them.
constexpr std::int64_t kPublicLifetimeMs = 21'600'000;
// In UTF-8 bytes, for private message ids, private bodies and nicknames.
constexpr qsizetype kPrivateBound = 255;
// Pending outgoing rows towards one peer; requireRoom counts them over all personas of the
// account.
constexpr std::int64_t kOutboxBound = 100;
// The dispatch that raises attempts to this number stores the row as failed.
constexpr std::int64_t kLastAttempt = 8;

// The enum's number is what the state column holds. SQL in this file also spells some states as
// the literals 0, 1 and 4, so reordering the enum would change the meaning of stored rows and of
// those statements.
std::int64_t stateIndex(BitchatStoredState state)
{
    return static_cast<std::int64_t>(state);
}

// Rows by column name; the names are read once per query and shared by its rows.
class RowReader {
public:
    // Use a fresh reader for each query: the column names come from the first row it sees, so a
    // second query with other columns would get the wrong names.
    BitchatHistoryRow operator()(const SqliteStatement &statement)
    {
        const int count = statement.columnCount();
        if (!names_) {
            auto names = std::make_shared<std::vector<QString>>();
            for (int column = 0; column < count; ++column) {
                names->push_back(statement.columnName(column));
            }
            names_ = std::move(names);
        }
        std::vector<SqliteValue> values;
        values.reserve(std::size_t(count));
        for (int column = 0; column < count; ++column) {
            // The rows of a thread repeat its account, persona and peer: they share one string.
            values.push_back(last_ ? statement.value(column, last_->at(column)) : statement.value(column));
        }
        BitchatHistoryRow row(names_, std::move(values));
        // Kept as the reference for the next row; the first row of a query has none and reads its
        // values plainly.
        last_ = row;
        return row;
    }

private:
    std::shared_ptr<const std::vector<QString>> names_;
    std::optional<BitchatHistoryRow> last_;
};

// This number is stored as well. recordPublic inserts the literal 0 and later compares it with the
// index of text, so text has to stay 0.
std::int64_t kindIndex(BitchatStoredKind kind)
{
    return static_cast<std::int64_t>(kind);
}

// Rows per account. Blocked, muted and conversing peers are never removed, so the table can still
// be larger than this.
constexpr std::int64_t kPeerRowBound = 4'096;

// Strangers fill the peer table: past the bound the account's oldest rows that carry no block, mute
// or private thread go. The row just written stays.
void boundPeers(DatabaseTransaction &transaction, const QString &account, const QString &written)
{
    SqliteConnection &sql = transaction.connection();
    const std::int64_t rows =
        sql.first(QStringLiteral("SELECT COUNT(*) FROM bitchat_peers WHERE account = ?"), {account},
                  [](const SqliteStatement &row) { return row.int64(0); })
            .value_or(0);
    if (rows <= kPeerRowBound) {
        return;
    }
    // With 4,100 rows the limit is 4, so the four lowest rowids among the removable rows go. If
    // fewer rows qualify, fewer are deleted, and the next write to the table tries again.
    sql.run(QStringLiteral("DELETE FROM bitchat_peers WHERE rowid IN (SELECT p.rowid FROM bitchat_peers p "
                           "WHERE p.account = ? AND p.noise != ? AND p.muted = 0 AND p.blocked = 0 AND NOT EXISTS "
                           "(SELECT 1 FROM bitchat_private_messages m WHERE m.account = p.account AND "
                           "m.noise = p.noise) ORDER BY p.rowid LIMIT ?)"),
            {account, written, rows - kPeerRowBound});
}

} // namespace

// Binds the store to one account and one persona of 16 hex digits. The arguments have already been
// moved into the members, so the checks must read the members. owner is called twice in each full
// check() and has to stay callable for as long as operations run. The persona also serves as the
// author id of this side's own public messages, which removeUnsentPublic relies on.
BitchatHistoryStore::BitchatHistoryStore(QString account, std::function<bool()> owner, DatabaseService &database,
                                         QString persona)
    : account_(std::move(account)), owner_(std::move(owner)), database_(database), persona_(std::move(persona))
{
    if (account_.isEmpty()) {
        throw wendl::ArgumentError(QStringLiteral("Invalid argument (account): must not be empty: \"\""));
    }
    requireBitchatHex(persona_, 16);
}

// The first call marks the store closed and takes the chain's idle future; later calls return that
// same future. closed_ is set before idle() is asked, so an operation still waiting in the chain
// fails at its next check() and does not start its transaction.
wendl::Future<void> BitchatHistoryStore::close()
{
    if (!closing_) {
        closed_ = true;
        closing_ = chain_.idle();
    }
    return *closing_;
}

// Throws unless the operation may go on. owner_ and purpose are callbacks that run outside code
// and could close the store or change the generation, so live() is repeated after each of them,
// and the owner is asked once more because purpose may have changed the answer. If purpose closes
// the store during "peer", the error carries "peer.afterPurpose" and "historyRetired".
void BitchatHistoryStore::check(const QString &operation, std::int64_t generation, const Purpose &purpose) const
{
    const auto live = [&](const char *checkpoint) {
        if (closed_) {
            throw BitchatHistoryRetired(operation + QLatin1Char('.') + QLatin1String(checkpoint),
                                        QStringLiteral("historyRetired"));
        }
        if (database_.bitchatHistoryGeneration() != generation) {
            throw BitchatHistoryRetired(operation + QLatin1Char('.') + QLatin1String(checkpoint),
                                        QStringLiteral("databaseGeneration"));
        }
    };
    const auto refuse = [&](const char *checkpoint, const char *refusal) {
        throw BitchatHistoryRetired(operation + QLatin1Char('.') + QLatin1String(checkpoint), QLatin1String(refusal));
    };
    live("entry");
    if (!owner_()) {
        refuse("firstOwner", "owner");
    }
    live("afterOwner");
    // An empty purpose is a refusal, so a caller cannot skip this test by passing none.
    if (!purpose || !purpose()) {
        refuse("purpose", "purpose");
    }
    live("afterPurpose");
    if (!owner_()) {
        refuse("finalOwner", "owner");
    }
    live("exit");
}

// Queues an operation with the database generation of the moment of the call, unless the caller
// took it earlier. Work that waits in the chain while the generation changes is then refused and
// does not run against the new one. The queued lambda captures this, so the store must outlive the
// work it queues.
template<typename T>
wendl::Future<T> BitchatHistoryStore::run(const char *operation, Purpose purpose, Body<T> body,
                                          std::optional<std::int64_t> generation)
{
    const std::int64_t captured = generation.value_or(database_.bitchatHistoryGeneration());
    QString name = QLatin1String(operation);
    return chain_.run<T>([this, name, captured, purpose = std::move(purpose), body = std::move(body)]() {
        return perform<T>(name, captured, purpose, body);
    });
}

// Takes one operation from the chain to its result: check, get the database, check, run the body
// in a transaction, check again. Each co_await can let other code run, so what held before it has
// to be proved again after it.
template<typename T>
QCoro::Task<T> BitchatHistoryStore::perform(QString operation, std::int64_t generation, Purpose purpose,
                                            Body<T> body)
{
    // The call only queues the work: even the first operation of an idle chain starts later.
    co_await wendl::afterCurrentStep();
    check(operation, generation, purpose);
    std::shared_ptr<Database> database = co_await database_.database();
    check(operation, generation, purpose);
    // Bodies receive this function and call it between statements, so an operation that has been
    // retired stops there by throwing inside the transaction.
    const Check checkAgain = [this, operation, generation, purpose] { check(operation, generation, purpose); };
    // The body runs synchronously inside the transaction: nothing else interleaves with it.
    if constexpr (std::is_void_v<T>) {
        co_await database->transaction([&](DatabaseTransaction &inside) -> QCoro::Task<> {
            checkAgain();
            // Read inside the transaction, so all rows and expiry limits of one operation share
            // one clock value, and time spent waiting in the chain does not make it stale. The
            // clock comes from outside too, hence a check on either side.
            const std::int64_t now = database_.incomingFileNow().millis();
            checkAgain();
            body(inside, checkAgain, now);
            checkAgain();
            co_return;
        });
        // The transaction is over here, so a refusal at this point only keeps the caller from
        // treating the operation as completed; it no longer stops the writes.
        check(operation, generation, purpose);
    } else {
        T result = co_await database->transaction([&](DatabaseTransaction &inside) -> QCoro::Task<T> {
            checkAgain();
            const std::int64_t now = database_.incomingFileNow().millis();
            checkAgain();
            T answer = body(inside, checkAgain, now);
            checkAgain();
            co_return answer;
        });
        // As in the branch above, a refusal now withholds the answer and does not undo the body's
        // work.
        check(operation, generation, purpose);
        co_return result;
    }
}

// Moves pending outgoing rows to state 4 once their day is over, for every persona of the account.
// Rows queued later than now go as well, as after the clock was set back; they would otherwise
// stay pending longer than the lifetime allows. With now = 100,000,000 the rows with queued_at up
// to 13,600,000 or above 100,000,000 are taken.
void BitchatHistoryStore::expireOutbox(DatabaseTransaction &transaction, std::int64_t now) const
{
    // Two ranges of the partial pending index: with one OR of both, SQLite walks the account's
    // whole outbox index, every row of its history.
    transaction.connection().run(
        QStringLiteral("UPDATE bitchat_private_messages SET state = 4 WHERE sequence IN ("
                       "SELECT sequence FROM bitchat_private_messages WHERE account = ?1 AND outgoing = 1 AND "
                       "state IN (0, 1) AND queued_at <= ?2 UNION ALL "
                       "SELECT sequence FROM bitchat_private_messages WHERE account = ?1 AND outgoing = 1 AND "
                       "state IN (0, 1) AND queued_at > ?3)"),
        {account_, now - kOutboxLifetimeMs, now});
}

// Deletes the account's public rows that are six hours old or dated after now, whatever their
// persona. pruneMedia follows in the same transaction, so that media do not remain after the
// messages that owned them.
void BitchatHistoryStore::expirePublic(DatabaseTransaction &transaction, std::int64_t now) const
{
    transaction.connection().run(QStringLiteral("DELETE FROM bitchat_public_messages WHERE account = ? AND "
                                                "(recorded_at <= ? OR recorded_at > ?)"),
                                 {account_, now - kPublicLifetimeMs, now});
    BitchatTables::pruneMedia(transaction, account_);
}

// Applies both expiries for a caller that wants no rows back. expireOutbox only changes states and
// deletes nothing, so the order of the two does not matter.
wendl::Future<void> BitchatHistoryStore::maintain(Purpose purpose)
{
    return run<void>("maintain", std::move(purpose),
                     [this](DatabaseTransaction &inside, const Check &check, std::int64_t now) {
                         expirePublic(inside, now);
                         check();
                         expireOutbox(inside, now);
                         check();
                     });
}

// Looks the peer up by account and key, not by persona, so nickname, mute and block stay in force
// when the persona changes. An unknown peer gives an empty optional.
wendl::Future<std::optional<BitchatHistoryRow>> BitchatHistoryStore::peer(const QString &noise, Purpose purpose)
{
    requireBitchatHex(noise, 64);
    return run<std::optional<BitchatHistoryRow>>(
        "peer", std::move(purpose), [this, noise](DatabaseTransaction &inside, const Check &, std::int64_t) {
            return inside.connection().first(QStringLiteral("SELECT * FROM bitchat_peers WHERE account = ? AND noise = ?"),
                                             {account_, noise}, RowReader());
        });
}

// Creates or refreshes a peer row. The insert is ignored when the peer exists, which preserves its
// muted and blocked columns, and the update then sets the current persona. A missing nickname
// leaves the stored one in place, whereas an empty nickname overwrites it.
wendl::Future<void> BitchatHistoryStore::savePeer(const std::optional<QString> &nickname, const QString &noise,
                                                  Purpose purpose)
{
    requireBitchatHex(noise, 64);
    if (nickname) {
        requireBitchatText(*nickname, kPrivateBound, true);
    }
    return run<void>("savePeer", std::move(purpose),
                     [this, nickname, noise](DatabaseTransaction &inside, const Check &check, std::int64_t) {
                         SqliteConnection &sql = inside.connection();
                         sql.run(QStringLiteral("INSERT OR IGNORE INTO bitchat_peers (account, persona, noise, "
                                                "nickname) VALUES (?, ?, ?, ?)"),
                                 {account_, persona_, noise, nickname.value_or(QString())});
                         check();
                         if (nickname) {
                             sql.run(QStringLiteral("UPDATE bitchat_peers SET persona = ?, nickname = ? "
                                                    "WHERE account = ? AND noise = ?"),
                                     {persona_, *nickname, account_, noise});
                         } else {
                             sql.run(QStringLiteral("UPDATE bitchat_peers SET persona = ? WHERE account = ? AND "
                                                    "noise = ?"),
                                     {persona_, account_, noise});
                         }
                         check();
                         // Runs after the row exists and is given its key, so that a peer is not
                         // removed by the very write that added it.
                         boundPeers(inside, account_, noise);
                     });
}

// Stores an incoming private text as delivered. Answers true for a new row and false for an id
// already stored as incoming text for this persona and peer; such a repeat keeps the first body
// and time. If the id belongs to an incoming media item, BitchatHistoryConflict is thrown.
wendl::Future<bool> BitchatHistoryStore::recordPrivate(const QString &body, const QString &messageId,
                                                       const QString &noise, Purpose purpose)
{
    requireBitchatHex(noise, 64);
    requireBitchatText(messageId, kPrivateBound);
    requireBitchatText(body, kPrivateBound);
    return run<bool>(
        "recordPrivate", std::move(purpose),
        [this, body, messageId, noise](DatabaseTransaction &inside, const Check &check, std::int64_t now) {
            SqliteConnection &sql = inside.connection();
            // The direction is part of the lookup: an outgoing row with the same id does not count
            // as a repeat.
            const std::optional<std::int64_t> kind = sql.first(
                QStringLiteral("SELECT message_type FROM bitchat_private_messages WHERE account = ? AND "
                               "persona = ? AND noise = ? AND message_id = ? AND outgoing = 0"),
                {account_, persona_, noise, messageId}, [](const SqliteStatement &row) { return row.int64(0); });
            check();
            if (kind) {
                if (*kind != kindIndex(BitchatStoredKind::text)) {
                    throw BitchatHistoryConflict();
                }
                return false;
            }
            // queued_at gets a value here too, but expireOutbox looks at outgoing rows only, so an
            // incoming message never expires through it.
            sql.run(QStringLiteral("INSERT INTO bitchat_private_messages (account, persona, noise, message_id, "
                                   "outgoing, body, recorded_at, queued_at, attempts, state, message_type) "
                                   "VALUES (?, ?, ?, ?, 0, ?, ?, ?, 0, ?, ?)"),
                    {account_, persona_, noise, messageId, body, now, now,
                     static_cast<std::int64_t>(BitchatStoredState::delivered), kindIndex(BitchatStoredKind::text)});
            return true;
        });
}

// Reads one part in the given direction exactly as stored. Nothing is expired first, so an
// outgoing row past its day can still show a pending state until an operation that calls
// expireOutbox has run.
wendl::Future<std::optional<BitchatHistoryRow>> BitchatHistoryStore::privatePart(const QString &messageId,
                                                                                   const QString &noise,
                                                                                   bool outgoing, Purpose purpose)
{
    requireBitchatHex(noise, 64);
    requireBitchatText(messageId, kPrivateBound);
    return run<std::optional<BitchatHistoryRow>>(
        "privatePart", std::move(purpose),
        [this, messageId, noise, outgoing](DatabaseTransaction &inside, const Check &check, std::int64_t) {
            auto row = inside.connection().first(
                QStringLiteral("SELECT * FROM bitchat_private_messages WHERE account = ? AND persona = ? AND "
                               "noise = ? AND message_id = ? AND outgoing = ?"),
                {account_, persona_, noise, messageId, std::int64_t(outgoing ? 1 : 0)}, RowReader());
            check();
            return row;
        });
}

// Throws BitchatOutboxFull if the additional rows would take the peer's outbox past its bound. Old
// rows are expired first so that they take up no room. With 97 pending, three more make 100 and
// pass; with 98 they make 101 and are refused. Call it before inserting or requeueing, or the new
// rows would be counted twice.
void BitchatHistoryStore::requireRoom(DatabaseTransaction &transaction, const Check &check, const QString &noise,
                                      std::int64_t additional, std::int64_t now) const
{
    expireOutbox(transaction, now);
    check();
    const std::int64_t pending =
        transaction.connection()
            .first(QStringLiteral("SELECT COUNT(*) FROM bitchat_private_messages WHERE account = ? AND noise = ? "
                                  "AND outgoing = 1 AND state IN (0, 1)"),
                   {account_, noise}, [](const SqliteStatement &row) { return row.int64(0); })
            .value_or(0);
    check();
    if (pending + additional > kOutboxBound) {
        throw BitchatOutboxFull();
    }
}

// Queues the parts of one text as a unit. Answers the number of rows inserted, or 0 when every
// part is already stored as outgoing text, so repeating a call adds nothing. The ids must differ
// within the list, because each one identifies a row of its own.
wendl::Future<int> BitchatHistoryStore::enqueueParts(const QString &noise, const std::vector<BitchatStoredPart> &parts,
                                                     Purpose purpose)
{
    // Taken at the start of the call and handed to run(), so the argument checks and the queued
    // work belong to the same generation.
    const std::int64_t generation = database_.bitchatHistoryGeneration();
    requireBitchatHex(noise, 64);
    // An empty list is an argument error. More than 100 parts could never fit, so that case is
    // reported as a full outbox before any work is queued.
    if (parts.empty()) {
        throw wendl::ArgumentError(QStringLiteral("A prepared text needs a part"));
    }
    if (static_cast<std::int64_t>(parts.size()) > kOutboxBound) {
        throw BitchatOutboxFull();
    }
    QSet<QString> ids;
    for (const BitchatStoredPart &part : parts) {
        requireBitchatText(part.messageId, kPrivateBound);
        requireBitchatText(part.body, kPrivateBound);
        if (ids.contains(part.messageId)) {
            throw BitchatHistoryConflict();
        }
        ids.insert(part.messageId);
    }
    return run<int>(
        "enqueueParts", std::move(purpose),
        [this, noise, parts](DatabaseTransaction &inside, const Check &check, std::int64_t now) {
            SqliteConnection &sql = inside.connection();
            int existing = 0;
            // Counts the parts that are already stored. For a text of three parts, a count of 3
            // returns 0, a count of 0 goes on to the insert, and 1 or 2 points to a partial
            // earlier write and throws BitchatHistoryConflict.
            for (const BitchatStoredPart &part : parts) {
                const auto kind = sql.first(
                    QStringLiteral("SELECT message_type FROM bitchat_private_messages WHERE account = ? AND "
                                   "persona = ? AND noise = ? AND message_id = ? AND outgoing = 1"),
                    {account_, persona_, noise, part.messageId},
                    [](const SqliteStatement &row) { return row.int64(0); });
                check();
                if (kind) {
                    if (*kind != kindIndex(BitchatStoredKind::text)) {
                        throw BitchatHistoryConflict();
                    }
                    ++existing;
                }
            }
            // Decided before requireRoom, so a repeated call is answered even when the outbox is
            // full.
            if (existing == static_cast<int>(parts.size())) {
                return 0;
            }
            if (existing != 0) {
                throw BitchatHistoryConflict();
            }
            // Room is tested for the whole list at once, so a text is not refused halfway through
            // its parts.
            requireRoom(inside, check, noise, static_cast<std::int64_t>(parts.size()), now);
            for (const BitchatStoredPart &part : parts) {
                sql.run(QStringLiteral("INSERT INTO bitchat_private_messages (account, persona, noise, message_id, "
                                       "outgoing, body, recorded_at, queued_at, attempts, state, message_type) "
                                       "VALUES (?, ?, ?, ?, 1, ?, ?, ?, 0, ?, ?)"),
                        {account_, persona_, noise, part.messageId, part.body, now, now,
                         stateIndex(BitchatStoredState::queued), kindIndex(BitchatStoredKind::text)});
                check();
            }
            return static_cast<int>(parts.size());
        },
        generation);
}

// Withdraws text parts that were never dispatched. They move to state 4 and stay in the history,
// unlike a cancelled file, whose row is deleted. A part that is not stored is skipped. The list is
// examined inside the transaction, so a bad list fails the returned future, while a bad noise
// throws from the call itself.
wendl::Future<void> BitchatHistoryStore::cancelUnsentParts(const QString &noise,
                                                           const std::vector<BitchatStoredPart> &parts, Purpose purpose)
{
    requireBitchatHex(noise, 64);
    return run<void>(
        "cancelUnsentParts", std::move(purpose),
        [this, noise, parts](DatabaseTransaction &inside, const Check &check, std::int64_t) {
            check();
            if (parts.empty() || static_cast<std::int64_t>(parts.size()) > kOutboxBound) {
                throw BitchatOutboxFull();
            }
            check();
            // A repeated id would meet its own earlier update in the loop below, so the list is
            // refused as a conflict first.
            QSet<QString> ids;
            for (const BitchatStoredPart &part : parts) {
                requireBitchatText(part.messageId, kPrivateBound);
                requireBitchatText(part.body, kPrivateBound);
                if (ids.contains(part.messageId)) {
                    throw BitchatHistoryConflict();
                }
                ids.insert(part.messageId);
            }
            check();
            SqliteConnection &sql = inside.connection();
            for (const BitchatStoredPart &part : parts) {
                const auto row = sql.first(
                    QStringLiteral("SELECT * FROM bitchat_private_messages WHERE account = ? AND persona = ? AND "
                                   "noise = ? AND message_id = ? AND outgoing = 1"),
                    {account_, persona_, noise, part.messageId}, RowReader());
                check();
                if (!row) {
                    continue;
                }
                const std::int64_t state = std::get<std::int64_t>(row->value(QStringLiteral("state")));
                // The stored part must still be the text the caller means and must not have gone
                // out: same body, no attempts, queued or failed. failPendingParts leaves attempts
                // alone, so a part it failed before the first dispatch can still be cancelled
                // here.
                if (std::get<std::int64_t>(row->value(QStringLiteral("message_type"))) != kindIndex(BitchatStoredKind::text) ||
                    std::get<QString>(row->value(QStringLiteral("body"))) != part.body ||
                    std::get<std::int64_t>(row->value(QStringLiteral("attempts"))) != 0 ||
                    (state != stateIndex(BitchatStoredState::queued) && state != stateIndex(BitchatStoredState::failed))) {
                    throw BitchatHistoryConflict();
                }
                sql.run(QStringLiteral("UPDATE bitchat_private_messages SET state = 4 WHERE sequence = ?"),
                        {std::get<std::int64_t>(row->value(QStringLiteral("sequence")))});
                check();
            }
        });
}

// Finds the oldest incoming text of the thread; message_type = 0 leaves media out. MIN over no
// rows would still yield one row holding NULL. The HAVING clause removes that row, so a thread
// without incoming text gives an empty optional and not a number read from NULL.
wendl::Future<std::optional<std::int64_t>> BitchatHistoryStore::firstPrivateIncomingSequence(const QString &noise,
                                                                                              Purpose purpose)
{
    requireBitchatHex(noise, 64);
    return run<std::optional<std::int64_t>>(
        "firstPrivateIncomingSequence", std::move(purpose),
        [this, noise](DatabaseTransaction &inside, const Check &check, std::int64_t) {
            auto first = inside.connection().first(
                QStringLiteral("SELECT MIN(sequence) FROM bitchat_private_messages WHERE account = ? AND persona = ? "
                               "AND noise = ? AND outgoing = 0 AND message_type = 0 HAVING COUNT(*) > 0"),
                {account_, persona_, noise}, [](const SqliteStatement &row) { return row.int64(0); });
            check();
            return first;
        });
}

// Marks queued or sent rows as failed. messageIds[i] is paired with kinds[i], and the loop ends
// with the shorter list. An id that is missing, has another kind or has already reached another
// state matches no row and is passed over without an error. attempts and queued_at keep their
// values.
wendl::Future<void> BitchatHistoryStore::failPendingParts(const QString &noise, const std::vector<QString> &messageIds,
                                                          const std::vector<BitchatStoredKind> &kinds, Purpose purpose)
{
    requireBitchatHex(noise, 64);
    for (const QString &id : messageIds) {
        requireBitchatText(id, kPrivateBound);
    }
    return run<void>(
        "failPendingParts", std::move(purpose),
        [this, noise, messageIds, kinds](DatabaseTransaction &inside, const Check &check, std::int64_t) {
            for (std::size_t at = 0; at < messageIds.size() && at < kinds.size(); ++at) {
                inside.connection().run(
                    QStringLiteral("UPDATE bitchat_private_messages SET state = ? WHERE account = ? AND persona = ? "
                                   "AND noise = ? AND message_id = ? AND outgoing = 1 AND message_type = ? AND "
                                   "state IN (?, ?)"),
                    {static_cast<std::int64_t>(BitchatStoredState::failed), account_, persona_, noise,
                     messageIds[at], kindIndex(kinds[at]), static_cast<std::int64_t>(BitchatStoredState::queued),
                     static_cast<std::int64_t>(BitchatStoredState::sent)});
                check();
            }
        });
}

// Counts incoming rows of every kind, text and media alike, for this persona and peer, whereas
// firstPrivateIncomingSequence looks at text alone.
wendl::Future<std::int64_t> BitchatHistoryStore::privateIncomingCount(const QString &noise, Purpose purpose)
{
    requireBitchatHex(noise, 64);
    return run<std::int64_t>(
        "privateIncomingCount", std::move(purpose),
        [this, noise](DatabaseTransaction &inside, const Check &check, std::int64_t) {
            auto count = inside.connection().first(
                QStringLiteral("SELECT COUNT(*) FROM bitchat_private_messages WHERE account = ? AND persona = ? "
                               "AND noise = ? AND outgoing = 0"),
                {account_, persona_, noise}, [](const SqliteStatement &row) { return row.int64(0); });
            check();
            return count.value_or(0);
        });
}

// The shared path of dispatched, receipt, retry and completeFileWithoutRetry. It expires the
// outbox, reads the row by id and kind, asks change for new column values and writes them. change
// therefore sees the row after expiry, and a part whose day is over is no longer pending when the
// decision is made. A missing row, or a change that returns nothing or an empty map, gives false
// and writes nothing to the row.
wendl::Future<bool> BitchatHistoryStore::changeOutgoing(const QString &noise, const QString &messageId,
                                                        Purpose purpose, BitchatStoredKind kind, Change change)
{
    requireBitchatHex(noise, 64);
    requireBitchatText(messageId, kPrivateBound);
    // Refusals carry the name "_changeOutgoing", whichever public method was called.
    return run<bool>(
        "_changeOutgoing", std::move(purpose),
        [this, noise, messageId, kind, change](DatabaseTransaction &inside, const Check &check, std::int64_t now) {
            SqliteConnection &sql = inside.connection();
            expireOutbox(inside, now);
            check();
            const auto row = sql.first(
                QStringLiteral("SELECT * FROM bitchat_private_messages WHERE account = ? AND persona = ? AND "
                               "noise = ? AND message_id = ? AND outgoing = 1 AND message_type = ?"),
                {account_, persona_, noise, messageId, kindIndex(kind)}, RowReader());
            check();
            if (!row) {
                return false;
            }
            const auto columns = change(*row, now);
            check();
            if (!columns || columns->isEmpty()) {
                return false;
            }
            // Only a move to queued needs room. A row being retried is not pending yet and so is
            // not in the count: 99 pending rows let it through, 100 throw BitchatOutboxFull. The
            // -1 is the fallback for a change that leaves the state column out.
            if (columns->value(QStringLiteral("state"), -1) == stateIndex(BitchatStoredState::queued)) {
                requireRoom(inside, check, noise, 1, now);
            }
            QStringList assignments;
            SqliteValues values;
            // Names and values are collected in one pass, so each value lines up with its
            // placeholder. The row's sequence is bound last, after the loop, because the WHERE
            // clause comes last in the statement.
            for (auto column = columns->cbegin(); column != columns->cend(); ++column) {
                // Column names come from the change functions below, never from outside.
                assignments.append(column.key() + QStringLiteral(" = ?"));
                values.emplace_back(column.value());
            }
            values.emplace_back(std::get<std::int64_t>(row->value(QStringLiteral("sequence"))));
            const int changed = sql.run(QStringLiteral("UPDATE bitchat_private_messages SET ") +
                                            assignments.join(QStringLiteral(", ")) +
                                            QStringLiteral(" WHERE sequence = ?"),
                                        values);
            check();
            return changed == 1;
        });
}

namespace {

// Largest number of rows in one page. The result carries no flag for more, so a full page means
// that further rows may follow.
constexpr int kPageRows = 256;

// Turns an optional cursor into an exclusive upper limit for sequence. No cursor gives the largest
// 64-bit value and so the newest page. Zero or a negative cursor throws ArgumentError from the
// call itself, before anything is queued.
std::int64_t pageBound(const std::optional<std::int64_t> &before)
{
    if (before && *before <= 0) {
        throw wendl::ArgumentError(QStringLiteral("Invalid argument (beforeSequence): must be positive: ") +
                                   QString::number(*before));
    }
    return before.value_or(std::numeric_limits<std::int64_t>::max());
}

} // namespace

namespace {

// In UTF-8 bytes: the limit for a single public body and also for the sum of all parts of one
// publication.
constexpr qsizetype kPublicBound = 131'072;

// Public rows kept per account, counted over all its personas.
constexpr std::int64_t kPublicRowBound = 10'000;

// Hidden marks are ordinary feature_records rows, and the account in the namespace keeps those of
// different accounts apart. Account "a1" uses "bitchat_public_hidden:a1".
QString hiddenNamespace(const QString &account)
{
    return QStringLiteral("bitchat_public_hidden:") + account;
}

// Strangers fill the room: past the bound the account's oldest rows go, with their media.
void boundPublicRows(DatabaseTransaction &transaction, const QString &account)
{
    // LIMIT -1 means no limit in SQLite, so the subquery skips the newest 10,000 rows and returns
    // all the others. With 10,003 rows the three oldest are deleted.
    const int dropped = transaction.connection().run(
        QStringLiteral("DELETE FROM bitchat_public_messages WHERE sequence IN (SELECT sequence FROM "
                       "bitchat_public_messages WHERE account = ? ORDER BY sequence DESC LIMIT -1 OFFSET ?)"),
        {account, kPublicRowBound});
    if (dropped > 0) {
        BitchatTables::pruneMedia(transaction, account);
    }
}

} // namespace

// Writes both flags together, so a caller that changes one has to pass the current value of the
// other. The peer need not be known: the insert adds a row with an empty nickname if there is
// none. With both flags off and no private messages, the row becomes one that boundPeers may
// remove at a later write.
wendl::Future<void> BitchatHistoryStore::setModeration(bool blocked, bool muted, const QString &noise,
                                                       Purpose purpose)
{
    requireBitchatHex(noise, 64);
    return run<void>("setModeration", std::move(purpose),
                     [this, blocked, muted, noise](DatabaseTransaction &inside, const Check &check, std::int64_t) {
                         SqliteConnection &sql = inside.connection();
                         sql.run(QStringLiteral("INSERT OR IGNORE INTO bitchat_peers (account, persona, noise, "
                                                "nickname) VALUES (?, ?, ?, '')"),
                                 {account_, persona_, noise});
                         check();
                         sql.run(QStringLiteral("UPDATE bitchat_peers SET muted = ?, blocked = ? WHERE account = ? "
                                                "AND noise = ?"),
                                 {std::int64_t(muted ? 1 : 0), std::int64_t(blocked ? 1 : 0), account_, noise});
                         check();
                         boundPeers(inside, account_, noise);
                     });
}

// Lists blocked or muted peers in key order. An empty afterNoise starts at the beginning, as every
// key sorts after the empty string; for the next page, pass the last key received. Going by key
// and not by offset means that a peer removed between two pages does not make the next page skip
// one.
wendl::Future<BitchatHistoryPage> BitchatHistoryStore::moderatedPeers(const QString &afterNoise, Purpose purpose)
{
    if (!afterNoise.isEmpty()) {
        requireBitchatHex(afterNoise, 64);
    }
    return run<BitchatHistoryPage>(
        "moderatedPeers", std::move(purpose),
        [this, afterNoise](DatabaseTransaction &inside, const Check &check, std::int64_t) {
            BitchatHistoryPage page = inside.connection().all(
                QStringLiteral("SELECT * FROM bitchat_peers WHERE account = ? AND noise > ? AND "
                               "(blocked = 1 OR muted = 1) ORDER BY noise LIMIT ?"),
                {account_, afterNoise, std::int64_t(kPageRows)}, RowReader());
            check();
            return page;
        });
}

// Lists the outgoing rows of one kind that this persona still has pending, oldest first. There is
// no cursor: rows beyond the first 256 appear once earlier ones have left states 0 and 1. Expiry
// runs first, so a part older than a day is not offered again.
wendl::Future<BitchatHistoryPage> BitchatHistoryStore::pending(Purpose canRead, BitchatStoredKind kind)
{
    return run<BitchatHistoryPage>(
        "pending", std::move(canRead), [this, kind](DatabaseTransaction &inside, const Check &check, std::int64_t now) {
            expireOutbox(inside, now);
            check();
            return inside.connection().all(
                QStringLiteral("SELECT * FROM bitchat_private_messages WHERE account = ? AND persona = ? AND "
                               "outgoing = 1 AND state IN (0, 1) AND message_type = ? ORDER BY sequence LIMIT ?"),
                {account_, persona_, kindIndex(kind), std::int64_t(kPageRows)}, RowReader());
        });
}

// Moves pending rows of the account's other personas to state 4 and answers how many there were.
// pending() does not list them for this persona, yet requireRoom counts them, so they would take
// up outbox room until they expired.
wendl::Future<int> BitchatHistoryStore::failOtherPersonaOutbox(Purpose purpose)
{
    return run<int>("failOtherPersonaOutbox", std::move(purpose),
                    [this](DatabaseTransaction &inside, const Check &, std::int64_t) {
                        return inside.connection().run(
                            QStringLiteral("UPDATE bitchat_private_messages SET state = 4 WHERE account = ? AND "
                                           "outgoing = 1 AND state IN (0, 1) AND persona != ?"),
                            {account_, persona_});
                    });
}

// Stores a public text once per account. The lookup ignores the persona, so a message recorded
// under an earlier persona is a repeat and gives false. An id held by a media item throws
// BitchatHistoryConflict. The row bound is applied only after an insert, since a repeat adds
// nothing.
wendl::Future<bool> BitchatHistoryStore::recordPublic(const QString &author, const QString &body,
                                                      const QString &messageId, const QString &nickname,
                                                      Purpose purpose)
{
    requireBitchatHex(messageId, 64);
    requireBitchatHex(author, 16);
    requireBitchatText(nickname, kPrivateBound, true);
    requireBitchatText(body, kPublicBound);
    return run<bool>("recordPublic", std::move(purpose),
                     [this, author, body, messageId, nickname](DatabaseTransaction &inside, const Check &check,
                                                               std::int64_t now) {
                         SqliteConnection &sql = inside.connection();
                         const auto kind = sql.first(
                             QStringLiteral("SELECT message_type FROM bitchat_public_messages WHERE account = ? AND "
                                            "message_id = ? LIMIT 1"),
                             {account_, messageId}, [](const SqliteStatement &row) { return row.int64(0); });
                         check();
                         if (kind) {
                             if (*kind != kindIndex(BitchatStoredKind::text)) {
                                 throw BitchatHistoryConflict();
                             }
                             return false;
                         }
                         sql.run(QStringLiteral("INSERT INTO bitchat_public_messages (account, persona, message_id, "
                                                "author, nickname, body, recorded_at, message_type) "
                                                "VALUES (?, ?, ?, ?, ?, ?, ?, 0)"),
                                 {account_, persona_, messageId, author, nickname, body, now});
                         check();
                         boundPublicRows(inside, account_);
                         return true;
                     });
}

// Stores the parts of one public text in a single transaction, in list order and with the same
// time. The ids must be distinct, and the bodies are limited both one by one and in total.
wendl::Future<void> BitchatHistoryStore::recordPublicParts(const QString &author, const QString &nickname,
                                                           const std::vector<BitchatStoredPart> &parts,
                                                           Purpose purpose)
{
    const std::int64_t generation = database_.bitchatHistoryGeneration();
    requireBitchatHex(author, 16);
    requireBitchatText(nickname, kPrivateBound, true);
    // Each part needs at least one byte, so a list with more parts than the byte limit could never
    // fit and is refused before the loop.
    if (parts.empty() || static_cast<qsizetype>(parts.size()) > kPublicBound) {
        throw wendl::ArgumentError(QStringLiteral("Invalid prepared public publication"));
    }
    qsizetype total = 0;
    QSet<QString> ids;
    for (const BitchatStoredPart &part : parts) {
        requireBitchatHex(part.messageId, 64);
        // A part that is empty or breaks the bound on its own is reported with the same message as
        // a total that is too large, so callers see one error for the whole publication.
        try {
            total += requireBitchatText(part.body, kPublicBound);
        } catch (const wendl::ArgumentError &) {
            throw wendl::ArgumentError(QStringLiteral("Prepared public publication exceeds text bound"));
        }
        // Tested after each part, so the sum never grows beyond twice the limit. Bodies of 100,000
        // and 40,000 bytes make 140,000, above 131,072, and the second part ends the call.
        if (total > kPublicBound) {
            throw wendl::ArgumentError(QStringLiteral("Prepared public publication exceeds text bound"));
        }
        if (ids.contains(part.messageId)) {
            throw BitchatHistoryConflict();
        }
        ids.insert(part.messageId);
    }
    return run<void>(
        "recordPublicParts", std::move(purpose),
        [this, author, nickname, parts](DatabaseTransaction &inside, const Check &check, std::int64_t now) {
            for (const BitchatStoredPart &part : parts) {
                inside.connection().run(QStringLiteral("INSERT INTO bitchat_public_messages (account, persona, "
                                                       "message_id, author, nickname, body, recorded_at, "
                                                       "message_type) VALUES (?, ?, ?, ?, ?, ?, ?, 0)"),
                                        {account_, persona_, part.messageId, author, nickname, part.body, now});
                check();
            }
            boundPublicRows(inside, account_);
        },
        generation);
}

// Returns visible public messages below the cursor, oldest first. The query sorts in descending
// order to pick the newest rows under the limit, and the list is then reversed; sorting in
// ascending order would pick the oldest rows. Hidden ids are filtered in SQL, before the limit, so
// they do not shorten the page.
wendl::Future<BitchatHistoryPage> BitchatHistoryStore::publicPage(std::optional<std::int64_t> before, Purpose purpose)
{
    const std::int64_t bound = before.value_or(std::numeric_limits<std::int64_t>::max());
    return run<BitchatHistoryPage>(
        "publicPage", std::move(purpose),
        [this, bound](DatabaseTransaction &inside, const Check &check, std::int64_t now) {
            SqliteConnection &sql = inside.connection();
            expirePublic(inside, now);
            // Marks expire on the same span as messages, measured from when they were set. A
            // message recorded at 1,000 and hidden at 5,000 runs out 4,000 ms before its mark, so
            // it does not show up again in between.
            sql.run(QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND (updated <= ? OR updated > ?)"),
                    {hiddenNamespace(account_), now - kPublicLifetimeMs, now});
            check();
            BitchatHistoryPage page = sql.all(
                QStringLiteral("SELECT * FROM bitchat_public_messages WHERE account = ? AND sequence < ? AND "
                               "message_id NOT IN (SELECT id FROM feature_records WHERE namespace = ?) "
                               "ORDER BY sequence DESC LIMIT ?"),
                {account_, bound, hiddenNamespace(account_), std::int64_t(kPageRows)}, RowReader());
            std::reverse(page.begin(), page.end());
            return page;
        });
}

// Finds the peer behind a public author id by comparing the id with the first 16 digits of the
// 64-digit key. LIMIT 2 is enough to tell one match from several: if two peers share the prefix,
// the author is ambiguous and the result is empty.
wendl::Future<std::optional<BitchatHistoryRow>> BitchatHistoryStore::publicAuthor(const QString &author,
                                                                                   Purpose purpose)
{
    requireBitchatHex(author, 16);
    return run<std::optional<BitchatHistoryRow>>(
        "publicAuthor", std::move(purpose),
        [this, author](DatabaseTransaction &inside, const Check &check, std::int64_t) {
            // An exact prefix comparison: LIKE would ignore case and read "_" and "%" as patterns.
            BitchatHistoryPage found = inside.connection().all(
                QStringLiteral("SELECT * FROM bitchat_peers WHERE account = ? AND substr(noise, 1, 16) = ? LIMIT 2"),
                {account_, author}, RowReader());
            check();
            return found.size() == 1 ? std::optional<BitchatHistoryRow>(found.front()) : std::nullopt;
        });
}

// Hiding leaves the message row in place and sets a mark that publicPage filters by; showing the
// message again deletes the mark. The id need not belong to a stored message. Hiding a second time
// replaces the mark and renews its time.
wendl::Future<void> BitchatHistoryStore::hidePublic(const QString &messageId, bool hidden, Purpose purpose)
{
    requireBitchatHex(messageId, 64);
    return run<void>("hidePublic", std::move(purpose),
                     [this, messageId, hidden](DatabaseTransaction &inside, const Check &, std::int64_t now) {
                         if (hidden) {
                             inside.connection().run(QStringLiteral("INSERT OR REPLACE INTO feature_records "
                                                                    "(namespace, id, data, updated) VALUES (?, ?, '1', ?)"),
                                                     {hiddenNamespace(account_), messageId, now});
                         } else {
                             inside.connection().run(
                                 QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ?"),
                                 {hiddenNamespace(account_), messageId});
                         }
                     });
}

// Deletes public messages that this persona wrote. persona_ is bound twice, as the row's persona
// and as its author, so a message by someone else under the same id stays. Ids without a row are
// passed over, and media are pruned once at the end, only if a row was deleted.
wendl::Future<void> BitchatHistoryStore::removeUnsentPublic(const std::vector<QString> &messageIds, Purpose purpose)
{
    for (const QString &messageId : messageIds) {
        requireBitchatHex(messageId, 64);
    }
    return run<void>("removeUnsentPublic", std::move(purpose),
                     [this, messageIds](DatabaseTransaction &inside, const Check &check, std::int64_t) {
                         int removed = 0;
                         for (const QString &messageId : messageIds) {
                             removed += inside.connection().run(
                                 QStringLiteral("DELETE FROM bitchat_public_messages WHERE account = ? AND "
                                                "persona = ? AND author = ? AND message_id = ?"),
                                 {account_, persona_, persona_, messageId});
                             check();
                         }
                         if (removed > 0) {
                             BitchatTables::pruneMedia(inside, account_);
                         }
                     });
}

// Lists the newest row of each thread across all personas of the account, newest thread first,
// with the peer's nickname or an empty one if the peer has no row. A thread with rows 5 and 90 is
// left out for cursor 50, because its newest row is 90. To go on, pass the sequence of the last
// row received.
wendl::Future<BitchatHistoryPage> BitchatHistoryStore::privateThreads(std::optional<std::int64_t> before,
                                                                      Purpose purpose)
{
    const std::int64_t bound = pageBound(before);
    return run<BitchatHistoryPage>(
        "privateThreads", std::move(purpose),
        [this, bound](DatabaseTransaction &inside, const Check &check, std::int64_t now) {
            expireOutbox(inside, now);
            check();
            // The cursor applies to each thread's newest row, after grouping: a thread listed on an
            // earlier page never comes back with one of its older rows.
            BitchatHistoryPage page = inside.connection().all(
                QStringLiteral("SELECT m.*, COALESCE((SELECT p.nickname FROM bitchat_peers p WHERE "
                               "p.account = m.account AND p.noise = m.noise), '') AS nickname "
                               "FROM bitchat_private_messages m WHERE m.sequence IN ("
                               "SELECT MAX(sequence) FROM bitchat_private_messages WHERE account = ? "
                               "GROUP BY persona, noise HAVING MAX(sequence) < ?) "
                               "ORDER BY m.sequence DESC LIMIT ?"),
                {account_, bound, std::int64_t(kPageRows)}, RowReader());
            check();
            return page;
        });
}

// Reads one thread. The persona is an argument because privateThreads also lists threads of the
// account's other personas. Rows are returned oldest first, so the cursor for the next older page
// is the sequence of the first row, not of the last.
wendl::Future<BitchatHistoryPage> BitchatHistoryStore::privateThreadPage(std::optional<std::int64_t> before,
                                                                         const QString &persona, const QString &noise,
                                                                         Purpose purpose)
{
    requireBitchatHex(persona, 16);
    requireBitchatHex(noise, 64);
    const std::int64_t bound = pageBound(before);
    return run<BitchatHistoryPage>(
        "privateThreadPage", std::move(purpose),
        [this, bound, persona, noise](DatabaseTransaction &inside, const Check &check, std::int64_t now) {
            expireOutbox(inside, now);
            check();
            BitchatHistoryPage page = inside.connection().all(
                QStringLiteral("SELECT * FROM bitchat_private_messages WHERE account = ? AND persona = ? AND "
                               "noise = ? AND sequence < ? ORDER BY sequence DESC LIMIT ?"),
                {account_, persona, noise, bound, std::int64_t(kPageRows)}, RowReader());
            check();
            std::reverse(page.begin(), page.end());
            return page;
        });
}

namespace {

// For integer columns only: std::get throws when the value holds another type.
std::int64_t column(const BitchatHistoryRow &row, const char *name)
{
    return std::get<std::int64_t>(row.value(QLatin1String(name)));
}

} // namespace

// Counts one more send. A queued row becomes sent, a sent row may be sent again, and any other
// state gives false. An attempt count of 6 becomes 7 and the row is sent; 7 becomes 8 and the row
// is stored as failed. The eighth send is thus still counted, but a ninth needs retry() first.
wendl::Future<bool> BitchatHistoryStore::dispatched(const QString &messageId, BitchatStoredKind kind,
                                                    const QString &noise, Purpose purpose)
{
    return changeOutgoing(noise, messageId, std::move(purpose), kind,
                          [](const BitchatHistoryRow &row, std::int64_t) -> std::optional<QMap<QString, std::int64_t>> {
                              const std::int64_t state = column(row, "state");
                              if (state != stateIndex(BitchatStoredState::queued) &&
                                  state != stateIndex(BitchatStoredState::sent)) {
                                  return std::nullopt;
                              }
                              const std::int64_t attempts = column(row, "attempts") + 1;
                              if (attempts > kLastAttempt) {
                                  return std::nullopt;
                              }
                              return QMap<QString, std::int64_t>{
                                  {QStringLiteral("attempts"), attempts},
                                  {QStringLiteral("state"), stateIndex(attempts == kLastAttempt
                                                                           ? BitchatStoredState::failed
                                                                           : BitchatStoredState::sent)}};
                          });
}

// Moves a part to delivered or read. With attempts at 0 nothing has gone out since the part was
// queued, so the receipt is ignored. read is final, and a late delivery receipt cannot turn it
// back into delivered. A failed row is accepted, because the eighth dispatch stores that state
// while its receipt may still arrive.
wendl::Future<bool> BitchatHistoryStore::receipt(const QString &messageId, BitchatStoredKind kind,
                                                 const QString &noise, bool read, Purpose purpose)
{
    return changeOutgoing(
        noise, messageId, std::move(purpose), kind,
        [read](const BitchatHistoryRow &row, std::int64_t) -> std::optional<QMap<QString, std::int64_t>> {
            const std::int64_t state = column(row, "state");
            if (column(row, "attempts") == 0 || state == stateIndex(BitchatStoredState::read) ||
                (state == stateIndex(BitchatStoredState::delivered) && !read)) {
                return std::nullopt;
            }
            return QMap<QString, std::int64_t>{
                {QStringLiteral("state"),
                 stateIndex(read ? BitchatStoredState::read : BitchatStoredState::delivered)}};
        });
}

// Puts a failed part back in the queue; a voice clip or image may also come from sentWithoutRetry.
// attempts restarts at 0, which allows eight more sends. queued_at has to be renewed, or the next
// expireOutbox would at once end a part that is older than a day. Since the new state is queued,
// changeOutgoing tests for room, and the call can fail with BitchatOutboxFull.
wendl::Future<bool> BitchatHistoryStore::retry(const QString &messageId, const QString &noise, Purpose purpose,
                                               BitchatStoredKind kind)
{
    const bool media = kind == BitchatStoredKind::voice || kind == BitchatStoredKind::image;
    return changeOutgoing(
        noise, messageId, std::move(purpose), kind,
        [media](const BitchatHistoryRow &row, std::int64_t now) -> std::optional<QMap<QString, std::int64_t>> {
            const std::int64_t state = column(row, "state");
            if (state != stateIndex(BitchatStoredState::failed) &&
                !(media && state == stateIndex(BitchatStoredState::sentWithoutRetry))) {
                return std::nullopt;
            }
            return QMap<QString, std::int64_t>{{QStringLiteral("state"), stateIndex(BitchatStoredState::queued)},
                                               {QStringLiteral("queued_at"), now},
                                               {QStringLiteral("attempts"), 0}};
        });
}


namespace {

// Largest file in bytes that this side may send, to a peer or to the room; recordMedia answers a
// longer one with BitchatHistoryConflict.
constexpr qsizetype kOutgoingMediaBound = 524'288;
// Largest item in bytes that can be read back; storedMedia finds nothing for a row whose stored
// length is above it.
constexpr qsizetype kStoredMediaBound = 1'048'576;
// 64 MiB per account. Past it, boundPublicMedia removes old public messages to make room.
constexpr std::int64_t kPublicMediaBytes = 64 * 1024 * 1024;
// 256 MiB per account. Private media are not evicted for a new item; recordMedia refuses that item
// with BitchatHistoryFull.
constexpr std::int64_t kPrivateMediaBytes = 256 * 1024 * 1024;

// One media item on its way into or out of bitchat_media. sampleRate, samples and durationUs stay
// 0 for an image, and readImage insists on that.
struct MediaRow {
    std::int64_t kind = 0;
    std::int64_t sampleRate = 0;
    std::int64_t samples = 0;
    std::int64_t durationUs = 0;
    QString fileName;
    QString digest;
    QByteArray bytes;
};

// Adds up the byte_length column over all personas, without loading any content. SUM over no rows
// is NULL, which COALESCE turns into 0. The scope's number is the stored value, and other
// statements here spell it as 0 for the public room and 1 for private threads.
std::int64_t mediaBytes(SqliteConnection &sql, const QString &account, BitchatMediaScope scope)
{
    return sql.first(QStringLiteral("SELECT COALESCE(SUM(byte_length), 0) FROM bitchat_media WHERE account = ? AND "
                                    "scope = ?"),
                     {account, std::int64_t(scope)}, [](const SqliteStatement &row) { return row.int64(0); })
        .value_or(0);
}

// Past the public media bound the oldest public rows that own media go with it, never `kept`.
void boundPublicMedia(DatabaseTransaction &transaction, const BitchatHistoryStore::Check &check, const QString &account,
                      std::int64_t kept)
{
    SqliteConnection &sql = transaction.connection();
    // One message goes per pass and the sum is taken again, so no more are deleted than needed.
    // The inner join picks only messages that own media, since deleting a text would free nothing
    // here.
    while (mediaBytes(sql, account, BitchatMediaScope::publicRoom) > kPublicMediaBytes) {
        check();
        const int dropped = sql.run(
            QStringLiteral("DELETE FROM bitchat_public_messages WHERE sequence = (SELECT p.sequence FROM "
                           "bitchat_public_messages p JOIN bitchat_media m ON m.account = p.account AND "
                           "m.persona = p.persona AND m.scope = 0 AND m.peer = p.author AND "
                           "m.message_id = p.message_id AND m.kind = p.message_type WHERE p.account = ? AND "
                           "p.sequence != ? ORDER BY p.sequence LIMIT 1)"),
            {account, kept});
        // The sum falls only when the media of the deleted message are gone. Without this step the
        // loop would go on deleting messages while the total stayed the same.
        BitchatTables::pruneMedia(transaction, account);
        check();
        // No message but the kept one is left to remove, so the total may stay above the bound;
        // without this exit the loop would not end.
        if (dropped == 0) {
            return;
        }
    }
}

// toHex writes 64 lowercase digits, the form that cancelUnsentFile demands of a digest through
// requireBitchatHex.
QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

// accountPresentation makes recordMedia accept an earlier copy under any persona of the account as
// the same item. outgoing only brings in the size limit for sent files; it is not stored with the
// row.
wendl::Future<bool> BitchatHistoryStore::recordPublicImage(const QString &author, const QString &messageId,
                                                           std::shared_ptr<PreparedBitchatImage> image,
                                                           const QString &nickname, Purpose purpose,
                                                           bool accountPresentation, bool outgoing)
{
    const BitchatMediaKey key = BitchatMediaKey::publicItem(author, messageId, persona_);
    requireBitchatText(nickname, kPrivateBound, true);
    return recordMedia(key, std::move(image), nickname, accountPresentation, outgoing, std::move(purpose));
}

// Differs from recordPublicImage only in the type of the file, from which recordMedia derives the
// stored kind.
wendl::Future<bool> BitchatHistoryStore::recordPublicVoice(const QString &author, const QString &messageId,
                                                           std::shared_ptr<PreparedBitchatVoice> voice,
                                                           const QString &nickname, Purpose purpose,
                                                           bool accountPresentation, bool outgoing)
{
    const BitchatMediaKey key = BitchatMediaKey::publicItem(author, messageId, persona_);
    requireBitchatText(nickname, kPrivateBound, true);
    return recordMedia(key, std::move(voice), nickname, accountPresentation, outgoing, std::move(purpose));
}

// The direction is part of the key here, so the two flags for public items are passed as false.
// The empty nickname goes unused, as a private message row does not store one.
wendl::Future<bool> BitchatHistoryStore::recordPrivateImage(const QString &messageId,
                                                            std::shared_ptr<PreparedBitchatImage> image,
                                                            const QString &noise, bool outgoing, Purpose purpose)
{
    const BitchatMediaKey key = BitchatMediaKey::privateItem(messageId, noise, outgoing, persona_);
    return recordMedia(key, std::move(image), QString(), false, false, std::move(purpose));
}

// Takes the same path as recordPrivateImage; the clip's sample rate, sample count and duration are
// stored beside the bytes so that readVoice can compare them later.
wendl::Future<bool> BitchatHistoryStore::recordPrivateVoice(const QString &messageId, const QString &noise,
                                                            bool outgoing, std::shared_ptr<PreparedBitchatVoice> voice,
                                                            Purpose purpose)
{
    const BitchatMediaKey key = BitchatMediaKey::privateItem(messageId, noise, outgoing, persona_);
    return recordMedia(key, std::move(voice), QString(), false, false, std::move(purpose));
}

// Stores a prepared file and its message row in one transaction. Type, limits and digest are
// settled before run(), so hashing does not lengthen the transaction. Answers true for a new item
// and false when the identical item is already stored; a different item under the same id throws
// BitchatHistoryConflict.
wendl::Future<bool> BitchatHistoryStore::recordMedia(const BitchatMediaKey &key,
                                                     std::shared_ptr<PreparedBitchatFile> file,
                                                     const QString &nickname, bool accountPresentation,
                                                     bool outgoingPublic, Purpose purpose)
{
    const std::int64_t generation = database_.bitchatHistoryGeneration();
    MediaRow media;
    qsizetype length = 0;
    // The dynamic type decides the kind. A null file matches neither cast and ends in the conflict
    // below, before file->current() is ever called.
    if (auto *voice = dynamic_cast<PreparedBitchatVoice *>(file.get())) {
        media.kind = kindIndex(BitchatStoredKind::voice);
        media.sampleRate = voice->clip().sampleRate();
        media.samples = voice->clip().sampleCount();
        media.durationUs = voice->clip().duration().count();
        length = voice->clip().content().size();
    } else if (auto *image = dynamic_cast<PreparedBitchatImage *>(file.get())) {
        media.kind = kindIndex(BitchatStoredKind::image);
        length = image->clip().content().size();
    } else {
        throw BitchatHistoryConflict();
    }
    // Ties the operation to the file as well as to the caller's purpose, so it is retired once the
    // file is no longer current. current() is asked again after purpose(), which may itself have
    // retired the file. The captured pointer keeps the file alive while the work waits in the
    // chain.
    Purpose held = [file, purpose = std::move(purpose)] { return file->current() && purpose && purpose() && file->current(); };
    // Checked here directly as well, so that content is not copied and hashed for an operation
    // that is already refused. This refusal is thrown from the call itself, not through the
    // future.
    check(QStringLiteral("_recordMedia"), generation, held);
    const bool isPublic = key.scope() == BitchatMediaScope::publicRoom;
    // Rows are written under persona_, so a key made for another persona cannot be stored here.
    // The size limit concerns files sent from this side: 524,288 bytes pass and 524,289 do not.
    if (key.persona() != persona_ || (length > kOutgoingMediaBound && (key.outgoing() || outgoingPublic))) {
        throw BitchatHistoryConflict();
    }
    const wendl::BitchatFilePacket packet = file->packet();
    media.bytes = packet.content().toByteArray();
    media.digest = sha256Hex(media.bytes);
    media.fileName = packet.fileName().value_or(QString());
    return run<bool>(
        "_recordMedia", std::move(held),
        [this, key, media, nickname, accountPresentation, isPublic](DatabaseTransaction &inside, const Check &check,
                                                                    std::int64_t now) {
            SqliteConnection &sql = inside.connection();
            const std::int64_t outgoing = key.outgoing() ? 1 : 0;
            std::optional<BitchatHistoryRow> row;
            if (isPublic) {
                // Expiry comes before the lookup, so a copy that is six hours old counts as absent
                // and the item is stored anew.
                expirePublic(inside, now);
                check();
                // With accountPresentation the oldest copy under any persona is taken as the item;
                // otherwise only a copy under this persona counts.
                row = accountPresentation
                          ? sql.first(QStringLiteral("SELECT * FROM bitchat_public_messages WHERE account = ? AND "
                                                     "message_id = ? ORDER BY sequence LIMIT 1"),
                                      {account_, key.messageId()}, RowReader())
                          : sql.first(QStringLiteral("SELECT * FROM bitchat_public_messages WHERE account = ? AND "
                                                     "persona = ? AND message_id = ?"),
                                      {account_, persona_, key.messageId()}, RowReader());
            } else {
                row = sql.first(QStringLiteral("SELECT * FROM bitchat_private_messages WHERE account = ? AND "
                                               "persona = ? AND noise = ? AND message_id = ? AND outgoing = ?"),
                                {account_, persona_, key.peer(), key.messageId(), outgoing}, RowReader());
            }
            check();
            const std::int64_t scope = static_cast<std::int64_t>(key.scope());
            if (row) {
                // An id stands for one kind and, in the room, for one author; a mismatch means
                // that two different messages claim it.
                if (std::get<std::int64_t>(row->value(QStringLiteral("message_type"))) != media.kind ||
                    (isPublic && std::get<QString>(row->value(QStringLiteral("author"))) != key.peer())) {
                    throw BitchatHistoryConflict();
                }
                // A repeat must match in every media column, bytes included. The persona is taken
                // from the row that was found, since with accountPresentation it can differ from
                // persona_ and the media are stored under it.
                const bool same =
                    sql.first(QStringLiteral("SELECT 1 FROM bitchat_media WHERE account = ? AND persona = ? AND "
                                             "scope = ? AND peer = ? AND message_id = ? AND outgoing = ? AND kind = ? "
                                             "AND file_name = ? AND byte_length = ? AND digest = ? AND "
                                             "sample_rate = ? AND samples = ? AND duration_us = ? AND bytes = ?"),
                              {account_, std::get<QString>(row->value(QStringLiteral("persona"))), scope, key.peer(),
                               key.messageId(), outgoing, media.kind, media.fileName,
                               std::int64_t(media.bytes.size()), media.digest, media.sampleRate, media.samples,
                               media.durationUs, media.bytes},
                              [](const SqliteStatement &) { return true; })
                        .has_value();
                check();
                if (!same) {
                    throw BitchatHistoryConflict();
                }
                return false;
            }
            if (!isPublic) {
                // Only an outgoing file takes a place in the outbox, where it counts the same as
                // one text part. An incoming file has to pass the byte bound alone.
                if (key.outgoing()) {
                    requireRoom(inside, check, key.peer(), 1, now);
                }
                // The new file is added before the comparison: 268,000,000 bytes stored and
                // 500,000 new ones make 268,500,000, above 268,435,456, and the item is refused.
                if (mediaBytes(sql, account_, BitchatMediaScope::privateThread) + media.bytes.size() >
                    kPrivateMediaBytes) {
                    throw BitchatHistoryFull();
                }
                check();
                // A file message has an empty body, as its content lives in bitchat_media. An
                // outgoing file starts as queued with 0 attempts, which is what the cancel and
                // dispatch methods expect; an incoming one is delivered at once.
                sql.run(QStringLiteral("INSERT INTO bitchat_private_messages (account, persona, noise, message_id, "
                                       "outgoing, body, recorded_at, queued_at, attempts, state, message_type) "
                                       "VALUES (?, ?, ?, ?, ?, '', ?, ?, 0, ?, ?)"),
                        {account_, persona_, key.peer(), key.messageId(), outgoing, now, now,
                         stateIndex(key.outgoing() ? BitchatStoredState::queued : BitchatStoredState::delivered),
                         media.kind});
            } else {
                sql.run(QStringLiteral("INSERT INTO bitchat_public_messages (account, persona, message_id, author, "
                                       "nickname, body, recorded_at, message_type) VALUES (?, ?, ?, ?, ?, '', ?, ?)"),
                        {account_, persona_, key.messageId(), key.peer(), nickname, now, media.kind});
            }
            check();
            // Has to be read before the media insert, which sets a new last row id. It names the
            // message that boundPublicMedia must keep.
            const std::int64_t sequence = sql.lastInsertRowId();
            sql.run(QStringLiteral("INSERT INTO bitchat_media (account, persona, scope, peer, message_id, outgoing, "
                                   "kind, file_name, byte_length, digest, sample_rate, samples, duration_us, bytes) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                    {account_, persona_, scope, key.peer(), key.messageId(), outgoing, media.kind, media.fileName,
                     std::int64_t(media.bytes.size()), media.digest, media.sampleRate, media.samples,
                     media.durationUs, media.bytes});
            check();
            if (isPublic) {
                // Both bounds follow the media insert, so the new item is part of the totals. Its
                // own message is spared by the sequence passed here and, being the newest, is also
                // among the rows that boundPublicRows keeps.
                boundPublicMedia(inside, check, account_, sequence);
                boundPublicRows(inside, account_);
                check();
            }
            return true;
        },
        generation);
}

namespace {

// The stored item of `key` and `kind` with its message row, its bytes cut at the read bound.
std::optional<MediaRow> storedMedia(SqliteConnection &sql, const QString &account, const BitchatMediaKey &key,
                                    BitchatStoredKind kind)
{
    const bool isPublic = key.scope() == BitchatMediaScope::publicRoom;
    // The join requires the message row with the same peer, id and kind, so media whose message is
    // gone are not found even if they are still in the table.
    const QString owner =
        isPublic ? QStringLiteral("JOIN bitchat_public_messages r ON r.account = m.account AND r.persona = m.persona "
                                  "AND r.author = m.peer AND r.message_id = m.message_id AND r.message_type = m.kind ")
                 : QStringLiteral("JOIN bitchat_private_messages r ON r.account = m.account AND r.persona = m.persona "
                                  "AND r.noise = m.peer AND r.message_id = m.message_id AND r.outgoing = m.outgoing "
                                  "AND r.message_type = m.kind ");
    // The lengths are compared in SQL and substr caps what is read, so an item that is empty,
    // longer than 1,048,576 bytes or at odds with its byte_length gives no result. The persona
    // comes from the key and not from the store, so media of the account's other personas can be
    // read too.
    return sql.first(
        QStringLiteral("SELECT m.file_name, m.digest, m.byte_length, m.sample_rate, m.samples, m.duration_us, "
                       "substr(m.bytes, 1, %1) FROM bitchat_media m ")
                .arg(kStoredMediaBound) +
            owner +
            QStringLiteral("WHERE m.account = ? AND m.persona = ? AND m.scope = ? AND m.peer = ? AND m.message_id = ? "
                           "AND m.outgoing = ? AND m.kind = ? AND m.byte_length BETWEEN 1 AND %1 AND "
                           "m.byte_length = length(m.bytes) LIMIT 1")
                .arg(kStoredMediaBound),
        {account, key.persona(), std::int64_t(key.scope()), key.peer(), key.messageId(),
         std::int64_t(!isPublic && key.outgoing() ? 1 : 0), kindIndex(kind)},
        [](const SqliteStatement &row) {
            // A NULL name or digest is a broken row and is told apart from an empty name, which is
            // allowed.
            if (row.isNull(0) || row.isNull(1)) {
                throw BitchatHistoryConflict();
            }
            MediaRow media;
            media.fileName = row.text(0);
            media.digest = row.text(1);
            const std::int64_t length = row.int64(2);
            media.sampleRate = row.int64(3);
            media.samples = row.int64(4);
            media.durationUs = row.int64(5);
            media.bytes = row.blob(6);
            // The digest is computed again from the bytes just read, so content that no longer
            // matches what recordMedia stored ends as a conflict and is not handed out.
            if (media.bytes.size() != length || length > kStoredMediaBound || sha256Hex(media.bytes) != media.digest) {
                throw BitchatHistoryConflict();
            }
            return media;
        });
}

} // namespace

// Reads an image back with its file name and digest, or gives an empty optional when there is
// none. For the room, expiry runs first, so a message past its six hours no longer yields its
// image.
wendl::Future<std::optional<BitchatStoredImage>> BitchatHistoryStore::readImage(const BitchatMediaKey &key,
                                                                                Purpose purpose)
{
    return run<std::optional<BitchatStoredImage>>(
        "readImage", std::move(purpose),
        [this, key](DatabaseTransaction &inside, const Check &check, std::int64_t now)
            -> std::optional<BitchatStoredImage> {
            if (key.scope() == BitchatMediaScope::publicRoom) {
                expirePublic(inside, now);
                check();
            }
            std::optional<MediaRow> media = storedMedia(inside.connection(), account_, key, BitchatStoredKind::image);
            check();
            if (!media) {
                return std::nullopt;
            }
            wendl::BitchatImageClip clip = wendl::BitchatImageClip::inspect(media->bytes);
            // Being intact is not enough: the stored bytes must also be a JPEG within maxSide in
            // both directions. Sound columns other than 0 would belong to a voice clip, so they
            // make the row a conflict.
            if (clip.mimeType() != QLatin1String("image/jpeg") || clip.width() > PreparedBitchatImage::maxSide ||
                clip.height() > PreparedBitchatImage::maxSide || media->sampleRate != 0 || media->samples != 0 ||
                media->durationUs != 0) {
                throw BitchatHistoryConflict();
            }
            check();
            return BitchatStoredImage{media->fileName, media->digest, std::move(clip)};
        });
}

// Follows the same steps as readImage: expiry for the room, the lookup by key and kind, then a
// check of the content against its row.
wendl::Future<std::optional<BitchatStoredVoice>> BitchatHistoryStore::readVoice(const BitchatMediaKey &key,
                                                                                Purpose purpose)
{
    return run<std::optional<BitchatStoredVoice>>(
        "readVoice", std::move(purpose),
        [this, key](DatabaseTransaction &inside, const Check &check, std::int64_t now)
            -> std::optional<BitchatStoredVoice> {
            if (key.scope() == BitchatMediaScope::publicRoom) {
                expirePublic(inside, now);
                check();
            }
            std::optional<MediaRow> media = storedMedia(inside.connection(), account_, key, BitchatStoredKind::voice);
            check();
            if (!media) {
                return std::nullopt;
            }
            wendl::BitchatVoiceClip clip = wendl::BitchatVoiceClip::inspect(media->bytes);
            // The clip is parsed anew from the bytes, and its rate, sample count and duration must
            // equal the columns that recordMedia filled from the prepared clip. A difference means
            // that row and content do not belong together.
            if (clip.sampleRate() != media->sampleRate || clip.sampleCount() != media->samples ||
                clip.duration().count() != media->durationUs) {
                throw BitchatHistoryConflict();
            }
            check();
            return BitchatStoredVoice{media->fileName, media->digest, std::move(clip)};
        });
}

// The digest and file name let cancelUnsentFile verify that the stored item is the file the caller
// means and not another one under the same id.
wendl::Future<void> BitchatHistoryStore::cancelUnsentImage(const QString &digest, const QString &fileName,
                                                           const QString &messageId, const QString &noise,
                                                           Purpose purpose)
{
    return cancelUnsentFile(BitchatStoredKind::image, digest, fileName, messageId, noise, std::move(purpose));
}

wendl::Future<void> BitchatHistoryStore::cancelUnsentVoice(const QString &digest, const QString &fileName,
                                                           const QString &messageId, const QString &noise,
                                                           Purpose purpose)
{
    return cancelUnsentFile(BitchatStoredKind::voice, digest, fileName, messageId, noise, std::move(purpose));
}

// Removes a private file that was never dispatched, message row and media both. If neither is
// stored the call ends quietly, so cancelling twice, or cancelling a file that was never recorded,
// succeeds. Text has no media row to verify and is refused as a conflict; cancelUnsentParts
// handles it.
wendl::Future<void> BitchatHistoryStore::cancelUnsentFile(BitchatStoredKind kind, const QString &digest,
                                                          const QString &fileName, const QString &messageId,
                                                          const QString &noise, Purpose purpose)
{
    if (kind == BitchatStoredKind::text) {
        throw BitchatHistoryConflict();
    }
    requireBitchatHex(noise, 64);
    requireBitchatHex(digest, 64);
    requireBitchatText(messageId, kPrivateBound);
    return run<void>(
        "cancelUnsentFile", std::move(purpose),
        [this, kind, digest, fileName, messageId, noise](DatabaseTransaction &inside, const Check &check,
                                                         std::int64_t) {
            SqliteConnection &sql = inside.connection();
            const auto row = sql.first(
                QStringLiteral("SELECT * FROM bitchat_private_messages WHERE account = ? AND persona = ? AND "
                               "noise = ? AND message_id = ? AND outgoing = 1"),
                {account_, persona_, noise, messageId}, RowReader());
            check();
            const auto media = sql.first(
                QStringLiteral("SELECT file_name, digest, kind FROM bitchat_media WHERE account = ? AND persona = ? "
                               "AND scope = 1 AND peer = ? AND message_id = ? AND outgoing = 1"),
                {account_, persona_, noise, messageId}, RowReader());
            check();
            if (!row && !media) {
                return;
            }
            const auto value = [](const BitchatHistoryRow &r, const char *name) { return r.value(QLatin1String(name)); };
            // row and media are tested first, since the later terms dereference both; one without
            // the other is a conflict. A file with attempts above 0 may have reached the peer, so
            // it can no longer be cancelled even if its state is failed.
            const bool cancellable =
                row && media && value(*row, "message_type") == SqliteValue(kindIndex(kind)) &&
                value(*row, "attempts") == SqliteValue(std::int64_t(0)) &&
                (value(*row, "state") == SqliteValue(stateIndex(BitchatStoredState::queued)) ||
                 value(*row, "state") == SqliteValue(stateIndex(BitchatStoredState::failed))) &&
                value(*media, "kind") == SqliteValue(kindIndex(kind)) &&
                value(*media, "file_name") == SqliteValue(fileName) && value(*media, "digest") == SqliteValue(digest);
            if (!cancellable) {
                throw BitchatHistoryConflict();
            }
            sql.run(QStringLiteral("DELETE FROM bitchat_private_messages WHERE sequence = ?"),
                    {value(*row, "sequence")});
            check();
            // The media are removed here, as a consequence of their message being gone, so this
            // has to follow the delete.
            BitchatTables::pruneMedia(inside, account_);
            check();
        });
}

// Moves a file that was dispatched at least once to sentWithoutRetry, after which dispatched()
// answers false for it. failed is accepted because the eighth dispatch stores that state. The step
// is not final: receipt() can still raise the file to delivered or read, and retry() can queue it
// again. Text is refused with BitchatHistoryConflict before anything is queued.
wendl::Future<bool> BitchatHistoryStore::completeFileWithoutRetry(const QString &messageId, const QString &noise,
                                                                  BitchatStoredKind kind, Purpose purpose)
{
    if (kind == BitchatStoredKind::text) {
        throw BitchatHistoryConflict();
    }
    return changeOutgoing(noise, messageId, std::move(purpose), kind,
                          [](const BitchatHistoryRow &row, std::int64_t) -> std::optional<QMap<QString, std::int64_t>> {
                              const std::int64_t state = column(row, "state");
                              if ((state != stateIndex(BitchatStoredState::sent) &&
                                   state != stateIndex(BitchatStoredState::failed)) ||
                                  column(row, "attempts") == 0) {
                                  return std::nullopt;
                              }
                              return QMap<QString, std::int64_t>{
                                  {QStringLiteral("state"), stateIndex(BitchatStoredState::sentWithoutRetry)}};
                          });
}

} // namespace wendloper

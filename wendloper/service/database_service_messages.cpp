// Message rows: mapping, the insertion path, status changes, queries and retention.

#include "service/database_service.h"

#include "core/json.h"

#include <QSet>

namespace wendloper {

namespace {

// Maps message rows to Message values and back, and holds the queries and status changes on them.
// Reads mostly go through selectMessages, which fetches whole rows and maps them by column name.
// Writes run inside withMessageMutation, as a single statement or as a transaction where several
// steps belong together. insertMessage is the one path here that adds rows; later changes mostly
// find their row by uniqueId and use the WHERE clause to decide whether the change still applies.
// A NULL conversationId marks a private message, and many queries depend on that.
const QString kChatPair = QStringLiteral(
    "((toDeviceId = ? AND fromDeviceId = ?) OR (toDeviceId = ? AND fromDeviceId = ?))");

// A column of -1 means that the row has no such column. It is treated like NULL, so older layouts
// map without special cases.
std::optional<QString> optionalText(const SqliteStatement &row, int column)
{
    if (column < 0 || row.isNull(column)) {
        return std::nullopt;
    }
    return row.text(column);
}

std::optional<std::int64_t> optionalInt(const SqliteStatement &row, int column)
{
    if (column < 0 || row.isNull(column)) {
        return std::nullopt;
    }
    return row.int64(column);
}

// An unset value is bound as NULL, not as an empty string. Queries here test columns such as
// filePath with IS NULL or IS NOT NULL, so the two must not be mixed.
SqliteValue valueOf(const std::optional<QString> &text)
{
    return text ? SqliteValue(*text) : SqliteValue(nullptr);
}

SqliteValue valueOf(const std::optional<std::int64_t> &number)
{
    return number ? SqliteValue(*number) : SqliteValue(nullptr);
}

// Text that does not parse, or that parses to something other than an object, gives nothing. A
// damaged location or arrival therefore costs only that field, not the whole message.
std::optional<wendl::Json> jsonObject(const std::optional<QString> &text)
{
    if (!text) {
        return std::nullopt;
    }
    try {
        wendl::Json value = wendl::json::parse(*text);
        if (value.is_object()) {
            return value;
        }
    } catch (...) {
    }
    return std::nullopt;
}

// Column positions by name, so rows of older layouts (toId, fromUsername, ...) map too.
struct Columns {
    // Built anew for each mapped row. If two columns share a name, the later position replaces the
    // earlier one.
    explicit Columns(const SqliteStatement &row)
    {
        for (int column = 0; column < row.columnCount(); ++column) {
            names.insert(row.columnName(column), column);
        }
    }
    // Gives -1 for an unknown name, which the optional readers and firstText test for before they
    // touch the row.
    int operator[](const char *name) const { return names.value(QLatin1String(name), -1); }
    QHash<QString, int> names;
};

// Takes the first listed column that exists and is not NULL, so the newer name goes first. An
// empty string counts as found and stops the search.
QString firstText(const SqliteStatement &row, const Columns &columns,
                  std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        int column = columns[name];
        if (column >= 0 && !row.isNull(column)) {
            return row.text(column);
        }
    }
    return QString();
}

// Turns the current row of a statement into a Message. The dateTime column is read without a check
// for its absence, and so is sent when no user id is given, so the query must supply them.
Message mapToMessage(const SqliteStatement &row, const std::optional<QString> &currentUserId = {})
{
    Columns c(row);
    QString from = firstText(row, c, {"fromDeviceId", "fromId"});
    // With a user id, the direction is worked out from the sender and the stored flag is ignored;
    // without one, the stored flag decides.
    bool sent = currentUserId ? from == *currentUserId : row.int64(c["sent"]) == 1;
    Message message(decodeMessageTimestamp(row.text(c["dateTime"])), from,
                    firstText(row, c, {"fromDisplayName", "fromUsername"}), sent,
                    firstText(row, c, {"toDeviceId", "toId"}),
                    firstText(row, c, {"toDisplayName", "toUsername"}));
    message.id = optionalInt(row, c["id"]);
    message.message = optionalText(row, c["message"]).value_or(QString());
    if (std::optional<QString> created = optionalText(row, c["createdAt"])) {
        message.storedAt = wendl::Timestamp::parseIso(*created);
    }
    // A missing or unknown status name becomes pending, and an unknown type below becomes text, so
    // such a row still loads.
    message.status = messageStatusFromName(optionalText(row, c["status"]).value_or(QString()))
                         .value_or(MessageStatus::pending);
    message.messageType = messageTypeFromName(optionalText(row, c["messageType"]).value_or(QString()))
                              .value_or(MessageType::text);
    // The optional is compared with 1, so NULL and an absent column both read as false.
    message.isDelivered = optionalInt(row, c["isDelivered"]) == 1;
    message.isRead = optionalInt(row, c["isRead"]) == 1;
    message.retryCount = int(optionalInt(row, c["retryCount"]).value_or(0));
    message.messageHash = optionalText(row, c["messageHash"]);
    message.uniqueId = optionalText(row, c["uniqueId"]).value_or(QString());
    if (std::optional<QString> at = optionalText(row, c["deliveredAt"])) {
        // An unreadable time here throws and so fails the whole query that is mapping rows; a NULL
        // just leaves the field unset. The readAt column follows the same rule.
        message.deliveredAt = wendl::Timestamp::parseIsoOrThrow(*at, QStringLiteral("Invalid deliveredAt"));
    }
    if (std::optional<QString> at = optionalText(row, c["readAt"])) {
        message.readAt = wendl::Timestamp::parseIsoOrThrow(*at, QStringLiteral("Invalid readAt"));
    }
    message.location = jsonObject(optionalText(row, c["location"]));
    message.arrival = jsonObject(optionalText(row, c["arrival"]));
    message.sos = optionalInt(row, c["sos"]) == 1;
    std::optional<QString> ref = optionalText(row, c["sosUpdateRef"]);
    std::optional<QString> updateStatus = optionalText(row, c["sosUpdateStatus"]);
    // An update needs both the reference and the status. If either is missing or empty, the
    // message carries no update at all.
    if (ref && updateStatus && !ref->isEmpty() && !updateStatus->isEmpty()) {
        message.sosUpdate = SosUpdate{*ref, *updateStatus};
    }
    message.sosFinalStatus = optionalText(row, c["sosFinalStatus"]);
    if (std::optional<QString> at = optionalText(row, c["sosFinalAt"])) {
        message.sosFinalAt = wendl::Timestamp::parseIso(*at);
    }
    int express = c["express"];
    // SQLite can hold text or a real number in a column of any ordinary type, so the stored type
    // is tested. A value that is not an integer leaves the field unset.
    if (express >= 0 && std::holds_alternative<std::int64_t>(row.value(express))) {
        message.express = row.int64(express);
    }
    message.fileName = optionalText(row, c["fileName"]);
    message.filePath = optionalText(row, c["filePath"]);
    message.fileSize = optionalInt(row, c["fileSize"]);
    message.fileHash = optionalText(row, c["fileHash"]);
    message.filePayloadId = optionalInt(row, c["filePayloadId"]);
    message.ptt = optionalInt(row, c["ptt"]) == 1;
    return message;
}

// SQLite numbers parameters from 1, so values[0] goes to parameter 1. The list must follow the
// order of the question marks in the SQL.
void bindAll(SqliteStatement &statement, const std::vector<SqliteValue> &values)
{
    for (std::size_t index = 0; index < values.size(); ++index) {
        statement.bind(int(index) + 1, values[index]);
    }
}

// The condition and the tail become part of the SQL text, so variable data belongs in the values.
// Those come in text order, condition first and tail after it: a chat page binds four ids, then
// the limit, then the offset.
std::vector<Message> selectMessages(SqliteConnection &connection, const QString &where,
                                    const std::vector<SqliteValue> &values, const QString &tail,
                                    const std::optional<QString> &currentUserId = {})
{
    SqliteStatement statement =
        connection.prepare(QStringLiteral("SELECT * FROM messages WHERE ") + where + QLatin1Char(' ') + tail);
    bindAll(statement, values);
    std::vector<Message> out;
    while (statement.step()) {
        out.push_back(mapToMessage(statement, currentUserId));
    }
    return out;
}

// Returns the number of rows changed. The count is read straight after the run, because the next
// write on the connection replaces it.
int execute(SqliteConnection &connection, const QString &sql, const std::vector<SqliteValue> &values)
{
    SqliteStatement statement = connection.prepare(sql);
    bindAll(statement, values);
    statement.run();
    return connection.changes();
}

// Must be called from inside a catch block, since a bare throw with no active exception ends the
// program. MessageAdmissionCancelled passes through unchanged, so callers can tell a refusal from
// a database failure; everything else becomes a DatabaseException with the prefix.
[[noreturn]] void rethrowAs(const QString &prefix)
{
    try {
        throw;
    } catch (const MessageAdmissionCancelled &) {
        throw;
    } catch (...) {
        throw DatabaseException(prefix + wendl::describeException(std::current_exception()));
    }
}

// An unset status counts as not ended, so an SOS without a final status is still open.
bool isEnding(const std::optional<QString> &status)
{
    return status && (*status == QLatin1String("resolved") || *status == QLatin1String("falseAlarm"));
}

// Keeps the first of each value in its original place: b, a, b becomes b, a.
std::vector<QString> distinct(const std::vector<QString> &values)
{
    std::vector<QString> out;
    QSet<QString> seen;
    for (const QString &value : values) {
        if (!seen.contains(value)) {
            seen.insert(value);
            out.push_back(value);
        }
    }
    return out;
}

} // namespace

// Uses the encoder that also writes the dateTime column, so both columns of a new row have the
// same text form.
QString DatabaseService::messageCreationTimestamp() const
{
    return encodeMessageTimestamp(time_.now());
}

// A failing wake-up is swallowed because the message is already stored by then; letting it out
// would make a finished insert look failed.
void DatabaseService::signalArrivalIngress()
{
    if (arrivalIngressWake_) {
        try {
            arrivalIngressWake_();
        } catch (...) {
        }
    }
}

// Adds a message once and returns its row id. One transaction covers the duplicate check, the
// insert, the SOS ending and the check-in record. The admission callback is asked before the first
// write and again after the last.
QCoro::Task<std::int64_t> DatabaseService::insertMessage(Message message, std::function<bool()> canAdmit,
                                                         std::optional<QString> messageHash)
{
    bool receivedCheckIn = !message.sent && message.arrival.has_value();
    std::int64_t id = 0;
    try {
        id = co_await withMessageMutation([&]() -> QCoro::Task<std::int64_t> {
            std::shared_ptr<Database> db = co_await database();
            // Taken once and bound to both createdAt and updatedAt, so the two are equal on a new
            // row.
            QString created = messageCreationTimestamp();
            auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<std::int64_t> {
                SqliteConnection &c = tx.connection();
                // Makes repeated delivery harmless: the same id between the same two devices
                // returns the existing row id and writes nothing. This comes before the admission
                // check, so a repeat succeeds even if new messages are being refused. The text and
                // other fields are not compared.
                SqliteStatement existing = c.prepare(QStringLiteral(
                    "SELECT id, fromDeviceId, toDeviceId FROM messages WHERE uniqueId = ? LIMIT 1"));
                existing.bind(1, message.uniqueId);
                if (existing.step()) {
                    if (existing.text(1) == message.fromDeviceId && existing.text(2) == message.toDeviceId) {
                        co_return existing.int64(0);
                    }
                    throw DatabaseException(QStringLiteral("Message identifier collision"));
                }
                if (canAdmit && !canAdmit()) {
                    throw MessageAdmissionCancelled();
                }
                // Applies only to location updates sent from here with the status info. They need
                // the SOS they refer to: sent by this device, private, between the same two
                // devices and not yet ended.
                if (message.sent && message.location && message.sosUpdate &&
                    message.sosUpdate->status == QLatin1String("info")) {
                    SqliteStatement original = c.prepare(QStringLiteral(
                        "SELECT sosFinalStatus FROM messages WHERE uniqueId = ? AND sent = 1 AND sos = 1 "
                        "AND fromDeviceId = ? AND toDeviceId = ? AND conversationId IS NULL "
                        "AND messageType = ? LIMIT 1"));
                    original.bind(1, message.sosUpdate->ref)
                        .bind(2, message.fromDeviceId)
                        .bind(3, message.toDeviceId)
                        .bind(4, QStringLiteral("text"));
                    // A missing original and an ended one give the same error. A NULL final status
                    // passes, because isEnding treats it as still open.
                    if (!original.step() || isEnding(optionalText(original, 0))) {
                        throw wendl::StateError(QStringLiteral("Original private SOS unavailable"));
                    }
                }
                auto isoOrNull = [](const std::optional<wendl::Timestamp> &t) {
                    return t ? SqliteValue(t->toIsoUtc()) : SqliteValue(nullptr);
                };
                // The 31 columns take 30 bound values, because encryptedMessage is a literal NULL.
                // The values follow the column order, so a new column needs a name, a mark and a
                // value at the same position. conversationId is not among the columns written.
                execute(c, QStringLiteral(
                    "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, "
                    "message, sos, sosUpdateRef, sosUpdateStatus, express, location, arrival, "
                    "encryptedMessage, messageHash, dateTime, isDelivered, isRead, retryCount, status, "
                    "uniqueId, deliveredAt, readAt, createdAt, updatedAt, messageType, fileName, "
                    "filePath, fileSize, fileHash, filePayloadId, ptt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                    "?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                        {
                            std::int64_t(message.sent ? 1 : 0),
                            message.toDeviceId,
                            message.toDisplayName,
                            message.fromDeviceId,
                            message.fromDisplayName,
                            message.message,
                            std::int64_t(message.sos ? 1 : 0),
                            message.sosUpdate ? SqliteValue(message.sosUpdate->ref) : SqliteValue(nullptr),
                            message.sosUpdate ? SqliteValue(message.sosUpdate->status) : SqliteValue(nullptr),
                            valueOf(message.express),
                            message.location ? SqliteValue(wendl::json::writeString(*message.location))
                                             : SqliteValue(nullptr),
                            message.arrival ? SqliteValue(wendl::json::writeString(*message.arrival))
                                            : SqliteValue(nullptr),
                            valueOf(messageHash),
                            encodeMessageTimestamp(message.dateTime),
                            std::int64_t(message.isDelivered ? 1 : 0),
                            std::int64_t(message.isRead ? 1 : 0),
                            std::int64_t(message.retryCount),
                            messageStatusName(message.status),
                            message.uniqueId,
                            isoOrNull(message.deliveredAt),
                            isoOrNull(message.readAt),
                            created,
                            created,
                            messageTypeName(message.messageType),
                            valueOf(message.fileName),
                            valueOf(message.filePath),
                            valueOf(message.fileSize),
                            valueOf(message.fileHash),
                            valueOf(message.filePayloadId),
                            std::int64_t(message.ptt ? 1 : 0),
                        });
                // Saved at once, because a later insert on this connection, such as one made while
                // recording the check-in, would change the value.
                std::int64_t inserted = c.lastInsertRowId();

                // An SOS and its ending can arrive in either order. A new SOS looks for an ending
                // stored earlier under its own id, an update looks under the id it refers to, and
                // any other message skips this step.
                std::optional<QString> ref;
                if (message.sos) {
                    ref = message.uniqueId;
                } else if (message.sosUpdate) {
                    ref = message.sosUpdate->ref;
                }
                if (ref) {
                    // The ending must come from the same sender to the same recipient as this
                    // message, so another device cannot end the SOS. The lowest row id wins: with
                    // resolved in row 7 and falseAlarm in row 9, the result is resolved.
                    SqliteStatement ending = c.prepare(QStringLiteral(
                        "SELECT sosUpdateStatus, createdAt FROM messages WHERE sosUpdateRef = ? "
                        "AND fromDeviceId = ? AND toDeviceId = ? AND conversationId IS NULL AND sos = 0 "
                        "AND messageType = ? AND sosUpdateStatus IN (?, ?) ORDER BY id ASC LIMIT 1"));
                    ending.bind(1, *ref)
                        .bind(2, message.fromDeviceId)
                        .bind(3, message.toDeviceId)
                        .bind(4, QStringLiteral("text"))
                        .bind(5, QStringLiteral("resolved"))
                        .bind(6, QStringLiteral("falseAlarm"));
                    if (ending.step()) {
                        // Writes the ending only while none is set, so the first one stays. If the
                        // SOS itself has not arrived, no row matches; its own insert runs this
                        // step later and finds the ending then.
                        execute(c, QStringLiteral(
                            "UPDATE messages SET sosFinalStatus = ?, sosFinalAt = ? WHERE uniqueId = ? "
                            "AND sos = 1 AND conversationId IS NULL AND fromDeviceId = ? AND toDeviceId = ? "
                            "AND sosFinalStatus IS NULL"),
                                {ending.value(0), ending.value(1), *ref, message.fromDeviceId,
                                 message.toDeviceId});
                    }
                }
                // Recorded in the same transaction as the message, so the two belong to one
                // commit. A duplicate returned earlier and is not recorded twice.
                if (receivedCheckIn && arrivalIngress_) {
                    arrivalIngress_->record(tx, message.fromDeviceId, message.fromDisplayName,
                                            message.uniqueId, *message.arrival);
                }
                // Admission may have been withdrawn while the statements ran. Throwing here,
                // before the body returns, keeps the transaction from reaching its commit.
                if (canAdmit && !canAdmit()) {
                    throw MessageAdmissionCancelled();
                }
                co_return inserted;
            };
            co_return co_await db->transaction(body);
        });
    } catch (...) {
        try {
            throw;
        } catch (const MessageAdmissionCancelled &) {
            throw;
        } catch (const wendl::WendlError &error) {
            // Only the type name of the error is carried over. Details from inside, such as the
            // text about an identifier collision, do not reach the caller.
            throw DatabaseException(QStringLiteral("Failed to insert message (") +
                                    QString::fromLatin1(error.typeName()) + QLatin1Char(')'));
        } catch (...) {
            throw DatabaseException(QStringLiteral("Failed to insert message (Exception)"));
        }
    }
    // The wake-up waits until the transaction has finished, so whoever it wakes can find the new
    // record. It also fires for a duplicate check-in, which depends only on the message passed in.
    if (receivedCheckIn) {
        signalArrivalIngress();
    }
    co_return id;
}

// Builds one UPDATE whose SET list and WHERE clause depend on the new status. If the guard does
// not match, or the id is unknown, no row changes and the call still returns normally.
QCoro::Task<> DatabaseService::updateMessageByUniqueId(QString uniqueId, MessageStatus status,
                                                       StatusUpdate options)
{
    try {
        co_await withMessageMutation([&]() -> QCoro::Task<> {
            std::shared_ptr<Database> db = co_await database();
            QString now = nowLocal();
            // Each question mark added to the list needs its value pushed in the same order. For
            // read, the values end up as status, updatedAt, deliveredAt, readAt and last the
            // uniqueId.
            QStringList sets = {QStringLiteral("status = ?"), QStringLiteral("updatedAt = ?")};
            std::vector<SqliteValue> values = {messageStatusName(status), now};
            // A message that was read must also have been delivered, so read sets both flags and
            // both times. The caller's time is used when given, otherwise the current one.
            if (status == MessageStatus::delivered || status == MessageStatus::read) {
                sets << QStringLiteral("isDelivered = 1") << QStringLiteral("deliveredAt = ?");
                values.push_back(options.deliveredAt ? options.deliveredAt->toIsoLocal() : now);
            }
            if (status == MessageStatus::read) {
                sets << QStringLiteral("isRead = 1") << QStringLiteral("readAt = ?");
                values.push_back(options.readAt ? options.readAt->toIsoLocal() : now);
            }
            QString where;
            switch (status) {
            // Read is the final state, so it has no further condition.
            case MessageStatus::read:
                where = QStringLiteral("uniqueId = ?");
                break;
            // A delivery notice that arrives after the read notice must not turn the message back
            // to delivered.
            case MessageStatus::delivered:
                where = QStringLiteral("uniqueId = ? AND isRead = 0");
                break;
            // Only a private message sent from this device can become relayed, and never a file.
            // It must also be undelivered and neither failed nor cancelled.
            case MessageStatus::relayed:
                where = QStringLiteral(
                    "uniqueId = ? AND sent = 1 AND conversationId IS NULL AND messageType != 'file' "
                    "AND isRead = 0 AND isDelivered = 0 AND status != 'failed' AND status != 'cancelled'");
                break;
            // These early states must not replace relayed, which is further along; a failed
            // message can still return to them for another try.
            case MessageStatus::pending:
            case MessageStatus::sent:
                where = QStringLiteral("uniqueId = ? AND isRead = 0 AND isDelivered = 0 "
                                       "AND status != 'relayed' AND status != 'cancelled'");
                break;
            // The remaining statuses may replace relayed, but they still cannot undo a delivery, a
            // read or a cancellation.
            default:
                where = QStringLiteral("uniqueId = ? AND isRead = 0 AND isDelivered = 0 "
                                       "AND status != 'cancelled'");
                break;
            }
            // Pushed after the SET values, because the WHERE clause comes last in the text.
            values.push_back(uniqueId);
            QString sql = QStringLiteral("UPDATE messages SET ") + sets.join(QStringLiteral(", ")) +
                          QStringLiteral(" WHERE ") + where;
            // Without an admission callback one statement is enough, so no explicit transaction is
            // opened.
            if (!options.canAdmit) {
                co_await db->run([&](SqliteConnection &c) { execute(c, sql, values); });
                co_return;
            }
            auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<> {
                if (!options.canAdmit()) {
                    throw MessageAdmissionCancelled();
                }
                execute(tx.connection(), sql, values);
                // Asked again after the write, so a refusal that came in meanwhile still throws
                // before the body ends.
                if (!options.canAdmit()) {
                    throw MessageAdmissionCancelled();
                }
                co_return;
            };
            co_await db->transaction(body);
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to update message by unique ID: "));
    }
}

// Sets the path and the status whatever the status was before, and leaves isDelivered unchanged.
// completeIncomingFile differs: it sets that flag too and refuses a cancelled message.
QCoro::Task<> DatabaseService::updateMessageWithFile(QString uniqueId, QString filePath)
{
    try {
        co_await withMessageMutation([&]() -> QCoro::Task<> {
            std::shared_ptr<Database> db = co_await database();
            QString now = nowLocal();
            co_await db->run([&](SqliteConnection &c) {
                execute(c, QStringLiteral("UPDATE messages SET filePath = ?, status = 'delivered', "
                                          "updatedAt = ? WHERE uniqueId = ?"),
                        {filePath, now, uniqueId});
            });
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to update message with file: "));
    }
}

// An unknown id changes nothing and raises no error.
QCoro::Task<> DatabaseService::updateMessageFilePayloadId(QString uniqueId, std::int64_t payloadId)
{
    try {
        co_await withMessageMutation([&]() -> QCoro::Task<> {
            std::shared_ptr<Database> db = co_await database();
            co_await db->run([&](SqliteConnection &c) {
                execute(c, QStringLiteral("UPDATE messages SET filePayloadId = ? WHERE uniqueId = ?"),
                        {payloadId, uniqueId});
            });
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to update message file payload ID: "));
    }
}

// Stores the count it is given rather than adding to the old one. Failures reach the caller
// without the wrapping used by the status updates.
QCoro::Task<> DatabaseService::updateRetryCount(QString uniqueId, int count)
{
    co_await withMessageMutation([&]() -> QCoro::Task<> {
        std::shared_ptr<Database> db = co_await database();
        co_await db->run([&](SqliteConnection &c) {
            execute(c, QStringLiteral("UPDATE messages SET retryCount = ? WHERE uniqueId = ?"),
                    {std::int64_t(count), uniqueId});
        });
    });
}

// Marks a list of private messages as read with one shared time. Rows already read are skipped, so
// the first readAt stays and a repeated id does no harm. Group messages and unknown ids are passed
// over.
QCoro::Task<> DatabaseService::markPrivateMessagesRead(std::vector<QString> uniqueIds)
{
    co_await withMessageMutation([&]() -> QCoro::Task<> {
        std::shared_ptr<Database> db = co_await database();
        QString now = nowLocal();
        auto body = [&](DatabaseTransaction &tx) -> QCoro::Task<> {
            SqliteStatement statement = tx.connection().prepare(QStringLiteral(
                "UPDATE messages SET isRead = 1, status = 'read', readAt = ?, updatedAt = ? "
                "WHERE uniqueId = ? AND conversationId IS NULL AND isRead = 0"));
            for (const QString &id : uniqueIds) {
                // A statement that has run must be reset before SQLite accepts new bindings. On
                // the first pass this has no effect.
                statement.reset();
                statement.bind(1, now).bind(2, now).bind(3, id);
                statement.run();
            }
            co_return;
        };
        co_await db->transaction(body);
    });
}

// Lets one caller play a received voice file once. Test and change are one UPDATE, so of two
// callers only the first finds pttPlayed at 0; the other changes no row and gets false.
QCoro::Task<bool> DatabaseService::claimTalkiePlayback(QString uniqueId, QString senderId,
                                                       QString recipientId, std::optional<QString> groupId)
{
    co_return co_await withMessageMutation([&]() -> QCoro::Task<bool> {
        std::shared_ptr<Database> db = co_await database();
        std::vector<SqliteValue> values = {uniqueId, senderId};
        QString scope;
        // A group message has the group key both as its recipient and as its conversation, so it
        // is bound twice: group id g1 gives group:g1 for toDeviceId and again for conversationId.
        // recipientId is not used in that case.
        if (groupId) {
            QString group = QStringLiteral("group:") + *groupId;
            values.push_back(group);
            values.push_back(group);
            scope = QStringLiteral("conversationId = ?");
        } else {
            values.push_back(recipientId);
            scope = QStringLiteral("conversationId IS NULL");
        }
        // The file must also be there: a path is set, isDelivered is 1 and the status is delivered
        // or read. A claim made too early returns false and leaves the message open for a later
        // one.
        QString sql = QStringLiteral("UPDATE messages SET pttPlayed = 1 WHERE uniqueId = ? AND sent = 0 "
                                     "AND fromDeviceId = ? AND toDeviceId = ? AND ") +
                      scope +
                      QStringLiteral(" AND messageType = 'file' AND ptt = 1 AND pttPlayed = 0 "
                                     "AND filePath IS NOT NULL AND isDelivered = 1 "
                                     "AND status IN ('delivered', 'read')");
        int changed = co_await db->run([&](SqliteConnection &c) { return execute(c, sql, values); });
        co_return changed == 1;
    });
}

// Deletes all but the newest messages between two devices, in both directions. With 250 rows and
// keep at 200, the 50 oldest go. A negative keep is treated as 0 and deletes them all.
QCoro::Task<> DatabaseService::enforceMessageRetentionPolicy(QString firstId, QString secondId, int keep)
{
    try {
        co_await withMessageMutation([&]() -> QCoro::Task<> {
            std::shared_ptr<Database> db = co_await database();
            // One statement selects and deletes, so any number of rows binds five values.
            co_await db->run([&](SqliteConnection &c) {
                // SQLite accepts OFFSET only after a LIMIT, and -1 means no limit, so everything
                // past the first rows is selected. The ids are bound as first, second, second,
                // first to cover both directions.
                execute(c, QStringLiteral("DELETE FROM messages WHERE id IN (SELECT id FROM messages "
                                          "WHERE ") + kChatPair +
                               QStringLiteral(" ORDER BY dateTime DESC LIMIT -1 OFFSET ?)"),
                        {firstId, secondId, secondId, firstId, std::int64_t(std::max(keep, 0))});
            });
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to enforce message retention policy: "));
    }
}

// ---- reads ---------------------------------------------------------------------------------

QCoro::Task<std::optional<Message>> DatabaseService::getMessageByUniqueId(QString uniqueId)
{
    // Finds private and group messages alike. No user id is passed on, so the direction comes from
    // the stored sent flag.
    try {
        std::shared_ptr<Database> db = co_await database();
        std::vector<Message> found = co_await db->run([&](SqliteConnection &c) {
            return selectMessages(c, QStringLiteral("uniqueId = ?"), {uniqueId}, QStringLiteral("LIMIT 1"));
        });
        co_return found.empty() ? std::nullopt : std::optional<Message>(found.front());
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to get message by unique ID: "));
    }
}

// A group message with this id gives nothing, just as an unknown id does.
QCoro::Task<std::optional<Message>> DatabaseService::getPrivateMessageByUniqueId(QString uniqueId)
{
    try {
        std::shared_ptr<Database> db = co_await database();
        std::vector<Message> found = co_await db->run([&](SqliteConnection &c) {
            return selectMessages(c, QStringLiteral("uniqueId = ? AND conversationId IS NULL"), {uniqueId},
                                  QStringLiteral("LIMIT 1"));
        });
        co_return found.empty() ? std::nullopt : std::optional<Message>(found.front());
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to get message by unique ID: "));
    }
}

// Results come newest first, not in the order of the ids, and ids that are unknown or belong to a
// group are simply absent. Callers must match them by uniqueId.
QCoro::Task<std::vector<Message>> DatabaseService::getPrivateMessagesByIds(std::vector<QString> uniqueIds)
{
    if (uniqueIds.empty()) {
        co_return {};
    }
    // Ids beyond the limit are dropped without an error, so a caller with more must split the
    // list. The limit also bounds the number of bound parameters.
    if (uniqueIds.size() > std::size_t(kMaxIdsPerLookup)) {
        uniqueIds.resize(kMaxIdsPerLookup);
    }
    std::vector<SqliteValue> values(uniqueIds.begin(), uniqueIds.end());
    QStringList marks;
    // Three ids give ?,?,? inside the brackets, one mark for each value.
    for (std::size_t i = 0; i < uniqueIds.size(); ++i) {
        marks.append(QStringLiteral("?"));
    }
    QString where = QStringLiteral("conversationId IS NULL AND uniqueId IN (") + marks.join(QLatin1Char(',')) +
                    QLatin1Char(')');
    std::shared_ptr<Database> db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) {
        return selectMessages(c, where, values, QStringLiteral("ORDER BY dateTime DESC"));
    });
}

// Returns one page of a private chat, newest first. firstId also serves as the reader's own id:
// messages from it are mapped as sent, so swapping the two ids returns the same rows with the
// direction reversed.
QCoro::Task<std::vector<Message>> DatabaseService::getMessagesForChat(QString firstId, QString secondId,
                                                                      int limit, int offset)
{
    try {
        std::shared_ptr<Database> db = co_await database();
        co_return co_await db->run([&](SqliteConnection &c) {
            return selectMessages(c, QStringLiteral("conversationId IS NULL AND ") + kChatPair,
                                  {firstId, secondId, secondId, firstId, std::int64_t(limit),
                                   std::int64_t(offset)},
                                  QStringLiteral("ORDER BY dateTime DESC LIMIT ? OFFSET ?"), firstId);
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to get messages for chat: "));
    }
}

// Lists undelivered private messages for one recipient, oldest first, so they can be sent in the
// order they were written. Files are left out; pendingPrivateFiles covers them.
QCoro::Task<std::vector<Message>> DatabaseService::getPendingMessages(QString senderId, QString recipientId)
{
    std::shared_ptr<Database> db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) {
        return selectMessages(
            c, QStringLiteral("conversationId IS NULL AND fromDeviceId = ? AND toDeviceId = ? AND "
                              "isDelivered = 0 AND messageType != ? AND status IN (?, ?, ?)"),
            {senderId, recipientId, QStringLiteral("file"), QStringLiteral("pending"), QStringLiteral("sent"),
             QStringLiteral("relayed")},
            QStringLiteral("ORDER BY dateTime ASC"));
    });
}

// Works like getPendingMessages but for all recipients together, and sorted by the time of
// storing. At most the 256 oldest are returned; later ones show up once earlier ones leave the
// pending states.
QCoro::Task<std::vector<Message>> DatabaseService::pendingPrivateMessages(QString senderId)
{
    std::shared_ptr<Database> db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) {
        return selectMessages(
            c, QStringLiteral("conversationId IS NULL AND fromDeviceId = ? AND isDelivered = 0 AND "
                              "messageType != ? AND status IN (?, ?, ?)"),
            {senderId, QStringLiteral("file"), QStringLiteral("pending"), QStringLiteral("sent"),
             QStringLiteral("relayed")},
            QStringLiteral("ORDER BY createdAt ASC, id ASC LIMIT 256"));
    });
}

// The states differ from those for text: sending is included and relayed is not, in line with
// updateMessageByUniqueId, which never marks a file as relayed. Rows without a path are skipped,
// as there is no file to send.
QCoro::Task<std::vector<Message>> DatabaseService::pendingPrivateFiles(QString senderId,
                                                                       std::optional<QString> recipientId)
{
    QString where = QStringLiteral(
        "conversationId IS NULL AND fromDeviceId = ? AND isDelivered = 0 AND messageType = ? AND "
        "filePath IS NOT NULL AND status IN (?, ?, ?)");
    std::vector<SqliteValue> values = {senderId, QStringLiteral("file"), QStringLiteral("pending"),
                                       QStringLiteral("sending"), QStringLiteral("sent")};
    if (recipientId) {
        where += QStringLiteral(" AND toDeviceId = ?");
        // The recipient condition was added at the end of the text, so its value goes last as
        // well.
        values.push_back(*recipientId);
    }
    std::shared_ptr<Database> db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) {
        return selectMessages(c, where, values, QStringLiteral("ORDER BY createdAt ASC, id ASC LIMIT 256"));
    });
}

// Files are not excluded, so the number can be higher than the length of the list from
// getPendingMessages.
QCoro::Task<std::int64_t> DatabaseService::queuedMessageCount(QString senderId, QString recipientId)
{
    std::shared_ptr<Database> db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) {
        SqliteStatement s = c.prepare(QStringLiteral(
            "SELECT COUNT(*) AS total FROM messages WHERE conversationId IS NULL AND fromDeviceId = ? AND "
            "toDeviceId = ? AND isDelivered = 0 AND status IN (?, ?, ?)"));
        bindAll(s, {senderId, recipientId, QStringLiteral("pending"), QStringLiteral("sent"),
                    QStringLiteral("relayed")});
        return s.step() ? s.int64(0) : std::int64_t(0);
    });
}

// Lists calls for help that are unread and still open, newest first and at most 128. COALESCE is
// needed because NULL NOT IN (...) is not true in SQL, so an open SOS with a NULL final status
// would otherwise be left out.
QCoro::Task<std::vector<Message>> DatabaseService::incomingSos(QString ownId)
{
    std::shared_ptr<Database> db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) {
        return selectMessages(c,
                              QStringLiteral("sos = 1 AND sent = 0 AND isRead = 0 AND toDeviceId = ? AND "
                                             "conversationId IS NULL AND COALESCE(sosFinalStatus, '') "
                                             "NOT IN ('resolved', 'falseAlarm')"),
                              {ownId}, QStringLiteral("ORDER BY id DESC LIMIT 128"));
    });
}

// Unlike incomingSos, this ignores whether the message was read, so ended calls stay listed after
// they have been opened.
QCoro::Task<std::vector<Message>> DatabaseService::endedIncomingSos(QString ownId)
{
    std::shared_ptr<Database> db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) {
        return selectMessages(c,
                              QStringLiteral("sos = 1 AND sent = 0 AND toDeviceId = ? AND conversationId IS "
                                             "NULL AND sosFinalStatus IN ('resolved', 'falseAlarm')"),
                              {ownId}, QStringLiteral("ORDER BY id DESC LIMIT 128"));
    });
}

// Returns one summary for each private chat partner, with the latest message and the unread count.
// Sent messages always count as visible; received ones are left out when their id is hidden or
// their sender is muted. A partner with no visible message does not appear.
QCoro::Task<std::vector<ConversationSummary>>
DatabaseService::getConversationPartners(QString currentUserId, std::vector<QString> hiddenMessageIds,
                                         std::vector<QString> mutedSenderIds)
{
    try {
        std::vector<QString> hidden = distinct(hiddenMessageIds);
        std::vector<QString> muted = distinct(mutedSenderIds);
        std::shared_ptr<Database> db = co_await database();
        co_return co_await db->run([&](SqliteConnection &c) {
            // Hidden ids and muted senders go into temporary tables, so any number of them binds
            // one value per statement.
            c.execute(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS temp.partner_hidden (id TEXT PRIMARY KEY);"
                                     "CREATE TEMP TABLE IF NOT EXISTS temp.partner_muted (id TEXT PRIMARY KEY);"
                                     "DELETE FROM temp.partner_hidden; DELETE FROM temp.partner_muted;"));
            // Empties the temporary tables on every way out, including a throw. It is declared
            // before the statements below, so it is destroyed after them, when they no longer use
            // the tables. Errors are swallowed because an exception leaving a destructor would end
            // the program.
            struct Clear {
                SqliteConnection &c;
                ~Clear()
                {
                    try {
                        c.execute(QStringLiteral("DELETE FROM temp.partner_hidden; DELETE FROM temp.partner_muted;"));
                    } catch (...) {
                    }
                }
            } clear{c};
            SqliteStatement addHidden =
                c.prepare(QStringLiteral("INSERT OR IGNORE INTO temp.partner_hidden (id) VALUES (?)"));
            for (const QString &id : hidden) {
                addHidden.reset();
                addHidden.bind(1, id);
                addHidden.run();
            }
            SqliteStatement addMuted =
                c.prepare(QStringLiteral("INSERT OR IGNORE INTO temp.partner_muted (id) VALUES (?)"));
            for (const QString &id : muted) {
                addMuted.reset();
                addMuted.bind(1, id);
                addMuted.run();
            }
            // Added only when there is something to filter. It has no placeholders, so the
            // bindings below are the same with and without it.
            QString filter;
            if (!hidden.empty() || !muted.empty()) {
                filter = QStringLiteral(
                    " AND (sent = 1 OR (uniqueId NOT IN (SELECT id FROM temp.partner_hidden) AND "
                    "fromDeviceId NOT IN (SELECT id FROM temp.partner_muted)))");
            }
            // The first part names the other device of each message as partner; the second ranks
            // each partner's messages and counts the unread ones before all but rank 1 are
            // dropped. Three unread messages followed by a sent reply give one row with unread 3
            // and the reply as preview. On equal times the higher id wins. The name comes from
            // device_info, then from the message, and last from the id itself.
            SqliteStatement s = c.prepare(
                QStringLiteral(
                    "WITH visible AS (SELECT id, dateTime, sent, isRead, message, fileName, express, "
                    "fromDisplayName, toDisplayName, CASE WHEN fromDeviceId = ? THEN toDeviceId ELSE "
                    "fromDeviceId END AS partner FROM messages WHERE conversationId IS NULL AND "
                    "(fromDeviceId = ? OR toDeviceId = ?)") +
                filter +
                QStringLiteral(
                    "), ranked AS (SELECT *, ROW_NUMBER() OVER (PARTITION BY partner ORDER BY dateTime "
                    "DESC, id DESC) AS position, MAX(dateTime) OVER (PARTITION BY partner) AS latest, "
                    "SUM(CASE WHEN sent = 0 AND isRead = 0 THEN 1 ELSE 0 END) OVER (PARTITION BY "
                    "partner) AS unread FROM visible) "
                    "SELECT r.partner AS device_id, r.latest AS last_activity, r.unread, r.message AS "
                    "preview, r.fileName AS file_name, r.express, COALESCE(d.username, CASE WHEN r.sent "
                    "= 0 THEN r.fromDisplayName ELSE r.toDisplayName END, r.partner) AS username, "
                    "COALESCE(d.age, 0) AS age, COALESCE(d.gender, 'unspecified') AS gender "
                    "FROM ranked r LEFT JOIN device_info d ON d.device_id = r.partner WHERE r.position "
                    "= 1 ORDER BY last_activity DESC, device_id ASC"));
            // The same id fills three places: choosing the partner, matching the sender and
            // matching the recipient.
            s.bind(1, currentUserId).bind(2, currentUserId).bind(3, currentUserId);
            std::vector<ConversationSummary> out;
            while (s.step()) {
                ConversationSummary row;
                // The columns are read by position from here on, so their order must match the
                // final SELECT.
                row.deviceId = s.text(0);
                row.lastActivity = s.text(1);
                row.unread = s.int64(2);
                row.preview = optionalText(s, 3);
                row.fileName = optionalText(s, 4);
                row.express = optionalInt(s, 5);
                row.username = s.text(6);
                row.age = s.int64(7);
                row.gender = s.text(8);
                out.push_back(std::move(row));
            }
            return out;
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to get conversation partners: "));
    }
}

// True when at least one message exists in either direction. Both orders of the ids are bound, so
// swapping a and b gives the same answer.
QCoro::Task<bool> DatabaseService::hasConversation(QString a, QString b)
{
    try {
        std::shared_ptr<Database> db = co_await database();
        co_return co_await db->run([&](SqliteConnection &c) {
            SqliteStatement s = c.prepare(QStringLiteral(
                "SELECT COUNT(*) FROM messages WHERE (fromDeviceId = ? AND toDeviceId = ?) OR "
                "(fromDeviceId = ? AND toDeviceId = ?)"));
            bindAll(s, {a, b, b, a});
            return s.step() && s.int64(0) > 0;
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to check for conversation: "));
    }
}

// Collects the paths of all messages, sent or received, private or group. NULL and empty paths are
// left out.
QCoro::Task<std::set<QString>> DatabaseService::attachmentPaths()
{
    try {
        std::shared_ptr<Database> db = co_await database();
        co_return co_await db->run([](SqliteConnection &c) {
            SqliteStatement s = c.prepare(QStringLiteral(
                "SELECT DISTINCT filePath FROM messages WHERE filePath IS NOT NULL AND filePath != ''"));
            std::set<QString> paths;
            while (s.step()) {
                paths.insert(s.text(0));
            }
            return paths;
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to list attachment paths: "));
    }
}

// Only sent and received depend on the id; total and failed cover the whole table. Each SUM adds
// up a comparison that gives 1 or 0 per row.
QCoro::Task<std::map<QString, std::int64_t>> DatabaseService::getMessageStatistics(QString id)
{
    try {
        std::shared_ptr<Database> db = co_await database();
        co_return co_await db->run([&](SqliteConnection &c) {
            SqliteStatement s = c.prepare(QStringLiteral(
                "SELECT COUNT(*), SUM(fromDeviceId = ?), SUM(toDeviceId = ?), SUM(status = 'failed') "
                "FROM messages"));
            s.bind(1, id).bind(2, id);
            std::map<QString, std::int64_t> out;
            s.step();
            const char *names[] = {"total", "sent", "received", "failed"};
            for (int column = 0; column < 4; ++column) {
                // SUM over an empty table is NULL while COUNT is 0, so NULL is turned into 0. The
                // order of the names must match the selected columns.
                out[QString::fromLatin1(names[column])] = s.isNull(column) ? 0 : s.int64(column);
            }
            return out;
        });
    } catch (...) {
        rethrowAs(QStringLiteral("Failed to get message statistics: "));
    }
}

// Goes by createdAt, the time the row was stored here, not by the dateTime the message carries.
// Messages from this peer in groups count too. With no received message, the result is empty.
QCoro::Task<std::optional<wendl::Timestamp>> DatabaseService::latestReceivedAt(QString peerId)
{
    std::shared_ptr<Database> db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) -> std::optional<wendl::Timestamp> {
        SqliteStatement s = c.prepare(QStringLiteral(
            "SELECT createdAt FROM messages WHERE sent = 0 AND fromDeviceId = ? "
            "ORDER BY createdAt DESC, id DESC LIMIT 1"));
        s.bind(1, peerId);
        if (!s.step() || s.isNull(0)) {
            return std::nullopt;
        }
        return wendl::Timestamp::parseIso(s.text(0));
    });
}

} // namespace wendloper

// Message rows: mapping, the insertion path, status changes, queries and retention.

#include "repository/message_row_store.h"

#include "repository/database_connection.h"

#include "core/json.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <algorithm>

namespace wendloper {

namespace {

// Matches a pair of devices in both directions with four positional values, bound as first,
// second, second, first. A statement that appends further conditions has to append its values
// after these four, as the retention delete and the attachment listing do.
const QString kChatPair = QStringLiteral(
    "((toDeviceId = ? AND fromDeviceId = ?) OR (toDeviceId = ? AND fromDeviceId = ?))");

// A negative column means the row's layout lacks it, so an absent column and an SQL NULL both come
// out as none and the callers need not tell older tables apart.
std::optional<QString> optionalText(const SqliteStatement &row, int column)
{
    if (column < 0 || row.isNull(column)) {
        return std::nullopt;
    }
    return row.text(column);
}

// Keeps NULL apart from a stored 0. Comparing the result with 1, as mapToMessage does for its
// flags, gives false for a missing column, a NULL and a 0 alike.
std::optional<std::int64_t> optionalInt(const SqliteStatement &row, int column)
{
    if (column < 0 || row.isNull(column)) {
        return std::nullopt;
    }
    return row.int64(column);
}

// A column that is not JSON, or not a value the parser accepts, maps to none, as any other
// malformed optional column does.
template<typename Value>
std::optional<Value> parsedColumn(const std::optional<QString> &text)
{
    if (!text) {
        return std::nullopt;
    }
    // Only a FormatError turns into none here; any other exception leaves the mapping and fails
    // the read.
    try {
        return Value::tryParse(wendl::json::parse(*text));
    } catch (const wendl::FormatError &) {
        return std::nullopt;
    }
}

// Column positions of one statement's rows, resolved once by name, so rows of older layouts
// (toId, fromUsername, ...) map too; -1 where the row has no such column.
struct Columns {
    // Works from the row's column names, so the order in which SELECT * returns the columns does
    // not matter. The column count is kept beside the positions because rows() compares it before
    // it trusts a cached copy.
    explicit Columns(const SqliteStatement &row) : count(row.columnCount())
    {
        QHash<QString, int> names;
        for (int column = 0; column < row.columnCount(); ++column) {
            names.insert(row.columnName(column), column);
        }
        const auto at = [&](const char *name) { return names.value(QString::fromLatin1(name), -1); };
        // Chooses by layout, not by content: the older name is taken only where the table has no
        // column of the current name. A table that has both gets the current one here, and
        // firstText falls back to the older one for the rows that left it NULL.
        const auto either = [&](const char *name, const char *older) {
            const int column = at(name);
            return column >= 0 ? column : at(older);
        };
        id = at("id");
        from = either("fromDeviceId", "fromId");
        // The older names are also resolved on their own, so a row with NULL in fromDeviceId can
        // still give its fromId. In a table that has only fromId, from and fromOlder hold the same
        // position.
        fromOlder = at("fromId");
        fromName = either("fromDisplayName", "fromUsername");
        fromNameOlder = at("fromUsername");
        to = either("toDeviceId", "toId");
        toOlder = at("toId");
        toName = either("toDisplayName", "toUsername");
        toNameOlder = at("toUsername");
        sent = at("sent");
        dateTime = at("dateTime");
        message = at("message");
        createdAt = at("createdAt");
        status = at("status");
        messageType = at("messageType");
        isDelivered = at("isDelivered");
        isRead = at("isRead");
        retryCount = at("retryCount");
        messageHash = at("messageHash");
        uniqueId = at("uniqueId");
        deliveredAt = at("deliveredAt");
        readAt = at("readAt");
        location = at("location");
        arrival = at("arrival");
        sos = at("sos");
        sosUpdateRef = at("sosUpdateRef");
        sosUpdateStatus = at("sosUpdateStatus");
        sosFinalStatus = at("sosFinalStatus");
        sosFinalAt = at("sosFinalAt");
        express = at("express");
        fileName = at("fileName");
        filePath = at("filePath");
        fileSize = at("fileSize");
        fileHash = at("fileHash");
        filePayloadId = at("filePayloadId");
        ptt = at("ptt");
    }
    int count;
    int id, from, fromOlder, fromName, fromNameOlder, to, toOlder, toName, toNameOlder, sent, dateTime, message,
        createdAt, status, messageType, isDelivered, isRead, retryCount, messageHash, uniqueId, deliveredAt, readAt,
        location, arrival, sos, sosUpdateRef, sosUpdateStatus, sosFinalStatus, sosFinalAt, express, fileName,
        filePath, fileSize, fileHash, filePayloadId, ptt;
};

// The text of the first of the columns that holds one: the current name, then the older.
QString firstText(const SqliteStatement &row, int column, int older)
{
    // Only NULL moves on to the older column; an empty text counts as a value and is returned.
    // With nothing in either column the result is a null string, not an error.
    for (int at : {column, older}) {
        if (at >= 0 && !row.isNull(at)) {
            return row.text(at);
        }
    }
    return QString();
}

// Builds a message from a row of any known layout. Optional columns that are missing or malformed
// mostly fall back to none or a default, but deliveredAt and readAt go through the throwing
// parser, so a bad value there fails the whole read rather than the one field.
Message mapToMessage(const SqliteStatement &row, const Columns &c, const std::optional<QString> &currentUserId)
{
    QString from = firstText(row, c.from, c.fromOlder);
    // With a current user the direction is worked out from the sender, and the stored flag is
    // ignored: a row from A is sent when read for A and received when read for B. Without one, the
    // row's own sent column decides.
    bool sent = currentUserId ? from == *currentUserId : row.int64(c.sent) == 1;
    const QString uniqueId = optionalText(row, c.uniqueId).value_or(QString());
    Message message(decodeMessageTimestamp(row.text(c.dateTime)), from, firstText(row, c.fromName, c.fromNameOlder),
                    sent, firstText(row, c.to, c.toOlder), firstText(row, c.toName, c.toNameOlder), uniqueId);
    // A row without a uniqueId maps to none.
    message.uniqueId = uniqueId;
    message.id = optionalInt(row, c.id);
    message.message = optionalText(row, c.message).value_or(QString());
    if (std::optional<QString> created = optionalText(row, c.createdAt)) {
        message.storedAt = wendl::Timestamp::parseIso(*created);
    }
    // A status name that is missing or unknown becomes pending, and an unknown message type below
    // becomes text, so such a row still maps.
    message.status = messageStatusFromName(optionalText(row, c.status).value_or(QString()))
                         .value_or(MessageStatus::pending);
    message.messageType = messageTypeFromName(optionalText(row, c.messageType).value_or(QString()))
                              .value_or(MessageType::text);
    // An empty optional never equals 1, so NULL and a missing column both read as false. Any
    // stored number other than 1 is false as well.
    message.isDelivered = optionalInt(row, c.isDelivered) == 1;
    message.isRead = optionalInt(row, c.isRead) == 1;
    message.retryCount = int(optionalInt(row, c.retryCount).value_or(0));
    message.messageHash = optionalText(row, c.messageHash);
    if (std::optional<QString> at = optionalText(row, c.deliveredAt)) {
        message.deliveredAt = wendl::Timestamp::parseIsoOrThrow(*at, QStringLiteral("Invalid deliveredAt"));
    }
    if (std::optional<QString> at = optionalText(row, c.readAt)) {
        message.readAt = wendl::Timestamp::parseIsoOrThrow(*at, QStringLiteral("Invalid readAt"));
    }
    message.location = parsedColumn<wendl::SharedLocation>(optionalText(row, c.location));
    message.arrival = parsedColumn<wendl::ArrivalCheckIn>(optionalText(row, c.arrival));
    message.sos = optionalInt(row, c.sos) == 1;
    std::optional<QString> ref = optionalText(row, c.sosUpdateRef);
    std::optional<QString> updateStatus = optionalText(row, c.sosUpdateStatus);
    // An update needs both its reference and its status. A row with just one of them maps to a
    // message without an update.
    if (ref && updateStatus) {
        message.sosUpdate = wendl::AuthorUpdate::tryParse(wendl::Json{{"ref", wendl::json::fromString(*ref)},
                                                               {"status", wendl::json::fromString(*updateStatus)}});
    }
    if (std::optional<QString> final = optionalText(row, c.sosFinalStatus)) {
        message.sosFinalStatus = wendl::fromWire<wendl::AuthorUpdateStatus>(wendl::json::fromString(*final));
    }
    if (std::optional<QString> at = optionalText(row, c.sosFinalAt)) {
        message.sosFinalAt = wendl::Timestamp::parseIso(*at);
    }
    // SQLite can hold a value of another type in any ordinary column, so the stored type is
    // checked first. A text or real value is left out instead of being converted to a number that
    // nobody stored.
    if (c.express >= 0 && std::holds_alternative<std::int64_t>(row.value(c.express))) {
        message.express = row.int64(c.express);
    }
    message.fileName = optionalText(row, c.fileName);
    message.filePath = optionalText(row, c.filePath);
    message.fileSize = optionalInt(row, c.fileSize);
    message.fileHash = optionalText(row, c.fileHash);
    message.filePayloadId = optionalInt(row, c.filePayloadId);
    message.ptt = optionalInt(row, c.ptt) == 1;
    return message;
}

// The two statuses that close an SOS. The same names are written out in the SQL of insertRow,
// incomingSos and endedIncomingSos, so a further closing status has to be added in all of these
// places. None counts as still open.
bool isEnding(const std::optional<QString> &status)
{
    return status && (*status == QLatin1String("resolved") || *status == QLatin1String("falseAlarm"));
}

// Keeps the first occurrence of each value and the order of the input: b, a, b gives b, a.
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

// Flags are stored as the integers 1 and 0, which is what the conditions such as isRead = 0 and
// the == 1 tests in mapToMessage compare with.
SqliteValue flag(bool value)
{
    return std::int64_t(value ? 1 : 0);
}

// Delivery and read times are local times without a zone mark, as the status changes write them.
SqliteValue localTimeOrNull(const std::optional<wendl::Timestamp> &time)
{
    return time ? SqliteValue(time->toIsoLocal()) : SqliteValue(nullptr);
}

// Writes the text that parsedColumn reads back. A missing value is stored as SQL NULL rather than
// as the JSON word null, so the column can be tested with IS NULL.
template<typename Value>
SqliteValue jsonOrNull(const std::optional<Value> &value)
{
    return value ? SqliteValue(wendl::json::writeString(value->toJson())) : SqliteValue(nullptr);
}

// Steps 1 to 7 of the insertion inside its transaction; returns the row id.
std::int64_t insertRow(DatabaseTransaction &tx, const Message &message, const std::function<bool()> &canAdmit,
                       const std::optional<QString> &messageHash, const QString &created,
                       ArrivalIngressStore *ingress, const MessageRowStore::Alongside &alongside)
{
    SqliteConnection &c = tx.connection();
    struct Existing {
        std::int64_t id;
        QString from;
        QString to;
    };
    // Looks for the identifier before anything is written, which makes a repeated insertion
    // harmless. The search is not limited to private rows or to one direction, so an identifier
    // used anywhere in the table is found.
    std::optional<Existing> existing = c.first(
        QStringLiteral("SELECT id, fromDeviceId, toDeviceId FROM messages WHERE uniqueId = ? LIMIT 1"),
        {message.uniqueId}, [](const SqliteStatement &row) { return Existing{row.int64(0), row.text(1), row.text(2)}; });
    if (existing) {
        // The same identifier between the same two devices is taken as the same message: the
        // stored row stays as it is, its id is returned, and alongside still runs so that the
        // caller's own writes happen on a repeat too. Admission is not asked in this case, as no
        // row is added.
        if (existing->from == message.fromDeviceId && existing->to == message.toDeviceId) {
            if (alongside) {
                alongside(tx, existing->id);
            }
            return existing->id;
        }
        // The same identifier between other devices is a different message. Returning the existing
        // id would let the caller take a foreign row for its own, so the insertion fails instead.
        wendl::raise<DatabaseException>("Message identifier collision");
    }
    // Asked once before any write, so that a cancelled message costs no more than the lookup. An
    // empty canAdmit means there is nothing to ask and the message is admitted.
    if (canAdmit && !canAdmit()) {
        throw MessageAdmissionCancelled();
    }
    // A sent location update of status info is only stored while its SOS is open. The original
    // must be a private text message sent by this device to the same recipient.
    if (message.sent && message.location && message.sosUpdate && message.sosUpdate->status == wendl::AuthorUpdateStatus::info) {
        // The two optionals answer different questions: the outer one is empty when there is no
        // such SOS, the inner one when the SOS exists but has no final status yet. The first case
        // is refused below, the second is the normal open SOS.
        std::optional<std::optional<QString>> original = c.first(
            QStringLiteral("SELECT sosFinalStatus FROM messages WHERE uniqueId = ? AND sent = 1 AND sos = 1 "
                           "AND fromDeviceId = ? AND toDeviceId = ? AND conversationId IS NULL "
                           "AND messageType = ? LIMIT 1"),
            {message.sosUpdate->ref, message.fromDeviceId, message.toDeviceId, QStringLiteral("text")},
            [](const SqliteStatement &row) { return optionalText(row, 0); });
        if (!original || isEnding(*original)) {
            wendl::raise<wendl::StateError>("Original private SOS unavailable");
        }
    }
    // The values follow the order of the column list, except that encryptedMessage is a literal
    // NULL and takes no value; a new column needs its mark and its value at the same place.
    // conversationId is not in the list, so it gets the column's default.
    c.run(QStringLiteral("INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, "
                         "message, sos, sosUpdateRef, sosUpdateStatus, express, location, arrival, "
                         "encryptedMessage, messageHash, dateTime, isDelivered, isRead, retryCount, status, "
                         "uniqueId, deliveredAt, readAt, createdAt, updatedAt, messageType, fileName, "
                         "filePath, fileSize, fileHash, filePayloadId, ptt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                         "?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
          {
              flag(message.sent),
              message.toDeviceId,
              message.toDisplayName,
              message.fromDeviceId,
              message.fromDisplayName,
              sqliteValue(message.message),
              flag(message.sos),
              message.sosUpdate ? SqliteValue(message.sosUpdate->ref) : SqliteValue(nullptr),
              message.sosUpdate ? SqliteValue(wendl::name(message.sosUpdate->status)) : SqliteValue(nullptr),
              sqliteValue(message.express),
              jsonOrNull(message.location),
              jsonOrNull(message.arrival),
              sqliteValue(messageHash),
              encodeMessageTimestamp(message.dateTime),
              flag(message.isDelivered),
              flag(message.isRead),
              std::int64_t(message.retryCount),
              messageStatusName(message.status),
              message.uniqueId,
              localTimeOrNull(message.deliveredAt),
              localTimeOrNull(message.readAt),
              created,
              created,
              messageTypeName(message.messageType),
              sqliteValue(message.fileName),
              sqliteValue(message.filePath),
              sqliteValue(message.fileSize),
              sqliteValue(message.fileHash),
              sqliteValue(message.filePayloadId),
              flag(message.ptt),
          });
    // Read straight after the INSERT, because the ingress record and the alongside callback may
    // insert rows on this connection too, and the connection would then report their id instead.
    const std::int64_t inserted = c.lastInsertRowId();

    // Links an ending update to its SOS whichever of the two is stored first.
    std::optional<QString> ref;
    // An SOS looks for an ending that was stored before it, under its own identifier. An update
    // looks under the identifier it refers to. A message that is neither has nothing to link.
    if (message.sos) {
        ref = message.uniqueId;
    } else if (message.sosUpdate) {
        ref = message.sosUpdate->ref;
    }
    if (ref) {
        // Takes the earliest stored ending for the reference. If an ending for SOS X arrives
        // first, its own insertion finds itself but updates no row, as X is not there; when X is
        // inserted later, this query finds the ending and the update below closes X.
        std::optional<SqliteValues> ending = c.first(
            QStringLiteral("SELECT sosUpdateStatus, createdAt FROM messages WHERE sosUpdateRef = ? "
                           "AND fromDeviceId = ? AND toDeviceId = ? AND conversationId IS NULL AND sos = 0 "
                           "AND messageType = ? AND sosUpdateStatus IN (?, ?) ORDER BY id ASC LIMIT 1"),
            {*ref, message.fromDeviceId, message.toDeviceId, QStringLiteral("text"), QStringLiteral("resolved"),
             QStringLiteral("falseAlarm")},
            [](const SqliteStatement &row) { return SqliteValues{row.value(0), row.value(1)}; });
        if (ending) {
            // Repeats sender, recipient and the private scope, so an update can close only an SOS
            // of the same sender to the same recipient. With sosFinalStatus IS NULL the first
            // ending stays: if resolved is already recorded, a later falseAlarm changes nothing.
            // sosFinalAt gets the time at which the ending was stored, not the time of this call.
            c.run(QStringLiteral("UPDATE messages SET sosFinalStatus = ?, sosFinalAt = ? WHERE uniqueId = ? "
                                 "AND sos = 1 AND conversationId IS NULL AND fromDeviceId = ? AND toDeviceId = ? "
                                 "AND sosFinalStatus IS NULL"),
                  {(*ending)[0], (*ending)[1], *ref, message.fromDeviceId, message.toDeviceId});
        }
    }
    // Only a received check-in is recorded, and only where a store is set. It is written in the
    // transaction of the message row, so the record belongs to the same unit of work as the row it
    // came from.
    if (!message.sent && message.arrival && ingress) {
        ingress->record(tx, message.fromDeviceId, message.fromDisplayName, message.uniqueId, message.arrival->toJson());
    }
    if (alongside) {
        alongside(tx, inserted);
    }
    // Asked a second time because the caller may have withdrawn while the statements and alongside
    // ran. The throw has to leave this function: the row, the SOS link and the ingress record are
    // already written and rely on the transaction to undo them.
    if (canAdmit && !canAdmit()) {
        throw MessageAdmissionCancelled();
    }
    return inserted;
}

// The status update and its transition guard: once a row is read only "read" applies; once
// delivered only "delivered" and "read".
QString statusUpdateSql(MessageStatus status)
{
    // The order of these assignments is the order of the values in statusValues, with the
    // identifier last. A delivered update takes four values (status, updatedAt, deliveredAt,
    // uniqueId), a read update five, the others three. Change both functions together.
    QStringList sets = {QStringLiteral("status = ?"), QStringLiteral("updatedAt = ?")};
    // Read implies delivered, so a message that goes straight to read also gets its delivery flag
    // and time.
    if (status == MessageStatus::delivered || status == MessageStatus::read) {
        sets << QStringLiteral("isDelivered = 1") << QStringLiteral("deliveredAt = ?");
    }
    if (status == MessageStatus::read) {
        sets << QStringLiteral("isRead = 1") << QStringLiteral("readAt = ?");
    }
    QString where;
    // Each status is listed and there is no default. A status added to the enum without a case
    // here would leave the condition empty and the statement unfinished, so SQLite would refuse
    // it.
    switch (status) {
    // Read is the last state and applies whatever the row held before, including cancelled. A
    // repeated read is applied again and writes its times anew.
    case MessageStatus::read:
        where = QStringLiteral("uniqueId = ?");
        break;
    // Only a read row refuses this. A second delivery is accepted and replaces deliveredAt; so is
    // one for a row marked failed or cancelled.
    case MessageStatus::delivered:
        where = QStringLiteral("uniqueId = ? AND isRead = 0");
        break;
    // Applies just to private messages sent from here that are not files. A late relay notice
    // cannot bring back a failed or cancelled message, nor lower one that was already delivered or
    // read.
    case MessageStatus::relayed:
        where = QStringLiteral("uniqueId = ? AND sent = 1 AND conversationId IS NULL AND messageType != 'file' "
                               "AND isRead = 0 AND isDelivered = 0 AND status != 'failed' AND status != 'cancelled'");
        break;
    // Neither of these may replace relayed: once a message was relayed, a late sent from another
    // attempt leaves it as relayed. A failed message may go back to pending, which is what a retry
    // needs.
    case MessageStatus::pending:
    case MessageStatus::sent:
        where = QStringLiteral("uniqueId = ? AND isRead = 0 AND isDelivered = 0 "
                               "AND status != 'relayed' AND status != 'cancelled'");
        break;
    // Unlike pending and sent, these may replace relayed, so a relayed message can still fail or
    // be cancelled. A cancelled row stays cancelled, and an update that its guard rejects changes
    // no row and raises no error.
    case MessageStatus::encrypting:
    case MessageStatus::encrypted:
    case MessageStatus::sending:
    case MessageStatus::failed:
    case MessageStatus::decrypted:
    case MessageStatus::waitingForFile:
    case MessageStatus::downloading:
    case MessageStatus::cancelled:
        where = QStringLiteral("uniqueId = ? AND isRead = 0 AND isDelivered = 0 AND status != 'cancelled'");
        break;
    }
    return QStringLiteral("UPDATE messages SET ") + sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE ") +
           where;
}

// The values of statusUpdateSql(status) in order.
SqliteValues statusValues(MessageStatus status, const MessageStatusUpdate &options, const QString &now,
                          const QString &uniqueId)
{
    SqliteValues values = {messageStatusName(status), now};
    if (status == MessageStatus::delivered || status == MessageStatus::read) {
        // A time given by the caller wins, for instance one reported by the peer; otherwise the
        // moment of the update stands in. A read without any times therefore gets the same value
        // for updatedAt, deliveredAt and readAt.
        values.push_back(options.deliveredAt ? options.deliveredAt->toIsoLocal() : now);
    }
    if (status == MessageStatus::read) {
        values.push_back(options.readAt ? options.readAt->toIsoLocal() : now);
    }
    values.push_back(uniqueId);
    return values;
}

// One count per status: an IN list searched through the index builds a temporary table on
// every run, and every send counts.
std::int64_t countQueued(SqliteConnection &c, const QString &senderId, const QString &recipientId)
{
    // The three statuses exclude each other, so no row is counted twice by the sum. The numbered
    // marks let the two ids be bound once and used in all three parts. File messages count here as
    // well, although getPendingMessages leaves them out.
    return c.integer(
        QStringLiteral("SELECT (SELECT COUNT(*) FROM messages WHERE conversationId IS NULL AND fromDeviceId = ?1 "
                       "AND toDeviceId = ?2 AND isDelivered = 0 AND status = ?3) + (SELECT COUNT(*) FROM messages "
                       "WHERE conversationId IS NULL AND fromDeviceId = ?1 AND toDeviceId = ?2 AND isDelivered = 0 "
                       "AND status = ?4) + (SELECT COUNT(*) FROM messages WHERE conversationId IS NULL AND "
                       "fromDeviceId = ?1 AND toDeviceId = ?2 AND isDelivered = 0 AND status = ?5) AS total"),
        {senderId, recipientId, QStringLiteral("pending"), QStringLiteral("sent"), QStringLiteral("relayed")});
}

// Reads by position, so it depends on the column order of the final SELECT in
// getConversationPartners: 0 is device_id, 3 the preview, 5 express, 8 gender. Moving a column
// there means moving it here.
ConversationSummary summaryOf(const SqliteStatement &s)
{
    ConversationSummary row;
    row.deviceId = s.text(0);
    row.lastActivity = s.text(1);
    row.unread = s.int64(2);
    row.preview = optionalText(s, 3);
    row.fileName = optionalText(s, 4);
    // Only a stored integer is a quick-message code; any other value is left out.
    if (const SqliteValue express = s.value(5); std::holds_alternative<std::int64_t>(express)) {
        row.express = std::get<std::int64_t>(express);
    }
    row.username = s.text(6);
    row.age = s.int64(7);
    row.gender = s.text(8);
    return row;
}

} // namespace

// Resolved column positions by full statement text, so that a statement run again and again does
// not look up its column names each time. Only reused statements are entered, which keeps texts
// built for a single call from piling up.
struct MessageRowStore::ColumnCache {
    QHash<QString, Columns> bySql;
};

MessageRowStore::MessageRowStore(DatabaseConnection &connection, const wendl::TimeSource &time,
                                 MessageRevision &revision, const ArrivalIngressHook &ingress)
    : connection_(connection), time_(time), revision_(revision), ingress_(ingress),
      columns_(std::make_unique<ColumnCache>())
{
}

// Defined here rather than in the class because destroying the unique_ptr needs the complete
// ColumnCache, which exists only in this source file.
MessageRowStore::~MessageRowStore() = default;

// Uses the encoding that dateTime is stored in. insertRow puts the one value into both createdAt
// and updatedAt, so a fresh row shows the same time in both.
QString MessageRowStore::creationTimestamp() const
{
    return encodeMessageTimestamp(time_.now());
}

// The arguments are taken by value because this is a coroutine: they live in its frame until the
// read is done. The lambda refers to them there, which holds only while the task is awaited inside
// this function.
QCoro::Task<std::vector<Message>> MessageRowStore::select(DatabaseFailure failure, SqlText sql, SqliteValues values,
                                                          std::optional<QString> currentUserId)
{
    // Callers pass just what follows WHERE. The prefix has to be added before the read runs,
    // because rows() uses the complete text as the key of its column cache.
    sql.text.prepend(QStringLiteral("SELECT * FROM messages WHERE "));
    auto read = [&](SqliteConnection &c) { return rows(c, sql, values, currentUserId); };
    QCoro::Task<std::vector<Message>> run = connection_.run(std::move(failure), read);
    co_return co_await std::move(run);
}

// Maps the rows of one statement, resolving the columns at the first row and using them for the
// rest. A query without rows resolves nothing and leaves the cache alone.
std::vector<Message> MessageRowStore::rows(SqliteConnection &c, const SqlText &sql, const SqliteValues &values,
                                           const std::optional<QString> &currentUserId) const
{
    const Columns *columns = nullptr;
    std::optional<Columns> oneOff;
    return c.all(sql, values, [&](const SqliteStatement &row) {
        if (!columns) {
            auto known = sql.reused ? columns_->bySql.constFind(sql.text) : columns_->bySql.constEnd();
            // The text of a SELECT * stays the same when the table gains a column, so the count is
            // compared too. If 40 columns were cached and the row now has 41, the entry is
            // resolved again and replaced; otherwise the positions could point at the wrong
            // columns.
            if (known != columns_->bySql.constEnd() && known->count == row.columnCount()) {
                columns = &*known;
            } else if (sql.reused) {
                columns = &*columns_->bySql.insert(sql.text, Columns(row));
            } else {
                // A text meant for one call gets its positions in a local that lasts for this call
                // and is not cached.
                columns = &oneOff.emplace(row);
            }
        }
        return mapToMessage(row, *columns, currentUserId);
    });
}

// Reads inside the caller's transaction, so it sees what that transaction has written so far. No
// current user is passed, so the direction comes from the stored sent column.
std::optional<Message> MessageRowStore::getMessageByUniqueId(DatabaseTransaction &tx, const QString &uniqueId) const
{
    std::vector<Message> found =
        rows(tx.connection(), QStringLiteral("SELECT * FROM messages WHERE uniqueId = ? LIMIT 1"), {uniqueId}, {});
    return found.empty() ? std::nullopt : std::optional<Message>(std::move(found.front()));
}

std::optional<Message> MessageRowStore::getPrivateMessageByUniqueId(DatabaseTransaction &tx,
                                                                   const QString &uniqueId) const
{
    std::vector<Message> found = rows(
        tx.connection(), QStringLiteral("SELECT * FROM messages WHERE uniqueId = ? AND conversationId IS NULL LIMIT 1"),
        {uniqueId}, {});
    return found.empty() ? std::nullopt : std::optional<Message>(std::move(found.front()));
}

// Completes the condition with a limit of one row and reports each failure under the same prefix,
// for the private and the general lookup alike. No match is an empty result, not an error.
QCoro::Task<std::optional<Message>> MessageRowStore::selectFirst(QString where, QString uniqueId)
{
    QCoro::Task<std::vector<Message>> read =
        select(DatabaseFailure::prefixed(QStringLiteral("Failed to get message by unique ID: ")),
               where + QStringLiteral(" LIMIT 1"), {uniqueId});
    std::vector<Message> found = co_await std::move(read);
    co_return found.empty() ? std::nullopt : std::optional<Message>(std::move(found.front()));
}

// Returns the id of the new row, or of the row already stored for the same identifier and devices.
// The steps themselves are in insertRow; this adds the revision, the transaction and the signal
// that follows it.
QCoro::Task<std::int64_t> MessageRowStore::insertMessage(Message message, std::function<bool()> canAdmit,
                                                         std::optional<QString> messageHash, Alongside alongside)
{
    const bool receivedCheckIn = !message.sent && message.arrival.has_value();
    ArrivalIngressStore *ingress = ingress_.store;
    std::int64_t id = 0;
    {
        // The block ends the change before the signal below, so whoever reacts to the signal does
        // not find this change still counted as running. If the transaction throws, the destructor
        // still ends it and the revision does not stay blocked.
        MessageRevision::Change change(revision_);
        const QString created = creationTimestamp();
        auto body = [&](DatabaseTransaction &tx) {
            return insertRow(tx, message, canAdmit, messageHash, created, ingress, alongside);
        };
        QCoro::Task<std::int64_t> run =
            connection_.transaction(DatabaseFailure::typed(QStringLiteral("Failed to insert message (")), body);
        id = co_await std::move(run);
    }
    // Reached only after the transaction has finished without throwing, so the recorded check-in
    // can be found by then. A repeat that met an existing row signals as well, in contrast to
    // insertIncoming.
    if (receivedCheckIn) {
        ingress_.signal();
    }
    co_return id;
}

// Differs from insertMessage in what a known identifier does: the stored row is handed back as it
// is, whoever its sender and recipient are, and neither admission nor alongside is run. The caller
// has to compare the row itself.
QCoro::Task<MessageRowStore::Insertion> MessageRowStore::insertIncoming(Message message, std::function<bool()> canAdmit,
                                                                       std::optional<QString> messageHash,
                                                                       Alongside alongside)
{
    ArrivalIngressStore *ingress = ingress_.store;
    Insertion insertion;
    {
        MessageRevision::Change change(revision_);
        const QString created = creationTimestamp();
        auto body = [&](DatabaseTransaction &tx) {
            // The lookup and the insertion share one transaction, so the answer still holds when
            // the insertion follows. When a row exists, insertion.id keeps its initial value and
            // only existing is meaningful.
            insertion.existing = getMessageByUniqueId(tx, message.uniqueId);
            if (!insertion.existing) {
                insertion.id = insertRow(tx, message, canAdmit, messageHash, created, ingress, alongside);
            }
        };
        QCoro::Task<> run =
            connection_.transaction(DatabaseFailure::typed(QStringLiteral("Failed to insert message (")), body);
        co_await std::move(run);
    }
    // Signals only for a check-in that was stored just now. A repeated one left no new record, so
    // there is nothing to wake anyone for.
    if (!insertion.existing && !message.sent && message.arrival) {
        ingress_.signal();
    }
    co_return insertion;
}

QCoro::Task<> MessageRowStore::updateMessageByUniqueId(QString uniqueId, MessageStatus status,
                                                       MessageStatusUpdate options)
{
    const SqliteValues values = statusValues(status, options, nowLocal(), uniqueId);
    const QString sql = statusUpdateSql(status);
    DatabaseFailure failure = DatabaseFailure::prefixed(QStringLiteral("Failed to update message by unique ID: "));
    // With nothing to ask, a single statement is enough and no transaction is opened.
    if (!options.canAdmit) {
        auto pending = connection_.run(failure, [&](SqliteConnection &c) { c.run(sql, values); });
        co_await std::move(pending);
        co_return;
    }
    // The check after the update catches a withdrawal that happened while it ran. Throwing from
    // the transaction body, rather than returning, is what keeps the new status from being
    // committed.
    auto body = [&](DatabaseTransaction &tx) {
        if (!options.canAdmit()) {
            throw MessageAdmissionCancelled();
        }
        tx.connection().run(sql, values);
        if (!options.canAdmit()) {
            throw MessageAdmissionCancelled();
        }
    };
    co_await connection_.transaction(failure, body);
}

// Writes the retry count and the status together and returns the row as it then stands, with the
// revision at which it is known to be current, if there is one. That spares the caller a second
// read.
QCoro::Task<WrittenMessageRow> MessageRowStore::updateRetryCountAndStatus(QString uniqueId, int count,
                                                                          MessageStatus status)
{
    WrittenMessageRow written;
    std::int64_t startedAt = 0;
    {
        MessageRevision::Change change(revision_);
        startedAt = revision_.sequence();
        auto body = [&](DatabaseTransaction &tx) {
            // The count is set without a condition, while the status goes through its transition
            // guard. For a row already delivered, the count therefore changes and a pending status
            // does not.
            tx.connection().run(QStringLiteral("UPDATE messages SET retryCount = ? WHERE uniqueId = ?"),
                                {std::int64_t(count), uniqueId});
            updateMessageByUniqueId(tx, uniqueId, status);
            // Read last and in the same transaction, so the row shows both updates, or the old
            // status where the guard refused the new one. It is empty when no message has this
            // identifier.
            written.row = getMessageByUniqueId(tx, uniqueId);
        };
        DatabaseFailure failure = DatabaseFailure::prefixed(QStringLiteral("Failed to update message by unique ID: "));
        auto pending = connection_.transaction(std::move(failure), body);
        co_await std::move(pending);
    }
    // Only the end of this change moved the revision since it began: nothing else wrote alongside.
    const std::optional<std::int64_t> now = revision_.current(connection_.isClosed());
    // Starting a change adds one and ending it adds one. If the sequence was 10, startedAt is 11
    // and it ends at 12, which is the expected 11 + 1. Another change that began and ended
    // meanwhile gives 14, and one still running gives none; currentAt then stays unset and the row
    // must not be taken as current.
    if (now && *now == startedAt + 1) {
        written.currentAt = now;
    }
    co_return written;
}

// For callers that already hold a transaction. It passes no options, so the times are those of
// this call and no admission is asked; that is left to the caller.
void MessageRowStore::updateMessageByUniqueId(DatabaseTransaction &tx, const QString &uniqueId,
                                              MessageStatus status) const
{
    tx.connection().run(statusUpdateSql(status), statusValues(status, {}, nowLocal(), uniqueId));
}

std::int64_t MessageRowStore::queuedMessageCount(DatabaseTransaction &tx, const QString &senderId,
                                                 const QString &recipientId)
{
    return countQueued(tx.connection(), senderId, recipientId);
}

QCoro::Task<> MessageRowStore::updateMessageWithFile(QString uniqueId, QString filePath)
{
    const QString now = nowLocal();
    auto pending = connection_.run(DatabaseFailure::prefixed(QStringLiteral("Failed to update message with file: ")),
                             [&](SqliteConnection &c) {
                                 c.run(QStringLiteral("UPDATE messages SET filePath = ?, status = 'delivered', "
                                                      "updatedAt = ? WHERE uniqueId = ?"),
                                       {filePath, now, uniqueId});
                             });
    co_await std::move(pending);
}

QCoro::Task<> MessageRowStore::updateMessageFilePayloadId(QString uniqueId, std::int64_t payloadId)
{
    auto pending = connection_.run(DatabaseFailure::prefixed(QStringLiteral("Failed to update message file payload ID: ")),
                             [&](SqliteConnection &c) {
                                 c.run(QStringLiteral("UPDATE messages SET filePayloadId = ? WHERE uniqueId = ?"),
                                       {payloadId, uniqueId});
                             });
    co_await std::move(pending);
}

QCoro::Task<> MessageRowStore::updateRetryCount(QString uniqueId, int count)
{
    auto pending = connection_.run(DatabaseFailure::unwrapped(), [&](SqliteConnection &c) {
        c.run(QStringLiteral("UPDATE messages SET retryCount = ? WHERE uniqueId = ?"), {std::int64_t(count), uniqueId});
    });
    co_await std::move(pending);
}

QCoro::Task<> MessageRowStore::markPrivateMessagesRead(std::vector<QString> uniqueIds)
{
    const QString now = nowLocal();
    // One transaction covers the whole list, so the messages become read together. Rows of group
    // conversations are not touched, and isRead = 0 keeps the first read time when an identifier
    // is marked again or is listed twice.
    auto pending = connection_.transaction(DatabaseFailure::unwrapped(), [&](DatabaseTransaction &tx) {
        for (const QString &id : uniqueIds) {
            tx.connection().run(QStringLiteral("UPDATE messages SET isRead = 1, status = 'read', readAt = ?, "
                                               "updatedAt = ? WHERE uniqueId = ? AND conversationId IS NULL "
                                               "AND isRead = 0"),
                                {now, now, id});
        }
    });
    co_await std::move(pending);
}

// Lets a received voice message be claimed for playback once. The test and the change are one
// UPDATE, so of two callers asking for the same message just one sees a changed row and gets true.
QCoro::Task<bool> MessageRowStore::claimTalkiePlayback(QString uniqueId, QString senderId, QString recipientId,
                                                       std::optional<QString> groupId)
{
    SqliteValues values = {uniqueId, senderId};
    QString scope;
    if (groupId) {
        // A group row carries the prefixed group id both as its recipient and as its conversation,
        // so the value is pushed twice: first for toDeviceId, then for conversationId. A private
        // row takes recipientId and no value for the scope.
        const QString group = QStringLiteral("group:") + *groupId;
        values.push_back(group);
        values.push_back(group);
        scope = QStringLiteral("conversationId = ?");
    } else {
        values.push_back(recipientId);
        scope = QStringLiteral("conversationId IS NULL");
    }
    // The message must have its file and be delivered before it can be claimed. A claim that comes
    // too early returns false and leaves pttPlayed at 0, so it can be tried again once the file is
    // there.
    const QString sql = QStringLiteral("UPDATE messages SET pttPlayed = 1 WHERE uniqueId = ? AND sent = 0 "
                                       "AND fromDeviceId = ? AND toDeviceId = ? AND ") +
                        scope +
                        QStringLiteral(" AND messageType = 'file' AND ptt = 1 AND pttPlayed = 0 "
                                       "AND filePath IS NOT NULL AND isDelivered = 1 "
                                       "AND status IN ('delivered', 'read')");
    auto pending = connection_.run(DatabaseFailure::unwrapped(), [&](SqliteConnection &c) { return c.run(sql, values); });
    const int changed = co_await std::move(pending);
    co_return changed == 1;
}

QCoro::Task<> MessageRowStore::enforceMessageRetentionPolicy(QString firstId, QString secondId, int keep)
{
    // The newest `keep` rows by time, then row id, stay. The oldest of them is read where the two
    // directions' index ranges merge, newest first, so only the kept rows are walked to find it;
    // the rows below its key go in one statement, however many they are.
    auto pending = connection_.run(
        DatabaseFailure::prefixed(QStringLiteral("Failed to enforce message retention policy: ")),
        [&](SqliteConnection &c) {
            SqliteValues values = {firstId, secondId, secondId, firstId};
            // Keeping nothing needs no search for a boundary, and the offset keep - 1 used below
            // would be negative, so the whole chat goes at once.
            if (keep <= 0) {
                c.run(QStringLiteral("DELETE FROM messages WHERE ") + kChatPair, values);
                return;
            }
            // Finds the oldest row to keep by skipping the newer ones: keep = 100 gives OFFSET 99,
            // the hundredth newest row of both directions together.
            const std::optional<SqliteValues> oldestKept = c.first(
                QStringLiteral("SELECT dateTime, id FROM messages WHERE toDeviceId = ?1 AND fromDeviceId = ?2 "
                               "UNION ALL SELECT dateTime, id FROM messages WHERE toDeviceId = ?2 AND "
                               "fromDeviceId = ?1 ORDER BY 1 DESC, 2 DESC LIMIT 1 OFFSET ?3"),
                {firstId, secondId, std::int64_t(keep) - 1},
                [](const SqliteStatement &row) { return SqliteValues{row.value(0), row.value(1)}; });
            // With fewer rows than keep the offset runs past the end and finds nothing, which
            // means that there is nothing to delete.
            if (!oldestKept) {
                return;
            }
            // Time and row id go after the four pair values, matching the condition added below.
            // Rows of the same time are told apart by id: if the oldest kept row is (T, 40), row
            // 39 of time T goes and row 41 stays.
            values.insert(values.end(), oldestKept->begin(), oldestKept->end());
            c.run(QStringLiteral("DELETE FROM messages WHERE ") + kChatPair +
                      QStringLiteral(" AND (dateTime, id) < (?, ?)"),
                  values);
        });
    co_await std::move(pending);
}

// ---- reads ---------------------------------------------------------------------------------

QCoro::Task<std::optional<Message>> MessageRowStore::getMessageByUniqueId(QString uniqueId)
{
    return selectFirst(QStringLiteral("uniqueId = ?"), std::move(uniqueId));
}

QCoro::Task<std::optional<Message>> MessageRowStore::getPrivateMessageByUniqueId(QString uniqueId)
{
    return selectFirst(QStringLiteral("uniqueId = ? AND conversationId IS NULL"), std::move(uniqueId));
}

QCoro::Task<std::vector<Message>> MessageRowStore::getPrivateMessagesByIds(std::vector<QString> uniqueIds)
{
    // An empty list is answered without touching the database and also avoids building an empty IN
    // list.
    if (uniqueIds.empty()) {
        co_return {};
    }
    // Identifiers beyond the limit are dropped silently, so a caller with more of them has to ask
    // in several calls.
    if (uniqueIds.size() > std::size_t(kMaxIdsPerLookup)) {
        uniqueIds.resize(kMaxIdsPerLookup);
    }
    if (uniqueIds.size() == 1) {
        // One id, the usual case, reuses one prepared statement.
        QCoro::Task<std::vector<Message>> read =
            select(DatabaseFailure::unwrapped(), QStringLiteral("conversationId IS NULL AND uniqueId = ?"),
                   {uniqueIds.front()});
        co_return co_await std::move(read);
    }
    SqliteValues values(uniqueIds.begin(), uniqueIds.end());
    QStringList marks;
    for (std::size_t i = 0; i < uniqueIds.size(); ++i) {
        marks.append(QStringLiteral("?"));
    }
    QCoro::Task<std::vector<Message>> read =
        select(DatabaseFailure::unwrapped(),
               SqlText::oneOff(QStringLiteral("conversationId IS NULL AND uniqueId IN (") +
                               marks.join(QLatin1Char(',')) + QStringLiteral(") ORDER BY dateTime DESC")),
               std::move(values));
    co_return co_await std::move(read);
}

QCoro::Task<std::vector<Message>> MessageRowStore::getMessagesForChat(QString firstId, QString secondId, int limit,
                                                                      std::optional<ChatPageKey> before)
{
    // The pair as the chat page index orders it, so a page walks the index from its key and
    // reads only its own rows, however far back it lies.
    QString where = QStringLiteral("conversationId IS NULL AND min(toDeviceId, fromDeviceId) = min(?1, ?2) AND "
                                   "max(toDeviceId, fromDeviceId) = max(?1, ?2)");
    SqliteValues values = {firstId, secondId};
    // The key is that of the oldest message of the previous page. The comparison is strict, so
    // that message is not returned again, and the id separates messages of the same time, so none
    // of them is skipped at a page border.
    if (before) {
        where += QStringLiteral(" AND (dateTime, id) < (?3, ?4)");
        values.push_back(encodeMessageTimestamp(before->dateTime));
        values.push_back(before->id);
    }
    // The limit is pushed last and its mark takes its number from the size of the list: ?3 for the
    // first page, ?5 when a key added two values.
    values.push_back(std::int64_t(limit));
    // firstId is passed on as the current user, so each message counts as sent or received from
    // that device's point of view. Swapping the two ids returns the same rows with the directions
    // turned round.
    return select(DatabaseFailure::prefixed(QStringLiteral("Failed to get messages for chat: ")),
                  where + QStringLiteral(" ORDER BY dateTime DESC, id DESC LIMIT ?%1").arg(values.size()),
                  std::move(values), firstId);
}

// The waiting private messages for one recipient, oldest first, so that they can go out in the
// order they were written. sent and relayed count as waiting too, as neither confirms delivery.
// Files are left to pendingPrivateFiles.
QCoro::Task<std::vector<Message>> MessageRowStore::getPendingMessages(QString senderId, QString recipientId)
{
    return select(DatabaseFailure::unwrapped(),
                  QStringLiteral("conversationId IS NULL AND fromDeviceId = ? AND toDeviceId = ? AND "
                                 "isDelivered = 0 AND messageType != ? AND status IN (?, ?, ?) "
                                 "ORDER BY dateTime ASC"),
                  {senderId, recipientId, QStringLiteral("file"), QStringLiteral("pending"),
                   QStringLiteral("sent"), QStringLiteral("relayed")});
}

// Covers all recipients and returns one page, oldest first. There is no key to continue from: rows
// behind the page come into view when earlier ones are delivered or leave these statuses.
QCoro::Task<std::vector<Message>> MessageRowStore::pendingPrivateMessages(QString senderId)
{
    return select(DatabaseFailure::unwrapped(),
                  QStringLiteral("conversationId IS NULL AND fromDeviceId = ? AND isDelivered = 0 AND "
                                 "messageType != ? AND status IN (?, ?, ?) "
                                 "ORDER BY createdAt ASC, id ASC LIMIT ?"),
                  {senderId, QStringLiteral("file"), QStringLiteral("pending"), QStringLiteral("sent"),
                   QStringLiteral("relayed"), std::int64_t(kPendingPage)});
}

// Only files that have a path are listed. sending is included and relayed is not, which fits the
// guard in statusUpdateSql that keeps file messages from becoming relayed.
QCoro::Task<std::vector<Message>> MessageRowStore::pendingPrivateFiles(QString senderId,
                                                                       std::optional<QString> recipientId)
{
    QString where = QStringLiteral("conversationId IS NULL AND fromDeviceId = ? AND isDelivered = 0 AND "
                                   "messageType = ? AND filePath IS NOT NULL AND status IN (?, ?, ?)");
    SqliteValues values = {senderId, QStringLiteral("file"), QStringLiteral("pending"), QStringLiteral("sending"),
                           QStringLiteral("sent")};
    // The marks are positional, so the recipient has to be pushed after the statuses and before
    // the limit, in the order in which the marks stand in the finished text.
    if (recipientId) {
        where += QStringLiteral(" AND toDeviceId = ?");
        values.push_back(*recipientId);
    }
    values.push_back(std::int64_t(kPendingPage));
    return select(DatabaseFailure::unwrapped(),
                  where + QStringLiteral(" ORDER BY createdAt ASC, id ASC LIMIT ?"), std::move(values));
}

QCoro::Task<std::int64_t> MessageRowStore::queuedMessageCount(QString senderId, QString recipientId)
{
    auto pending = connection_.run(DatabaseFailure::unwrapped(),
                                   [&](SqliteConnection &c) { return countQueued(c, senderId, recipientId); });
    co_return co_await std::move(pending);
}

// Received private SOS that are unread and still open, newest first. COALESCE is needed because
// NULL NOT IN (...) is not true in SQL; without it, an SOS that has no final status, the usual
// open one, would be left out.
QCoro::Task<std::vector<Message>> MessageRowStore::incomingSos(QString ownId)
{
    return select(DatabaseFailure::unwrapped(),
                  QStringLiteral("sos = 1 AND sent = 0 AND isRead = 0 AND toDeviceId = ? AND "
                                 "conversationId IS NULL AND COALESCE(sosFinalStatus, '') "
                                 "NOT IN ('resolved', 'falseAlarm') ORDER BY id DESC LIMIT ?"),
                  {ownId, std::int64_t(kSosListLimit)});
}

// The counterpart for SOS that were closed, whether they were read or not. A NULL status fails the
// IN test by itself, so no COALESCE is needed here.
QCoro::Task<std::vector<Message>> MessageRowStore::endedIncomingSos(QString ownId)
{
    return select(DatabaseFailure::unwrapped(),
                  QStringLiteral("sos = 1 AND sent = 0 AND toDeviceId = ? AND conversationId IS NULL "
                                 "AND sosFinalStatus IN ('resolved', 'falseAlarm') "
                                 "ORDER BY id DESC LIMIT ?"),
                  {ownId, std::int64_t(kSosListLimit)});
}

QCoro::Task<std::vector<ConversationSummary>>
MessageRowStore::getConversationPartners(QString currentUserId, std::vector<QString> hiddenMessageIds,
                                         std::vector<QString> mutedSenderIds)
{
    const std::vector<QString> hidden = distinct(hiddenMessageIds);
    const std::vector<QString> muted = distinct(mutedSenderIds);
    // Hidden ids and muted senders go into temporary tables, filled and emptied inside one
    // transaction, so any number of them binds one value per statement.
    auto body = [&](DatabaseTransaction &tx) {
        SqliteConnection &c = tx.connection();
        // Temporary tables last as long as the connection, not the transaction, so they are
        // created only once and emptied before they are filled. Identifiers from an earlier call
        // can therefore not hide anything in this one.
        c.execute(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS temp.partner_hidden (id TEXT PRIMARY KEY);"
                                 "CREATE TEMP TABLE IF NOT EXISTS temp.partner_muted (id TEXT PRIMARY KEY);"
                                 "DELETE FROM temp.partner_hidden; DELETE FROM temp.partner_muted;"));
        for (const QString &id : hidden) {
            c.run(QStringLiteral("INSERT OR IGNORE INTO temp.partner_hidden (id) VALUES (?)"), {id});
        }
        for (const QString &id : muted) {
            c.run(QStringLiteral("INSERT OR IGNORE INTO temp.partner_muted (id) VALUES (?)"), {id});
        }
        QString filter;
        // With both lists empty the condition is left out. Otherwise it concerns received rows
        // only: messages sent to a muted partner still count, so that conversation stays in the
        // list with its sent messages but without an unread count.
        if (!hidden.empty() || !muted.empty()) {
            filter = QStringLiteral(" AND (sent = 1 OR (uniqueId NOT IN (SELECT id FROM temp.partner_hidden) AND "
                                    "fromDeviceId NOT IN (SELECT id FROM temp.partner_muted)))");
        }
        // First names the other device of each row as its partner, then ranks the rows per partner
        // and keeps the newest. The unread sum and latest time are window values over all visible
        // rows, so they survive that cut. The name comes from device_info, else from that newest
        // message, else it is the device id. With three messages, two of them unread, the newest
        // gives the preview and unread is 2.
        std::vector<ConversationSummary> out = c.all(
            QStringLiteral("WITH visible AS (SELECT id, dateTime, sent, isRead, message, fileName, express, "
                           "fromDisplayName, toDisplayName, CASE WHEN fromDeviceId = ? THEN toDeviceId ELSE "
                           "fromDeviceId END AS partner FROM messages WHERE conversationId IS NULL AND "
                           "(fromDeviceId = ? OR toDeviceId = ?)") +
                filter +
                QStringLiteral("), ranked AS (SELECT *, ROW_NUMBER() OVER (PARTITION BY partner ORDER BY dateTime "
                               "DESC, id DESC) AS position, MAX(dateTime) OVER (PARTITION BY partner) AS latest, "
                               "SUM(CASE WHEN sent = 0 AND isRead = 0 THEN 1 ELSE 0 END) OVER (PARTITION BY "
                               "partner) AS unread FROM visible) "
                               "SELECT r.partner AS device_id, r.latest AS last_activity, r.unread, r.message AS "
                               "preview, r.fileName AS file_name, r.express, COALESCE(d.username, CASE WHEN r.sent "
                               "= 0 THEN r.fromDisplayName ELSE r.toDisplayName END, r.partner) AS username, "
                               "COALESCE(d.age, 0) AS age, COALESCE(d.gender, 'unspecified') AS gender "
                               "FROM ranked r LEFT JOIN device_info d ON d.device_id = r.partner WHERE r.position "
                               "= 1 ORDER BY last_activity DESC, device_id ASC"),
            {currentUserId, currentUserId, currentUserId}, summaryOf);
        // Emptied again once the rows have been read, so the lists do not stay behind in the
        // connection until the next call.
        c.execute(QStringLiteral("DELETE FROM temp.partner_hidden; DELETE FROM temp.partner_muted;"));
        return out;
    };
    auto pending = connection_.transaction(
        DatabaseFailure::prefixed(QStringLiteral("Failed to get conversation partners: ")), body);
    co_return co_await std::move(pending);
}

QCoro::Task<bool> MessageRowStore::hasConversation(QString a, QString b)
{
    auto pending = connection_.run(
        DatabaseFailure::prefixed(QStringLiteral("Failed to check for conversation: ")), [&](SqliteConnection &c) {
            // Counts messages in either direction, so the order of a and b makes no difference.
            return c.integer(QStringLiteral("SELECT COUNT(*) FROM messages WHERE (fromDeviceId = ? AND "
                                            "toDeviceId = ?) OR (fromDeviceId = ? AND toDeviceId = ?)"),
                             {a, b, b, a}) > 0;
        });
    co_return co_await std::move(pending);
}

QCoro::Task<std::set<QString>> MessageRowStore::attachmentPaths()
{
    auto pending = connection_.run(
        DatabaseFailure::prefixed(QStringLiteral("Failed to list attachment paths: ")), [](SqliteConnection &c) {
            std::set<QString> paths;
            // Looks at all messages, private and group alike. Paths that are NULL or empty are
            // skipped, and a file used by several messages appears once.
            c.forEach(QStringLiteral("SELECT DISTINCT filePath FROM messages WHERE filePath IS NOT NULL AND "
                                     "filePath != ''"),
                      {}, [&](const SqliteStatement &row) { paths.insert(row.text(0)); });
            return paths;
        });
    co_return co_await std::move(pending);
}

// Pages through the files of a private chat in path order. The caller passes the last path it
// received as after; the strict comparison then continues behind it, and an empty result marks the
// end.
QCoro::Task<std::vector<QString>> MessageRowStore::conversationAttachmentPaths(QString firstId, QString secondId,
                                                                               QString after, int limit)
{
    auto pending = connection_.run(
        DatabaseFailure::prefixed(QStringLiteral("Failed to list conversation files: ")), [&](SqliteConnection &c) {
            std::vector<QString> paths;
            c.forEach(QStringLiteral("SELECT DISTINCT filePath FROM messages WHERE conversationId IS NULL AND ") +
                          kChatPair +
                          QStringLiteral(" AND filePath IS NOT NULL AND filePath != '' AND filePath > ? "
                                         "ORDER BY filePath LIMIT ?"),
                      {firstId, secondId, secondId, firstId, after, std::int64_t(std::max(limit, 1))},
                      [&](const SqliteStatement &row) { paths.push_back(row.text(0)); });
            return paths;
        });
    co_return co_await std::move(pending);
}

QCoro::Task<std::map<QString, std::int64_t>> MessageRowStore::getMessageStatistics(QString id)
{
    auto pending = connection_.run(
        DatabaseFailure::prefixed(QStringLiteral("Failed to get message statistics: ")), [&](SqliteConnection &c) {
            std::map<QString, std::int64_t> out;
            // A comparison yields 1 or 0 in SQLite, so each SUM counts the rows for which it
            // holds. Total and failed cover the whole table; sent and received go by the given id
            // and not by the sent column.
            c.forEach(QStringLiteral("SELECT COUNT(*), SUM(fromDeviceId = ?), SUM(toDeviceId = ?), "
                                     "SUM(status = 'failed') FROM messages"),
                      {id, id}, [&](const SqliteStatement &row) {
                          const char *names[] = {"total", "sent", "received", "failed"};
                          for (int column = 0; column < 4; ++column) {
                              // SUM over no rows is NULL while COUNT is 0. Turning NULL into 0
                              // gives an empty table four zeros, and all four keys are present in
                              // the map.
                              out[QString::fromLatin1(names[column])] = row.isNull(column) ? 0 : row.int64(column);
                          }
                      });
            return out;
        });
    co_return co_await std::move(pending);
}

QCoro::Task<std::optional<wendl::Timestamp>> MessageRowStore::latestReceivedAt(QString peerId)
{
    auto pending = connection_.run(
        DatabaseFailure::unwrapped(), [&](SqliteConnection &c) -> std::optional<wendl::Timestamp> {
            // Without a message from the peer the outer optional is empty; with a row whose
            // createdAt is NULL the inner one is. Both mean that no time is known. The time is
            // when the message was stored here, not the sender's dateTime.
            std::optional<std::optional<QString>> created = c.first(
                QStringLiteral("SELECT createdAt FROM messages WHERE sent = 0 AND fromDeviceId = ? "
                               "ORDER BY createdAt DESC, id DESC LIMIT 1"),
                {peerId}, [](const SqliteStatement &row) { return optionalText(row, 0); });
            if (!created || !*created) {
                return std::nullopt;
            }
            return wendl::Timestamp::parseIso(**created);
        });
    co_return co_await std::move(pending);
}

} // namespace wendloper

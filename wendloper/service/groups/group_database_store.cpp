/*
 * Stores private groups in SQLite and returns them as one map of keyed text: `message|group|id`
 * records live as rows of `messages`, other keys as rows of `feature_records`. load() reads both
 * tables and first has importLegacy() convert an old single `state` record if there is one. That
 * import and commit() share _commit(), one transaction in which deletions run before
 * writeMessage() turns records into rows. A source admission that matches a message is applied to
 * its row, tested again before the transaction ends and marked spent only afterwards. Calls share
 * `bound_`, which withSourceAdmission() fills while its body runs.
 */
#include "service/groups/group_database_store.h"

#include "model/message.h"
#include "repository/arrival_history.h"
#include "repository/database.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"

#include "core/timestamp.h"
#include "core/utf8.h"
#include "groups/group_attachment.h"
#include "groups/group_errors.h"
#include "groups/private_group.h"
#include "identity/mesh_identity.h"
#include "safety/arrival_check_in.h"

#include <QSet>

#include <algorithm>
#include <iterator>

namespace wendloper {

using wendl::Json;
namespace json = wendl::json;

namespace {

const QString kNameSpace = QString::fromLatin1(GroupDatabaseStore::nameSpace);

// Status rule of a message the local member wrote, over the values of `statuses`.
void projectOwnStatus(const Json *statuses, GroupMessageRow &row)
{
    // Without `any`, an empty or missing map would count as read by everyone, since both all-flags
    // start true; such a message is pending.
    bool any = false;
    bool allRead = true;
    bool allDelivered = true;
    bool anyFailed = false;
    if (statuses && statuses->is_object()) {
        for (const auto &[member, status] : statuses->items()) {
            any = true;
            allRead = allRead && status == "read";
            allDelivered = allDelivered && (status == "delivered" || status == "read");
            anyFailed = anyFailed || status == "failed";
        }
    }
    // The order ranks the outcomes: read by all, delivered to all, failed, pending. {a: read, b:
    // delivered} gives delivered; {a: delivered, b: failed} gives failed, because one failure
    // already clears allDelivered; {a: read, b: pending} gives pending.
    row.isRead = any && allRead;
    row.isDelivered = any && allDelivered;
    row.status = row.isRead ? QStringLiteral("read")
                 : row.isDelivered ? QStringLiteral("delivered")
                 : anyFailed ? QStringLiteral("failed")
                             : QStringLiteral("pending");
}

// Parses the descriptor and writes it out again, so that two of them can be compared as text
// however their JSON was laid out.
QString descriptorText(const Json &map)
{
    return json::writeString(wendl::GroupAttachment::fromJson(map).toJson());
}

// _messageKey of a row's ids as SQLite's UTF-8 bytes (null for NULL). Every start passes each
// stored row here: the checks read the bytes in place, and the key takes one allocation and one
// decoding. Strict UTF-8 compares as its text does; other bytes read as U+FFFD, so those rows
// are decoded first and compared as text.
QString messageKeyOfBytes(std::int64_t rowId, QByteArrayView conversationId, QByteArrayView uniqueId)
{
    if (conversationId.isNull() || uniqueId.isNull()) {
        return GroupDatabaseStore::_messageKey(rowId, std::nullopt, std::nullopt);
    }
    bool asciiConversation = false;
    bool asciiUnique = false;
    if (!wendl::utf8::isValid(reinterpret_cast<const std::uint8_t *>(conversationId.data()),
                              std::size_t(conversationId.size()), asciiConversation) ||
        !wendl::utf8::isValid(reinterpret_cast<const std::uint8_t *>(uniqueId.data()), std::size_t(uniqueId.size()),
                              asciiUnique)) {
        return GroupDatabaseStore::_messageKey(rowId, wendl::utf8::decode(conversationId),
                                               wendl::utf8::decode(uniqueId));
    }
    // The unique id must be the conversation id, a colon and the message id: `group:g1` with
    // `group:g1:m1` gives `message|g1|m1`. The size test has to come before at(), which needs an
    // index inside the bytes. _messageKey applies the same rule to text, so the two must change
    // together.
    if (!conversationId.startsWith("group:") || uniqueId.size() <= conversationId.size() ||
        !uniqueId.startsWith(conversationId) || uniqueId.at(conversationId.size()) != ':') {
        return GroupDatabaseStore::_messageKey(rowId, std::nullopt, std::nullopt);
    }
    const QByteArrayView group = conversationId.sliced(6);
    const QByteArrayView message = uniqueId.sliced(conversationId.size() + 1);
    static constexpr char16_t kPrefix[] = u"message|";
    constexpr qsizetype prefixLength = qsizetype(std::size(kPrefix) - 1);
    // UTF-8 never has fewer bytes than its text has UTF-16 units, so the byte counts are an upper
    // bound. `é` is two bytes but one unit and leaves one unit unfilled, which the truncate below
    // cuts off; for ASCII the size is exact.
    QString key(prefixLength + group.size() + 1 + message.size(), Qt::Uninitialized);
    QChar *out = std::copy_n(reinterpret_cast<const QChar *>(kPrefix), prefixLength, key.data());
    // ASCII, the usual ids, widens byte for unit.
    const auto append = [ascii = asciiConversation && asciiUnique](QByteArrayView bytes, QChar *to) {
        return ascii ? std::transform(bytes.begin(), bytes.end(), to, [](char c) { return QChar(char16_t(c)); })
                     : wendl::utf8::decodeInto(bytes, to);
    };
    out = append(group, out);
    *out++ = u'|';
    out = append(message, out);
    key.truncate(out - key.constData());
    return key;
}

} // namespace

GroupDatabaseStore::GroupDatabaseStore(DatabaseService &database, LocalMemberId localMemberId)
    : database_(database), localMemberId_(std::move(localMemberId))
{
}

// A file the local member sent has its own map of member states; the outcome replaces what
// writeMessage took from the record's `status`.
void GroupDatabaseStore::projectGroupAttachmentStatus(const Json &record, GroupMessageRow &row)
{
    projectOwnStatus(json::field(record, "attachmentStatus"), row);
}

// Ids that do not fit the group pattern give a key made from the row id, such as
// `quarantine|database:7`, so the row stays in the loaded map without displacing a message or
// another such row.
QString GroupDatabaseStore::_messageKey(std::int64_t rowId, const std::optional<QString> &conversationId,
                                        const std::optional<QString> &uniqueId)
{
    // Every start passes each stored row here: one allocation for the key, none for the checks.
    if (conversationId && uniqueId && conversationId->startsWith(u"group:") &&
        uniqueId->size() > conversationId->size() && uniqueId->startsWith(*conversationId) &&
        uniqueId->at(conversationId->size()) == u':') {
        // 6 skips `group:`, the 1 in the next line skips the colon after the conversation id, and
        // the 8 in the reserve is the length of `message|`.
        const QStringView group = QStringView(*conversationId).mid(6);
        const QStringView message = QStringView(*uniqueId).mid(conversationId->size() + 1);
        QString key;
        key.reserve(8 + group.size() + 1 + message.size());
        key.append(u"message|").append(group).append(u'|').append(message);
        return key;
    }
    return QStringLiteral("quarantine|database:") + QString::number(rowId);
}

// Feature records go into the map first and message rows second, so a message row replaces a
// feature record of the same key. Rows lacking a conversationId or groupData are not loaded.
QCoro::Task<GroupDatabaseStore::StoredRecords> GroupDatabaseStore::load()
{
    std::shared_ptr<Database> database = co_await database_.database();
    std::vector<FeatureRecord> features =
        co_await database->run([](SqliteConnection &connection) {
            std::vector<FeatureRecord> rows;
            connection.forEach(QStringLiteral("SELECT id, data FROM feature_records WHERE namespace = ? "
                                              "ORDER BY updated, rowid"),
                               {kNameSpace}, [&](const SqliteStatement &row) {
                                   rows.push_back({kNameSpace, row.text(0), row.text(1), 0});
                               });
            return rows;
        });
    for (const FeatureRecord &record : features) {
        // The import deletes `state` in the transaction that writes its replacements, so the
        // second load does not come through here again. What was read above predates the import
        // and is dropped.
        if (record.id == u"state") {
            co_await importLegacy(record.data);
            StoredRecords reloaded = co_await load();
            co_return reloaded;
        }
    }
    StoredRecords records;
    for (const FeatureRecord &record : features) {
        records[record.id] = record.data.toUtf8();
    }
    // The message records stay as the bytes SQLite holds; the engine parses them as they are.
    // The order is the dateTime index's own (no sort): among rows of one dateTime the newest row
    // comes first and wins its key, as a later dateTime wins over an earlier one.
    std::vector<std::pair<QString, QByteArray>> rows = co_await database->run([](SqliteConnection &connection) {
        std::vector<std::pair<QString, QByteArray>> found;
        QByteArray time;
        QSet<QString> keysAtTime;
        connection.forEach(QStringLiteral("SELECT id, conversationId, uniqueId, groupData, dateTime FROM messages "
                                          "WHERE conversationId IS NOT NULL AND groupData IS NOT NULL "
                                          "ORDER BY dateTime ASC, id DESC"),
                           {}, [&](const SqliteStatement &row) {
                               const QByteArray conversation = row.blob(1);
                               const QByteArray unique = row.blob(2);
                               QString key = messageKeyOfBytes(row.int64(0), conversation, unique);
                               // Rows come grouped by dateTime, so the set only needs the keys of
                               // the current one. With one key in rows 9 and 5 at the same time
                               // and in row 3 at a later time, row 9 is kept, row 5 is skipped,
                               // and row 3 replaces row 9 in the loop below.
                               if (QByteArray rowTime = row.blob(4); rowTime != time) {
                                   time = std::move(rowTime);
                                   keysAtTime.clear();
                               }
                               if (keysAtTime.contains(key)) {
                                   return; // an older row of the same dateTime
                               }
                               keysAtTime.insert(key);
                               found.push_back({std::move(key), row.blob(3)});
                           });
        return found;
    });
    records.reserve(records.size() + rows.size());
    for (auto &[key, data] : rows) {
        // Assigning is what lets the later dateTime win; a plain insert would keep the first row
        // found.
        records.insert_or_assign(std::move(key), std::move(data));
    }
    co_return records;
}

// Builds and checks all records in memory before writing, so one invalid group raises with nothing
// stored, and `state` is still there for the next load.
QCoro::Task<> GroupDatabaseStore::importLegacy(QString state)
{
    const Json stored = json::parse(state);
    const Json *groups = json::field(stored, "groups");
    if (!groups || !groups->is_array()) {
        wendl::raise<wendl::FormatError>("Invalid legacy group");
    }
    Records records;
    for (const Json &storedGroup : *groups) {
        const wendl::PrivateGroup group = wendl::PrivateGroup::restore(storedGroup);
        const std::optional<wendl::PeerProfile> owner = group.member(group.owner());
        // The manifest's signature must verify against the identity of the owner the group names.
        // An owner who is not among the members, or has no identity, fails the import too.
        if (!owner || !owner->identity ||
            !wendl::MeshIdentity::verifyNow(group.manifest.toUtf8(), group.signature, *owner->identity)) {
            wendl::raise<wendl::FormatError>("Invalid legacy group");
        }
        const QString groupId = group.id();
        const QString groupName = group.name();
        const QList<wendl::PeerProfile> members = group.members();
        records[QStringLiteral("group|") + groupId] = json::writeString(group.toJson(false));
        for (const wendl::GroupMessage &stored : group.messages) {
            Json message = *stored;
            if (Json *status = message.contains("status") ? &message["status"] : nullptr; status && status->is_object()) {
                for (auto &[member, value] : status->items()) {
                    // Deliveries still pending in the old state are stored as failed, so by
                    // projectOwnStatus {a: delivered, b: pending} shows as failed.
                    if (value == "pending") {
                        value = "failed";
                    }
                }
            }
            const QString author = json::textField(message, "author").value_or(QString());
            // writeMessage takes the display names from the record, so they are resolved here
            // while the member list is at hand. An author who is not in that list keeps the id as
            // name.
            QString authorName = author;
            for (const wendl::PeerProfile &member : members) {
                if (member.id == author) {
                    authorName = member.name;
                    break;
                }
            }
            message["authorName"] = json::fromString(authorName);
            message["groupName"] = json::fromString(groupName);
            records[QStringLiteral("message|") + groupId + u'|' + json::textField(message, "id").value_or(QString())] =
                json::writeString(message);
        }
    }
    // Writing the records and deleting `state` in one commit makes the import all or nothing. No
    // admissions take part, and the last argument makes each new row's createdAt the message's own
    // time.
    co_await _commit(std::move(records), {QStringLiteral("state")}, {}, {}, true);
}

QCoro::Task<> GroupDatabaseStore::commit(Records records, QStringList deletions, Admission canAdmit,
                                         wendl::GroupCommitAdmission *admission)
{
    // A copy, so admissions bound or released while this commit is suspended do not alter its
    // list. The objects pointed to must live until the commit ends.
    Admissions admissions = bound_;
    if (auto *source = dynamic_cast<GroupSourceAdmission *>(admission)) {
        // In front of the bound ones, because writeMessage takes the first admission that matches
        // a message. A null admission or one of another type adds nothing to the list.
        admissions.insert(admissions.begin(), source);
    }
    co_await _commit(std::move(records), std::move(deletions), std::move(canAdmit), std::move(admissions), false);
}

// Other commits that start while `body` is suspended see the admission as well, but it applies
// only to the group and message it names. `admission` must outlive the call.
QCoro::Task<> GroupDatabaseStore::withSourceAdmission(GroupSourceAdmission &admission,
                                                      std::function<QCoro::Task<>()> body)
{
    bound_.push_back(&admission);
    std::exception_ptr failure;
    try {
        co_await body();
    } catch (...) {
        // Held until the admission is unbound, so that a failing body does not leave its pointer
        // in `bound_`.
        failure = std::current_exception();
    }
    // Removed by value, not from the end: overlapping calls may have bound or released theirs in
    // the meantime.
    std::erase(bound_, &admission);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> GroupDatabaseStore::_commit(Records records, QStringList deletions, Admission canAdmit,
                                          Admissions admissions, bool importingLegacy)
{
    // These two outlive the transaction because marking and signalling must wait until it has
    // ended without an exception.
    Admissions applied;
    bool arrivalRecorded = false;
    co_await database_.withMessageMutation([&]() -> QCoro::Task<> {
        std::shared_ptr<Database> database = co_await database_.database();
        const std::int64_t updated = database_.timeSource().now().millis();
        co_await database->transaction([&](DatabaseTransaction &transaction) -> QCoro::Task<> {
            if (canAdmit && !canAdmit()) {
                throw wendl::GroupAdmissionCancelled();
            }
            SqliteConnection &connection = transaction.connection();
            // Deletions run before writes, so a key present in both lists ends up stored.
            for (const QString &key : deletions) {
                const QStringList parts = key.split(u'|');
                // A message id may contain bars: `message|g1|a|b` is message `a|b` of group `g1`,
                // so the id is cut by length and not taken from parts[2]. A message key with fewer
                // than three parts is looked for among the feature records.
                if (key.startsWith(u"message|") && parts.size() >= 3) {
                    const QString groupId = parts[1];
                    const QString messageId = key.mid(8 + groupId.size() + 1);
                    connection.run(QStringLiteral("DELETE FROM messages WHERE conversationId = ? AND uniqueId = ?"),
                                   {QStringLiteral("group:") + groupId,
                                    QStringLiteral("group:") + groupId + u':' + messageId});
                } else {
                    connection.run(QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ?"),
                                   {kNameSpace, key});
                }
            }
            for (const auto &[key, text] : records) {
                if (!key.startsWith(u"message|")) {
                    connection.run(QStringLiteral("INSERT OR REPLACE INTO feature_records (namespace, id, data, "
                                                  "updated) VALUES (?, ?, ?, ?)"),
                                   {kNameSpace, key, text, updated});
                    continue;
                }
                const QString rest = key.mid(8);
                // The first bar after the prefix ends the group id and the remainder is the
                // message id, as for deletions. A key without that bar abandons the whole commit.
                const qsizetype bar = rest.indexOf(u'|');
                if (bar < 0) {
                    wendl::raise<wendl::FormatError>("Invalid group message key");
                }
                writeMessage(transaction, rest.left(bar), rest.mid(bar + 1), text, admissions, importingLegacy,
                             applied, arrivalRecorded);
            }
            // Asked a second time after the last write, to catch a cancellation that came while
            // the writes ran. An empty `canAdmit` means there is no such test.
            if (canAdmit && !canAdmit()) {
                throw wendl::GroupAdmissionCancelled();
            }
            // An admission that held when its row was written must still hold now; if not, the
            // whole commit is cancelled, not just its message.
            for (GroupSourceAdmission *admission : applied) {
                if (!admission->canCommit()) {
                    throw wendl::GroupAdmissionCancelled();
                }
            }
            co_return;
        });
    });
    // writeMessage skips spent admissions, so marking them before the transaction succeeded would
    // make a retry after a failure pass them by.
    for (GroupSourceAdmission *admission : applied) {
        admission->markSpent();
    }
    if (arrivalRecorded) {
        database_.signalArrivalIngress();
    }
}

// The order of the steps matters: first the columns from the record, then what the stored row must
// keep, then the admission, which thus finds the local attachment state already in the row. Last,
// the row is updated or inserted.
void GroupDatabaseStore::writeMessage(DatabaseTransaction &transaction, const QString &groupId,
                                      const QString &messageId, const QString &text, const Admissions &admissions,
                                      bool importingLegacy, Admissions &applied, bool &arrivalRecorded) const
{
    const Json record = json::parse(text, QStringLiteral("Invalid group message"));
    if (!record.is_object()) {
        wendl::raise<wendl::FormatError>("Invalid group message");
    }
    const QString localId = localMemberId();
    const QString author = json::textField(record, "author").value_or(QString());
    const QString conversation = QStringLiteral("group:") + groupId;
    const wendl::Timestamp now = database_.timeSource().now();

    GroupMessageRow row;
    // Whether a message is sent follows from its author alone, and decides between the per-member
    // status rule and the single `read` flag.
    row.sent = author == localId;
    row.toDeviceId = conversation;
    row.toDisplayName = json::textField(record, "groupName").value_or(groupId);
    row.fromDeviceId = author;
    row.fromDisplayName = json::textField(record, "authorName").value_or(author);
    row.message = json::textField(record, "text");
    row.dateTime = encodeMessageTimestamp(wendl::Timestamp::fromMillis(json::intField(record, "time").value_or(0)));
    if (row.sent) {
        projectOwnStatus(json::field(record, "status"), row);
    } else {
        row.isRead = json::isTrue(record, "read");
        row.isDelivered = true;
        row.status = row.isRead ? QStringLiteral("read") : QStringLiteral("delivered");
    }
    row.uniqueId = conversation + u':' + messageId;
    row.updatedAt = now.toIsoLocal();
    row.conversationId = conversation;
    // The text is stored exactly as given unless _preserveLocalAttachment has local flags to merge
    // into it.
    row.groupData = text;

    _preserveLocalAttachment(transaction, record, row);
    for (GroupSourceAdmission *admission : admissions) {
        // A message gets at most one admission, and an admission serves at most one message per
        // commit. A match that is no longer current cancels the commit; the loop does not go on to
        // the next one.
        if (admission->spent() || admission->groupId() != groupId || admission->messageId() != messageId ||
            std::find(applied.begin(), applied.end(), admission) != applied.end()) {
            continue;
        }
        if (!admission->current()) {
            throw wendl::GroupAdmissionCancelled();
        }
        admission->apply(transaction, record, row);
        applied.push_back(admission);
        break;
    }

    SqliteConnection &connection = transaction.connection();
    // The two statements below leave out the file columns, so rewriting a message keeps its stored
    // file unless `row.file` is set. This finds the row by its ids and must therefore run after
    // the row exists.
    const auto writeFile = [&] {
        if (!row.file) {
            return;
        }
        const GroupMessageFile &file = *row.file;
        connection.run(QStringLiteral("UPDATE messages SET filePath = ?, fileName = ?, fileSize = ?, fileHash = ?, "
                                      "ptt = ?, pttPlayed = 0 WHERE conversationId = ? AND uniqueId = ?"),
                       {file.path, file.name, file.size, file.hash, std::int64_t(file.ptt), row.conversationId,
                        row.uniqueId});
    };
    // One list feeds both statements, so its order must match their columns: fifteen values,
    // followed by two ids for the UPDATE's WHERE or by createdAt for the INSERT.
    const SqliteValues values = {std::int64_t(row.sent), row.toDeviceId, row.toDisplayName, row.fromDeviceId,
                                 row.fromDisplayName, sqliteValue(row.message), row.dateTime,
                                 std::int64_t(row.isDelivered), std::int64_t(row.isRead), row.status, row.uniqueId,
                                 row.updatedAt, row.messageType, row.conversationId, row.groupData};
    SqliteValues update = values;
    update.push_back(row.conversationId);
    update.push_back(row.uniqueId);
    const int changed = connection.run(
        QStringLiteral("UPDATE messages SET sent = ?, toDeviceId = ?, toDisplayName = ?, fromDeviceId = ?, "
                       "fromDisplayName = ?, message = ?, dateTime = ?, isDelivered = ?, isRead = ?, status = ?, "
                       "uniqueId = ?, updatedAt = ?, messageType = ?, conversationId = ?, groupData = ? "
                       "WHERE conversationId = ? AND uniqueId = ?"),
        update);
    // Trying the UPDATE first keeps the row's id and createdAt when a message is written again.
    // Returning here also means that an arrival is recorded only with the first insert, not with
    // each rewrite.
    if (changed > 0) {
        writeFile();
        return;
    }
    SqliteValues insert = values;
    insert.push_back(importingLegacy ? row.dateTime : encodeMessageTimestamp(now));
    connection.run(QStringLiteral("INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, "
                                  "fromDisplayName, message, dateTime, isDelivered, isRead, status, uniqueId, "
                                  "updatedAt, messageType, conversationId, groupData, createdAt) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                   insert);
    writeFile();
    if (row.sent) {
        return;
    }
    const Json *arrival = json::field(record, "arrival");
    ArrivalIngressStore *ingress = database_.arrivalIngressStore();
    if (!arrival || !ingress) {
        return;
    }
    // An arrival that does not parse is passed over; the message itself stays stored.
    const std::optional<wendl::ArrivalCheckIn> checkIn = wendl::ArrivalCheckIn::tryParse(*arrival);
    if (!checkIn) {
        return;
    }
    // Uses the message's own transaction, so the arrival and the message are stored together or
    // not at all.
    ingress->record(transaction, author, json::textField(record, "authorName").value_or(author), messageId,
                    checkIn->toJson(), groupId, json::textField(record, "groupName").value_or(groupId));
    arrivalRecorded = true;
}

// Carries local attachment state over when a message is written again from a record that may lack
// it. This concerns stored rows that hold a file or were stopped; for others the row stays as
// writeMessage filled it. A record that no longer matches the stored attachment raises StateError
// and abandons the commit.
void GroupDatabaseStore::_preserveLocalAttachment(DatabaseTransaction &transaction, const Json &record,
                                                  GroupMessageRow &row) const
{
    struct Existing {
        bool sent = false;
        QString fromDeviceId;
        std::optional<QString> groupData;
        std::optional<QString> messageType;
        std::optional<QString> filePath;
        std::optional<QString> fileHash;
        std::optional<std::int64_t> fileSize;
        bool isRead = false;
    };
    auto optionalText = [](const SqliteStatement &statement, int column) {
        return statement.isNull(column) ? std::nullopt : std::optional<QString>(statement.text(column));
    };
    const std::optional<Existing> existing = transaction.connection().first(
        QStringLiteral("SELECT sent, fromDeviceId, groupData, messageType, filePath, fileHash, fileSize, isRead "
                       "FROM messages WHERE conversationId = ? AND uniqueId = ? LIMIT 1"),
        {row.conversationId, row.uniqueId}, [&](const SqliteStatement &statement) {
            Existing found;
            found.sent = statement.int64(0) != 0;
            found.fromDeviceId = statement.text(1);
            found.groupData = optionalText(statement, 2);
            found.messageType = optionalText(statement, 3);
            found.filePath = optionalText(statement, 4);
            found.fileHash = optionalText(statement, 5);
            found.fileSize = statement.isNull(6) ? std::nullopt : std::optional<std::int64_t>(statement.int64(6));
            found.isRead = statement.int64(7) != 0;
            return found;
        });
    if (!existing) {
        return;
    }
    const bool holdsFile = existing->messageType == u"file" && existing->filePath.has_value();
    const bool receivedFile = holdsFile && !existing->sent;
    const bool sentFile = holdsFile && existing->sent;
    Json existingData;
    if (existing->groupData) {
        try {
            existingData = json::parse(*existing->groupData);
        } catch (const wendl::FormatError &) {
            // Unreadable stored data counts as none. If the row holds a file, the missing old
            // descriptor then raises below.
            existingData = nullptr;
        }
    }
    const bool stopped = json::isTrue(existingData, "attachmentStopped");
    if (!receivedFile && !sentFile && !stopped) {
        return;
    }
    const Json *oldDescriptor = json::field(existingData, "attachment");
    const Json *newDescriptor = json::field(record, "attachment");
    if (!oldDescriptor || !oldDescriptor->is_object() || !newDescriptor || !newDescriptor->is_object()) {
        wendl::raise<wendl::StateError>("Group attachment descriptor unavailable");
    }
    // The author is compared with the stored column and the id with the stored record, so the file
    // stays tied to the very message it came with.
    bool same = existing->fromDeviceId == json::textField(record, "author").value_or(QString()) &&
                json::textField(existingData, "id") == json::textField(record, "id");
    std::optional<wendl::GroupAttachment> descriptor;
    if (same) {
        try {
            descriptor = wendl::GroupAttachment::fromJson(*newDescriptor);
            same = descriptorText(*oldDescriptor) == json::writeString(descriptor->toJson());
        } catch (const wendl::FormatError &) {
            // A descriptor that does not parse, old or new, is reported as changed and not as a
            // format error.
            same = false;
        }
    }
    if (!same) {
        wendl::raise<wendl::StateError>("Group attachment descriptor changed");
    }
    Json merged = record;
    if (stopped) {
        merged["attachmentStopped"] = true;
    }
    if (receivedFile || sentFile) {
        // The stored hash and size must equal the descriptor's; a NULL in either column counts as
        // a mismatch, and an empty path is refused as well.
        if (existing->fileHash != descriptor->fileHash() || existing->fileSize != descriptor->fileSize() ||
            !existing->filePath || existing->filePath->isEmpty()) {
            wendl::raise<wendl::StateError>("Group attachment completion unavailable");
        }
        row.messageType = QStringLiteral("file");
        if (sentFile) {
            projectGroupAttachmentStatus(record, row);
        } else {
            // Read never goes back: a stored row that is read stays read even if the record says
            // otherwise. The flag is also merged into the JSON, so that the column and the text
            // load() returns agree.
            const bool read = json::isTrue(record, "read") || existing->isRead;
            row.isDelivered = true;
            row.isRead = read;
            row.status = read ? QStringLiteral("read") : QStringLiteral("delivered");
            merged["attachmentComplete"] = true;
            if (read) {
                merged["read"] = true;
            }
        }
    }
    // For a row that was stopped but holds no file, the stopped flag is the only addition; its
    // status columns stay as the record gave them.
    row.groupData = json::writeString(merged);
}

} // namespace wendloper

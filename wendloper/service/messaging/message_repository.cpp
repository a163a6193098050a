/*
 * Runs message reads, writes and erasures against the database service and decides what a failure
 * means to the caller. A failed read is generally reported and comes back empty, a failed save
 * gives none, and a failed status or file update, or a failed erasure, is reported and thrown
 * again. Stored, read or erased messages raise changes() once the database call has succeeded. An
 * erasure is built as nested steps from the inside out, with the row deletion innermost, and the
 * finished chain is handed to the history guards. Closing shuts those guards before listeners are
 * detached.
 */
#include "service/messaging/message_repository.h"

#include "repository/database_errors.h"
#include "service/core/app_error.h"
#include "service/core/app_services.h"
#include "service/attachments/attachment_store.h"
#include "service/account/community_policy_service.h"
#include "service/storage/database_service.h"
#include "service/shell/error_handler_service.h"
#include "service/messaging/message_repository_participants.h"
#include "service/core/service_log.h"
#include "service/shell/shell_ports.h"

#include "core/errors.h"

namespace wendloper {

namespace {

// Must run inside a catch block, since it takes its text from the exception being handled. With an
// exception message of "disk full", the prefix "Failed to save message: " gives "Failed to save
// message: disk full".
QString failure(const char *prefix)
{
    return QLatin1String(prefix) + wendl::exceptionMessage(std::current_exception());
}

// Builds the details object for a report from string values; a key given twice keeps its later
// value.
wendl::Json context(std::initializer_list<std::pair<const char *, QString>> entries)
{
    wendl::Json out = wendl::Json::object();
    for (const auto &[key, value] : entries) {
        out[key] = wendl::json::fromString(value);
    }
    return out;
}

std::vector<QString> toVector(const QStringList &list)
{
    return std::vector<QString>(list.begin(), list.end());
}

} // namespace

// The guards exist from construction on, so the erasures and onClose() use them without a null
// check.
MessageRepository::MessageRepository(AppServices &services)
    : AppComponent(services), historyGuards_(std::make_unique<MessageHistoryGuards>())
{
}

// Destroying historyGuards_ needs the complete MessageHistoryGuards type, which is visible at this
// definition.
MessageRepository::~MessageRepository() = default;

// Looked up on first use and then kept as a pointer that owns nothing, so the service must outlive
// its last use here.
DatabaseService &MessageRepository::database()
{
    if (!database_) {
        database_ = &services().read<DatabaseService>();
    }
    return *database_;
}

// Cached like database(), but the lookup first happens when there is something to report.
ErrorHandlerService &MessageRepository::errorHandler()
{
    if (!errorHandler_) {
        errorHandler_ = &services().read<ErrorHandlerService>();
    }
    return *errorHandler_;
}

// The operation name need not match the calling method: both saves report as insertMessage, and
// updateRetryCountAndStatus reports as updateMessageStatus.
void MessageRepository::report(const QString &text, const char *operation, const std::optional<wendl::Json> &details)
{
    errorHandler().handleDatabaseError(text, QLatin1String(operation), details);
}

// For leftovers that do not stop an erasure, such as a file that could not be deleted. The time
// comes from the database's time source, so reports and the database share one clock.
void MessageRepository::reportSystem(const QString &text)
{
    errorHandler().handleError(AppError{text, ErrorSeverity::low, ErrorCategory::system, std::nullopt, std::nullopt,
                                        database().timeSource().now()});
}

// A coroutine may resume after the component has closed; its change is then dropped instead of
// reaching listeners.
void MessageRepository::emitChange()
{
    if (!closed()) {
        Q_EMIT changes();
    }
}

// Empty when no ProfileGate is registered. deleteConversation checks for that before comparing
// ids, while hasConversationHistory passes the value on as it is.
QString MessageRepository::currentUserId() const
{
    return services().contains<ProfileGate>() ? services().read<ProfileGate>().bindableLocalDeviceId().value()
                                              : QString();
}

// ---- reads ---------------------------------------------------------------------------------

QCoro::Task<std::optional<Message>> MessageRepository::getMessageByUniqueId(QString uniqueId)
{
    // The report is the only sign of a failed read; to the caller the result looks the same as a
    // message that is not there.
    try {
        auto read = database().getMessageByUniqueId(uniqueId);
        co_return co_await std::move(read);
    } catch (...) {
        report(failure("Failed to get message by unique ID: "), "getMessageByUniqueId",
               context({{"uniqueId", uniqueId}}));
    }
    co_return std::nullopt;
}

QCoro::Task<std::vector<Message>> MessageRepository::getMessagesForChat(QString firstId, QString secondId,
                                                                       std::optional<ChatPageKey> before)
{
    // An empty page can also come from a failed read, so it does not prove that the start of the
    // history was reached.
    try {
        auto read = database().getMessagesForChat(firstId, secondId, kPageSize, before);
        co_return co_await std::move(read);
    } catch (...) {
        report(failure("Failed to get messages for chat: "), "getMessagesForChat",
               context({{"deviceId1", firstId}, {"deviceId2", secondId}}));
    }
    co_return {};
}

QCoro::Task<std::vector<ConversationSummary>> MessageRepository::getConversationPartners(QString currentUserId)
{
    try {
        // Without a community policy service both lists go to the query empty.
        std::vector<QString> hidden;
        std::vector<QString> muted;
        if (services().contains<CommunityPolicyService>()) {
            const CommunityPolicyService &policy = services().read<CommunityPolicyService>();
            hidden = toVector(policy.hiddenContentIds());
            muted = toVector(policy.mutedAuthorIds());
        }
        auto read = database().getConversationPartners(currentUserId, std::move(hidden), std::move(muted));
        co_return co_await std::move(read);
    } catch (...) {
        // A read that fails once the component has closed ends quietly with an empty list; before
        // that, the failure is reported.
        if (!closed()) {
            report(failure("Failed to get conversation partners: "), "getConversationPartners",
                   context({{"currentUserId", currentUserId}}));
        }
    }
    co_return {};
}

QCoro::Task<std::map<QString, std::int64_t>> MessageRepository::getMessageStatistics(QString deviceId)
{
    try {
        auto read = database().getMessageStatistics(deviceId);
        co_return co_await std::move(read);
    } catch (...) {
        report(failure("Failed to get message statistics: "), "getMessageStatistics");
    }
    co_return {};
}

QCoro::Task<bool> MessageRepository::hasConversationHistory(QString partnerId)
{
    // False covers both "no history" and "could not check".
    try {
        auto read = database().hasConversation(currentUserId(), partnerId);
        co_return co_await std::move(read);
    } catch (...) {
        report(failure("Failed to check conversation history: "), "hasConversationHistory",
               context({{"partnerId", partnerId}}));
    }
    co_return false;
}

QCoro::Task<std::vector<Message>> MessageRepository::getPrivateMessagesByIds(std::vector<QString> uniqueIds)
{
    // No catch here, unlike the other reads: a failure reaches the caller unreported, so an empty
    // result is never a hidden error.
    auto read = database().getPrivateMessagesByIds(std::move(uniqueIds));
    co_return co_await std::move(read);
}

// ---- changes -------------------------------------------------------------------------------

QCoro::Task<std::optional<std::int64_t>> MessageRepository::saveMessage(Message message, std::function<bool()> canAdmit,
                                                                        MessageRowStore::Alongside alongside)
{
    // Kept aside because message is moved into the insert and the catch block below still needs
    // the id.
    const QString uniqueId = message.uniqueId;
    std::optional<std::int64_t> id;
    try {
        // The digest has to be taken before message is moved from.
        const QString digest = message.textHash();
        MessageRowStore &rows = database().messageRows();
        auto insert = rows.insertMessage(std::move(message), std::move(canAdmit), digest, std::move(alongside));
        id = co_await std::move(insert);
    } catch (const MessageAdmissionCancelled &) {
        // A cancelled admission is passed on unreported, which keeps it apart from none, the
        // result of a failure that was reported.
        throw;
    } catch (...) {
        report(failure("Failed to save message: "), "insertMessage", context({{"messageId", uniqueId}}));
        co_return std::nullopt;
    }
    // Reached only after a successful insert, because both catch blocks leave the method.
    emitChange();
    co_return id;
}

QCoro::Task<std::optional<MessageRowStore::Insertion>>
MessageRepository::saveIncoming(Message message, std::function<bool()> canAdmit, MessageRowStore::Alongside alongside)
{
    const QString uniqueId = message.uniqueId;
    std::optional<MessageRowStore::Insertion> insertion;
    try {
        const QString digest = message.textHash();
        MessageRowStore &rows = database().messageRows();
        auto insert = rows.insertIncoming(std::move(message), std::move(canAdmit), digest, std::move(alongside));
        insertion = co_await std::move(insert);
    } catch (const MessageAdmissionCancelled &) {
        // As in saveMessage, cancellation is not reported as a database failure.
        throw;
    } catch (...) {
        report(failure("Failed to save message: "), "insertMessage", context({{"messageId", uniqueId}}));
        co_return std::nullopt;
    }
    // A message that was already stored changes nothing for listeners, so no signal is sent. The
    // insertion is still returned, and the caller can tell the repeat by its existing member.
    if (!insertion->existing) {
        emitChange();
    }
    co_return insertion;
}

QCoro::Task<> MessageRepository::updateMessageStatus(QString uniqueId, MessageStatus status)
{
    // Sends no changes() of its own, so a caller that needs listeners to refresh cannot count on
    // this call.
    try {
        auto pending = database().updateMessageByUniqueId(uniqueId, status);
        co_await std::move(pending);
    } catch (...) {
        report(failure("Failed to update message status: "), "updateMessageStatus",
               context({{"uniqueId", uniqueId}, {"newStatus", messageStatusText(status)}}));
        // Thrown again so the caller does not carry on as if the new status were stored. The
        // failure has already been reported at this point.
        throw;
    }
}

QCoro::Task<WrittenMessageRow> MessageRepository::updateRetryCountAndStatus(QString uniqueId, int retryCount,
                                                                                      MessageStatus status)
{
    try {
        // Count and status go to the row store in one call, and the row it hands back is returned,
        // which spares the caller a second read.
        auto pending = database().messageRows().updateRetryCountAndStatus(uniqueId, retryCount, status);
        co_return co_await std::move(pending);
    } catch (...) {
        report(failure("Failed to update message status: "), "updateMessageStatus",
               context({{"uniqueId", uniqueId}, {"newStatus", messageStatusText(status)}}));
        throw;
    }
}

QCoro::Task<> MessageRepository::updateMessageWithFile(QString uniqueId, QString filePath)
{
    try {
        auto pending = database().updateMessageWithFile(uniqueId, filePath);
        co_await std::move(pending);
    } catch (...) {
        report(failure("Failed to update message with file: "), "updateMessageWithFile",
               context({{"uniqueId", uniqueId}, {"filePath", filePath}}));
        throw;
    }
}

QCoro::Task<> MessageRepository::updateMessageFilePayloadId(QString uniqueId, std::int64_t payloadId)
{
    try {
        auto pending = database().updateMessageFilePayloadId(uniqueId, payloadId);
        co_await std::move(pending);
    } catch (...) {
        wendl::Json details = context({{"uniqueId", uniqueId}});
        // context() takes strings only, so the number is added to the finished object.
        details["filePayloadId"] = payloadId;
        report(failure("Failed to update message file payload ID: "), "updateMessageFilePayloadId", details);
        throw;
    }
}

QCoro::Task<> MessageRepository::markPrivateMessagesRead(std::vector<QString> uniqueIds)
{
    // Errors pass to the caller unreported and skip the signal. An empty id list still sends
    // changes() when the call succeeds.
    auto pending = database().markPrivateMessagesRead(std::move(uniqueIds));
    co_await std::move(pending);
    emitChange();
}

QCoro::Task<> MessageRepository::upsertDeviceInfo(Device device)
{
    // Copied first, since device is moved into the call and the report needs its id.
    const QString deviceId = device.id;
    try {
        auto pending = database().upsertDeviceInfo(std::move(device));
        co_await std::move(pending);
    } catch (...) {
        // The failure ends here: the caller continues normally and cannot tell that the device was
        // not stored.
        report(failure("Failed to upsert device info: "), "upsertDeviceInfo", context({{"deviceId", deviceId}}));
    }
}

QCoro::Task<> MessageRepository::enforceMessageRetentionPolicy(QString firstId, QString secondId, int keep)
{
    // A failure is reported but not thrown, so returning normally does not prove that old messages
    // were removed. No changes() is sent for those that were.
    try {
        auto pending = database().enforceMessageRetentionPolicy(firstId, secondId, keep);
        co_await std::move(pending);
    } catch (...) {
        report(failure("Failed to enforce message retention policy: "), "enforceMessageRetentionPolicy");
    }
}

// ---- erasures ------------------------------------------------------------------------------
//
// Each erasure runs inside the history guards, then inside the hooks of the registered features,
// outermost first: notification actions, SOS, arrivals and, for the whole history, file transfers.

QCoro::Task<> MessageRepository::deleteConversation(QString firstId, QString secondId)
{
    try {
        const QString own = currentUserId();
        // The hooks need the other side of the conversation, whichever way round the ids come.
        // With own id A, both (A, B) and (B, A) give B. When the own id is unknown, firstId is
        // used.
        const QString peer = !own.isEmpty() && firstId == own ? secondId : firstId;
        // The innermost step, used as it stands when no feature has registered a hook. Ids are
        // captured by value because the step runs later, from inside the guards.
        Step erase = [this, firstId, secondId]() { return eraseConversationRows(firstId, secondId, {}); };
        if (services().contains<ArrivalHistoryParticipant>()) {
            // Replaces the plain step instead of wrapping it: the participant supplies the
            // ArrivalErasure that the row deletion must carry, where the plain step passes an
            // empty one.
            erase = [this, firstId, secondId, peer]() {
                return services().read<ArrivalHistoryParticipant>().eraseHistory(
                    [this, firstId, secondId](ArrivalErasure erasure) {
                        return eraseConversationRows(firstId, secondId, erasure);
                    },
                    peer, {});
            };
        }
        if (services().contains<SosHistoryParticipant>()) {
            // erase is captured by copy, so the new step holds the previous one. Captured by
            // reference, it would refer to the variable it is being assigned to and call itself
            // without end.
            erase = [this, erase, peer]() {
                return services().read<SosHistoryParticipant>().duringHistoryErasure(erase, peer, {});
            };
        }
        // Wrapped last and therefore entered first. Changing the order of these blocks changes the
        // nesting of the hooks.
        if (services().contains<NotificationActionErasure>()) {
            erase = [this, erase, peer]() {
                return services().read<NotificationActionErasure>().duringHistoryErasure(
                    erase, NotificationScope::contact, peer, {});
            };
        }
        MessageHistoryScope scope{false, false, false, firstId, secondId, std::nullopt};
        auto pending = historyGuards_->run<void>(std::move(scope), erase);
        co_await std::move(pending);
    } catch (...) {
        report(failure("Failed to delete conversation: "), "deleteConversation",
               context({{"deviceId1", firstId}, {"deviceId2", secondId}}));
        throw;
    }
}

QCoro::Task<> MessageRepository::eraseConversationRows(QString firstId, QString secondId, ArrivalErasure erasure)
{
    // Every file of the conversation, read page by page while its rows still name them.
    std::vector<QString> paths;
    // The last path read is the cursor for the next page, so the query has to return paths in a
    // stable order beyond it. With a page size of 2 and files a to e, the reads give a b, c d and
    // e; one is less than two, so the loop stops. A count that fills the last page exactly costs
    // one more, empty read. The page size must be above zero or the loop would not end.
    for (;;) {
        const QString after = paths.empty() ? QString() : paths.back();
        auto read = database().conversationAttachmentPaths(firstId, secondId, after, kErasedFilesPage);
        const std::vector<QString> page = co_await std::move(read);
        paths.insert(paths.end(), page.begin(), page.end());
        if (int(page.size()) < kErasedFilesPage) {
            break;
        }
    }
    // Comes after the listing and before the files: once the rows are gone, paths is what still
    // names the files, and if this throws no file has been touched.
    auto pending = database().deleteConversation(firstId, secondId, erasure);
    co_await std::move(pending);
    // Sent before the files are deleted, so listeners need not wait for the disk.
    emitChange();
    for (const QString &path : paths) {
        auto deleting = deleteAttachment(path);
        // A file that stays behind is reported and the loop goes on; the erasure still counts as
        // done.
        if (!co_await std::move(deleting)) {
            reportSystem(QStringLiteral("Failed to delete file: ") + path);
        }
    }
}

QCoro::Task<bool> MessageRepository::deleteAllMessages()
{
    // Shared between this frame and the nested steps, which are copied as they are wrapped. It
    // turns false when something was left behind although the rows were deleted; a failed erasure
    // throws instead.
    auto complete = std::make_shared<bool>(true);
    try {
        // The file transfers stop inside the arrival erasure, which hands its part to the delete.
        ArrivalErasureAction rows = [this, complete](ArrivalErasure erasure) {
            Step erase = [this, complete, erasure]() { return eraseAllRows(complete, erasure); };
            if (services().contains<MessageFileHistory>()) {
                return services().read<MessageFileHistory>().duringFileHistoryErasure(erase);
            }
            return erase();
        };
        // Without an arrival participant the rows are deleted with an empty ArrivalErasure; with
        // one, the participant calls rows itself and supplies the value.
        Step erase = [rows]() { return rows({}); };
        if (services().contains<ArrivalHistoryParticipant>()) {
            erase = [this, rows]() { return services().read<ArrivalHistoryParticipant>().eraseHistory(rows, {}, {}); };
        }
        if (services().contains<SosHistoryParticipant>()) {
            erase = [this, erase]() { return services().read<SosHistoryParticipant>().duringHistoryErasure(erase, {}, {}); };
        }
        if (services().contains<NotificationActionErasure>()) {
            erase = [this, erase]() {
                return services().read<NotificationActionErasure>().duringHistoryErasure(erase, {}, {}, {});
            };
        }
        auto pending = historyGuards_->run<void>(MessageHistoryScope::allHistory(), erase);
        co_await std::move(pending);
    } catch (...) {
        report(failure("Failed to delete all messages: "), "deleteAllMessages");
        throw;
    }
    // Read only after the whole chain has finished, since the innermost step may still clear the
    // flag.
    co_return *complete;
}

QCoro::Task<> MessageRepository::eraseAllRows(std::shared_ptr<bool> complete, ArrivalErasure erasure)
{
    // Listed before the rows go. Being a set, it holds a file named by several messages once, so
    // it is deleted once.
    auto listing = database().attachmentPaths();
    const std::set<QString> paths = co_await std::move(listing);
    if (services().contains<SafetyStatusErasure>()) {
        auto clearing = services().read<SafetyStatusErasure>().clearPending();
        co_await std::move(clearing);
    }
    if (services().contains<TransportHistory>()) {
        TransportHistory &transport = services().read<TransportHistory>();
        // A group engine that has not started is not asked to clear its history. The erasure
        // continues, and the caller learns from the false result that it was not complete.
        if (transport.groupEngineStarted()) {
            auto pending = transport.groupEngine().clearHistory();
            co_await std::move(pending);
        } else {
            *complete = false;
        }
        auto pending = transport.clearAreaHistory();
        co_await std::move(pending);
    }
    // Reached only when the clearing steps above succeeded; a throw in any of them leaves the
    // message rows in place.
    auto pending = database().deleteAllMessages(erasure);
    co_await std::move(pending);
    emitChange();
    for (const QString &path : paths) {
        auto deleting = deleteAttachment(path);
        if (!co_await std::move(deleting)) {
            // Unlike the report for a single conversation, this one does not name the path.
            reportSystem(QStringLiteral("Failed to delete an owned attachment"));
            *complete = false;
        }
    }
}

QCoro::Task<> MessageRepository::deleteMessage(QString uniqueId)
{
    try {
        // Read straight from the database, because getMessageByUniqueId() would turn a failed read
        // into a missing message; here it throws and stops the erasure.
        auto read = database().getMessageByUniqueId(uniqueId);
        const std::optional<Message> stored = co_await std::move(read);
        Step erase = [this, uniqueId]() { return eraseMessageRow(uniqueId, {}); };
        if (services().contains<ArrivalHistoryParticipant>()) {
            erase = [this, uniqueId]() {
                return services().read<ArrivalHistoryParticipant>().eraseHistory(
                    [this, uniqueId](ArrivalErasure erasure) { return eraseMessageRow(uniqueId, erasure); }, {},
                    uniqueId);
            };
        }
        if (services().contains<SosHistoryParticipant>()) {
            erase = [this, erase, uniqueId]() {
                return services().read<SosHistoryParticipant>().duringHistoryErasure(erase, {}, uniqueId);
            };
        }
        if (services().contains<NotificationActionErasure>()) {
            erase = [this, erase, uniqueId]() {
                return services().read<NotificationActionErasure>().duringHistoryErasure(erase, {}, {}, uniqueId);
            };
        }
        // For a stored message from A to B the scope carries A, B and the id. If no row is found,
        // it carries the id alone and the erasure still runs.
        MessageHistoryScope scope = MessageHistoryScope::message(
            stored ? std::optional(stored->fromDeviceId) : std::nullopt,
            stored ? std::optional(stored->toDeviceId) : std::nullopt, uniqueId);
        auto pending = historyGuards_->run<void>(std::move(scope), erase);
        co_await std::move(pending);
    } catch (...) {
        report(failure("Failed to delete message: "), "deleteMessage", context({{"uniqueId", uniqueId}}));
        throw;
    }
}

QCoro::Task<> MessageRepository::eraseMessageRow(QString uniqueId, ArrivalErasure erasure)
{
    // Read again inside the guards: the file path may have been set since deleteMessage() looked,
    // and the current one is needed.
    auto read = database().getMessageByUniqueId(uniqueId);
    const std::optional<Message> stored = co_await std::move(read);
    if (stored && stored->filePath && !stored->filePath->isEmpty()) {
        const QString path = *stored->filePath;
        auto deleting = deleteAttachment(path);
        // A failed file deletion is reported but does not keep the row, which is deleted next.
        if (!co_await std::move(deleting)) {
            reportSystem(QStringLiteral("Failed to delete file: ") + path);
        }
    }
    // Called even when no row was found, so that the erasure value still reaches the database.
    auto pending = database().deleteMessage(uniqueId, erasure);
    co_await std::move(pending);
    emitChange();
}

QCoro::Task<bool> MessageRepository::deleteAttachment(QString path)
{
    if (!services().contains<AttachmentStore>()) {
        // With no attachment store registered there is nothing to delete through, and callers
        // treat that as success.
        co_return true;
    }
    bool deleted = true;
    try {
        auto pending = services().read<AttachmentStore>().deletePath(path);
        co_await std::move(pending);
    } catch (...) {
        // The cause is only logged here. The caller gets false, writes its own report and moves on
        // to its remaining work.
        qCWarning(lcService).noquote() << "Attachment deletion failed:"
                                       << wendl::describeException(std::current_exception());
        deleted = false;
    }
    co_return deleted;
}

QCoro::Task<> MessageRepository::onClose()
{
    // The guards are closed and awaited first, while listeners are still connected and the base
    // class has not yet run its own closing step.
    wendl::Future<void> guards = historyGuards_->close();
    co_await guards;
    // The null receiver and slot match all connections to changes(), whoever made them.
    disconnect(this, &MessageRepository::changes, nullptr, nullptr);
    co_await AppComponent::onClose();
}

} // namespace wendloper

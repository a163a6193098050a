/*
 * Runs the open private conversation: keeps its rows newest first, pages older ones in from
 * storage, sends text, files and voice clips, marks arrivals read and raises notifications.
 * Signals of MessageService feed _onNewMessageReceived() and _onMessageUpdated(), which change the
 * rows and then call update(). File sends pass through _sendPortableAttachment() on the secure
 * transport and through _processAndSendFile() otherwise, with isSendingFile_ admitting one at a
 * time. Coroutines that use members after a wait take an alive_ watch first, as the controller may
 * be gone when they resume. loadGeneration_ changes when a chat is opened or closed, which makes
 * pages still being read for the earlier chat stale.
 */
#include "controller/messages_controller.h"

#include "controller/chat_ports.h"
#include "controller/settings_controller.h"
#include "l10n/generated/app_localizations.h"
#include "media/attachment_file.h"
#include "media/media_exceptions.h"
#include "media/video_metadata.h"
#include "platform/application_state.h"
#include "platform/file_picker.h"
#include "platform/save_dialog.h"
#include "service/account/community_policy_service.h"
#include "service/account/local_profile.h"
#include "service/attachments/attachment_export.h"
#include "service/attachments/attachment_names.h"
#include "service/attachments/attachment_space_exception.h"
#include "service/attachments/attachment_store.h"
#include "service/attachments/media_optimization_service.h"
#include "service/core/app_services.h"
#include "service/messaging/ack_service.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/message_service.h"
#include "service/messaging/messaging_transport.h"
#include "service/shell/app_ui.h"
#include "service/storage/file_history_gate.h"
#include "service/transfers/file_transfer_errors.h"

#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

namespace wendloper {

namespace {

// The key of the oldest stored row in a list held newest first; none when no row is stored yet.
std::optional<ChatPageKey> oldestStoredRow(const QList<Message> &newestFirst)
{
    for (auto row = newestFirst.crbegin(); row != newestFirst.crend(); ++row) {
        // A row without an id cannot bound a page. With an unstored draft on top of rows 42 and
        // 41, the key is that of 41; with the draft alone there is none.
        if (row->id) {
            return ChatPageKey{row->dateTime, *row->id};
        }
    }
    return std::nullopt;
}

template<typename T>
T *find(const AppServices &services)
{
    // Gives nullptr for a service the registry does not hold, so callers can treat it as optional.
    // Code that calls read() directly needs the service to be there.
    return services.contains<T>() ? &services.read<T>() : nullptr;
}

// The text after the last slash or backslash: a picked name never carries a folder to the peer.
QString baseName(const QString &path)
{
    // lastIndexOf() gives -1 for a separator that does not occur, so the larger value is the last
    // separator of either kind. For "a/b\c.txt" the values are 1 and 3, and the name is "c.txt".
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return slash < 0 ? path : path.mid(slash + 1);
}

QCoro::Task<> plainCopy(QString from, QString to)
{
    // The copy runs on a pool thread, which takes its own copies of the paths. QFile::copy() does
    // not overwrite, so an existing target also ends in the StateError below.
    const bool copied = co_await QtConcurrent::run([from, to] { return QFile::copy(from, to); });
    if (!copied) {
        wendl::raise<wendl::StateError>("Attachment copy failed");
    }
}

bool isRealFile(const Message &message)
{
    // False only for a file message that has no path yet. markConversationAsRead() leaves such a
    // row unread, and _onMessageUpdated() marks it once the path arrives.
    return message.messageType != MessageType::file || message.filePath.has_value();
}

} // namespace

MessagesController::MessagesController(AppServices &services, wendl::TimeSource &time, Logger log)
    : services_(services), time_(time), log_(std::move(log)), copyFile_(plainCopy)
{
}

MessagesController::~MessagesController() = default;

void MessagesController::onInit()
{
    if (ApplicationState *state = find<ApplicationState>(services_)) {
        // Read once here, because resumedChanged reports only the changes that follow.
        isAppInForeground_ = state->resumed();
        subscriptions_.push_back(QObject::connect(state, &ApplicationState::resumedChanged, this,
                                                  [this, state] { didChangeAppLifecycleState(state->resumed()); }));
    }
    // A registry without messaging (a read-only history view) only pages.
    if (!services_.contains<MessageService>()) {
        return;
    }
    MessageService &messages = services_.read<MessageService>();
    subscriptions_.push_back(QObject::connect(&messages, &MessageService::incomingMessages, this,
                                              [this](const Message &message) { _onNewMessageReceived(message); }));
    subscriptions_.push_back(QObject::connect(&messages, &MessageService::updatedMessages, this,
                                              [this](const Message &message) { _onMessageUpdated(message); }));
}

QCoro::Task<> MessagesController::onClose()
{
    if (!closing_) {
        // The first call starts the close and later calls wait for the same future, so _close()
        // runs once.
        closing_ = wendl::share(_close());
    }
    // A local copy of the future outlives the controller, should that be destroyed during the
    // wait.
    const wendl::Future<void> closing = *closing_;
    co_await closing;
}

QCoro::Task<> MessagesController::_close()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    QCoro::Task<> base = AppLifecycle::onClose();
    co_await std::move(base);
    for (const QMetaObject::Connection &connection : subscriptions_) {
        QObject::disconnect(connection);
    }
    subscriptions_.clear();
    // No copy may write into storage once the controller has closed.
    std::map<std::uint64_t, wendl::Future<std::optional<QString>>> copies = std::move(pendingCopies_);
    // The map has been moved to a local because _copyAttachment() erases its key from the member
    // when a copy ends, which would otherwise change the map under this loop.
    for (const auto &[key, copy] : copies) {
        try {
            co_await copy;
        } catch (...) {
            // Its sender has already reported it.
        }
    }
    // The controller can be destroyed while the copies finish, so its fields are touched again
    // only after this check.
    if (!alive.alive()) {
        co_return;
    }
    chatMessages_.clear();
    reviewFile_.reset();
}

void MessagesController::didChangeAppLifecycleState(bool resumed)
{
    // Set before the read marking below, which returns at once while the app is in the background.
    // Messages that arrived in that time were left unread and are caught up with here.
    isAppInForeground_ = resumed;
    if (resumed && isChatVisible() && currentDeviceId_ && !closed()) {
        start(markConversationAsRead(*currentDeviceId_), "Read marking on resume");
    }
}

QString MessagesController::currentUserId() const
{
    return services_.read<LocalProfile>().deviceId();
}

QString MessagesController::currentUserName() const
{
    return services_.read<LocalProfile>().nickname();
}

bool MessagesController::showsPrivateMessage(const Message &message) const
{
    // Without a policy service no message is hidden.
    const CommunityPolicyService *policy = find<CommunityPolicyService>(services_);
    return !policy || policy->showsPrivateMessage(message);
}

bool MessagesController::hasNavigationContext() const
{
    const AppUi *ui = find<AppUi>(services_);
    return ui && ui->context();
}

std::shared_ptr<const AppLocalizations> MessagesController::texts() const
{
    if (const AppUi *ui = find<AppUi>(services_)) {
        if (const std::optional<QLocale> locale = ui->locale()) {
            try {
                return lookupAppLocalizations(AppLocale::fromQLocale(*locale));
            } catch (const wendl::ArgumentError &) {
                // A language without a catalogue reads the base texts.
            }
        }
    }
    return lookupAppLocalizations(u"en");
}

void MessagesController::showMessage(const QString &title, const QString &text) const
{
    if (AppUi *ui = find<AppUi>(services_)) {
        ui->message(title, text);
    }
}

void MessagesController::start(QCoro::Task<> task, const char *what)
{
    // Lets signal handlers and other plain functions begin a coroutine without waiting for it;
    // `what` is the label it runs under.
    wendl::runDetached(std::move(task), QString::fromLatin1(what));
}

// ---- the list ---------------------------------------------------------------------------

QCoro::Task<> MessagesController::openChatWith(QString peerId)
{
    if (closed()) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    currentDeviceId_ = peerId;
    // A page read begun under generation 4 finds 5 here when it returns and drops its rows, so
    // they cannot land in the chat opened since.
    const std::uint64_t generation = ++loadGeneration_;
    hasMore_ = true;
    chatMessages_.clear();
    MessageRepository &repository = services_.read<MessageRepository>();
    const QString policy = find<SettingsController>(services_)
                               ? services_.read<SettingsController>().messageRetentionPolicy()
                               : QString::fromLatin1(SettingsController::kUnlimitedRetention);
    // The policy is either the unlimited value or a count written as text. Text that is not a
    // number enforces nothing.
    if (policy != QLatin1String(SettingsController::kUnlimitedRetention)) {
        bool parsed = false;
        const int keep = policy.toInt(&parsed);
        if (parsed) {
            // Runs before the page is read, so that the page already reflects the policy.
            co_await repository.enforceMessageRetentionPolicy(currentUserId(), peerId, keep);
            if (!alive.alive()) {
                co_return;
            }
        }
    }
    const std::vector<Message> page = co_await repository.getMessagesForChat(currentUserId(), peerId);
    // Another chat may have been opened, or this one closed, during the read. Without the
    // generation check the rows of the earlier peer would fill the list.
    if (!alive.alive() || generation != loadGeneration_ || closed()) {
        co_return;
    }
    chatMessages_.assign(page);
    // A short page proves that nothing older is stored. A full page leaves hasMore_ set even if it
    // was the last one; the next read then comes back empty and clears it.
    if (page.size() < std::size_t(kPageSize)) {
        hasMore_ = false;
    }
    // Needs the rows assigned above, since it collects the unread ids from the list. The update()
    // that follows also covers the case where there was nothing to mark.
    co_await markConversationAsRead(peerId);
    if (alive.alive()) {
        update();
    }
}

QCoro::Task<> MessagesController::loadMoreMessages()
{
    if (isLoadingMore() || !hasMore() || !currentDeviceId_ || closed()) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    // Set before the wait, so that a second request made while the page is being read is turned
    // away by the guard above.
    isLoadingMore_ = true;
    update();
    const std::uint64_t generation = loadGeneration_;
    // The page below the oldest listed row: rows that arrived since the last page do not shift it.
    std::vector<Message> page = co_await services_.read<MessageRepository>().getMessagesForChat(
        currentUserId(), *currentDeviceId_, oldestStoredRow(chatMessages_.messages()));
    if (!alive.alive()) {
        co_return;
    }
    if (generation == loadGeneration_) {
        // Measured before the duplicates are taken out. A full page with one row already listed
        // would otherwise look short and end the paging too early.
        const bool short_ = page.size() < std::size_t(kPageSize);
        std::erase_if(page, [this](const Message &message) { return chatMessages_.contains(message.uniqueId); });
        chatMessages_.append(page);
        if (short_) {
            hasMore_ = false;
        }
        isLoadingMore_ = false;
        update();
    } else {
        // The page belongs to an earlier chat and is dropped, but the flag must still be cleared
        // or the chat now open could not load more.
        isLoadingMore_ = false;
    }
}

void MessagesController::closeChat()
{
    // Makes a page still being read for this chat stale, so it cannot refill the emptied list.
    ++loadGeneration_;
    currentDeviceId_.reset();
    isChatVisible_ = false;
    chatMessages_.clear();
    update();
}

QCoro::Task<> MessagesController::markConversationAsRead(QString peerId)
{
    // Nothing counts as read while the app is in the background; didChangeAppLifecycleState()
    // calls again on resume.
    if (!isAppInForeground_ || closed()) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    const QString own = currentUserId();
    std::vector<QString> ids;
    for (const Message &message : chatMessages_.messages()) {
        // Takes only unread messages from the peer to this device that the policy shows, and
        // leaves out files that have not arrived yet.
        if (showsPrivateMessage(message) && message.fromDeviceId == peerId && message.toDeviceId == own
            && !message.isRead && isRealFile(message)) {
            ids.push_back(message.uniqueId);
        }
    }
    if (ids.empty()) {
        co_return;
    }
    // Storage comes first, then the list, then the acks, so the peer is told of a read only after
    // it has been stored.
    co_await services_.read<MessageRepository>().markPrivateMessagesRead(ids);
    if (!alive.alive()) {
        co_return;
    }
    MessageChanges read;
    read.status = MessageStatus::read;
    read.isRead = true;
    std::vector<Message> marked;
    for (const QString &id : ids) {
        // Rows may have moved or gone during the wait, so each is looked up again by id.
        const qsizetype row = chatMessages_.indexOf(id);
        if (row < 0) {
            continue;
        }
        const Message copy = chatMessages_.messages().at(row).copyWith(read);
        chatMessages_.replace(row, copy);
        marked.push_back(copy);
    }
    update();
    // Goes through the copies and not the list, because the list can change while an ack is being
    // sent.
    for (const Message &message : marked) {
        if (!services_.contains<AckService>()) {
            break;
        }
        co_await services_.read<AckService>().sendReadAck(message);
        if (!alive.alive()) {
            co_return;
        }
    }
}

void MessagesController::_onNewMessageReceived(const Message &message)
{
    if (closed()) {
        return;
    }
    // The policy result governs read marking and ordinary notifications below, not whether the row
    // enters the list.
    const bool shown = showsPrivateMessage(message);
    const bool sosNotice = message.sosUpdate.has_value() || message.sosEnded();
    MessageNotifications *notifications = find<MessageNotifications>(services_);
    // Either direction counts, so a message sent by this user to the open peer is listed too. The
    // last condition keeps a message delivered twice from getting a second row.
    if (currentDeviceId_
        && (message.fromDeviceId == *currentDeviceId_ || message.toDeviceId == *currentDeviceId_)
        && !chatMessages_.contains(message.uniqueId)) {
        chatMessages_.prepend(message);
        Q_EMIT events();
        update();
        if (shown && isChatVisible() && isAppInForeground_) {
            if (!sosNotice && notifications) {
                notifications->foregroundMessage(message.uniqueId, message.sos);
            }
            start(markConversationAsRead(message.fromDeviceId), "Read marking of an arrival");
        }
    }
    if (sosNotice && notifications) {
        const Logger log = log_;
        // The lambda captures nothing and takes its values as parameters: parameters are copied
        // into the coroutine's frame, while captures would be gone with the temporary lambda at
        // the first suspension. The log is passed as a copy for the same reason, so the task does
        // not depend on the controller.
        start([](MessageNotifications *target, Message sos, Logger log) -> QCoro::Task<> {
            try {
                co_await target->syncPrivateSos(std::move(sos));
            } catch (...) {
                log.debug(QStringLiteral("SOS notification sync failed: ")
                          + wendl::describeException(std::current_exception()));
            }
        }(notifications, message, log), "SOS notification sync");
    }
    // SOS updates are presented through syncPrivateSos() alone, so they raise no ordinary
    // notification as well.
    if (!shown || sosNotice) {
        return;
    }
    // The sender's chat is on screen, where foregroundMessage() has already been told of a newly
    // listed message.
    if (isAppInForeground_ && isChatVisible() && currentDeviceId_ == message.fromDeviceId) {
        return;
    }
    if (!notifications) {
        return;
    }
    if (message.messageType == MessageType::file) {
        notifications->showFileTransferNotification(message.fromDisplayName,
                                                    message.fileName.value_or(QStringLiteral("a file")));
    } else {
        notifications->showChatReceivedNotification(message.fromDisplayName, message.message.value_or(QString()),
                                                    currentUserName(), message.fromDeviceId, message.express,
                                                    message.uniqueId, message.sos);
    }
}

void MessagesController::_onMessageUpdated(const Message &message)
{
    if (closed()) {
        return;
    }
    const qsizetype row = chatMessages_.indexOf(message.uniqueId);
    // A listed row is replaced in place and keeps its position. An update for an unlisted message
    // of the open chat adds it on top, which also serves _processAndSendFile() when it hands over
    // a file just sent.
    if (row >= 0) {
        chatMessages_.replace(row, message);
        update();
    } else if (currentDeviceId_
               && (message.fromDeviceId == *currentDeviceId_ || message.toDeviceId == *currentDeviceId_)) {
        chatMessages_.prepend(message);
        update();
    }
    // A received file is passed over by read marking until it has a path. The update that brings
    // the path is therefore the point where an open chat marks it read.
    if (isAppInForeground_ && isChatVisible() && currentDeviceId_ == message.fromDeviceId
        && message.toDeviceId == currentUserId() && message.messageType == MessageType::file && !message.isRead
        && message.filePath) {
        start(markConversationAsRead(message.fromDeviceId), "Read marking of a received file");
    }
}

// ---- sending ----------------------------------------------------------------------------

QCoro::Task<> MessagesController::onSendMessage(QString text, QString peerId, QString peerName,
                                                std::optional<std::int64_t> express,
                                                std::optional<wendl::SharedLocation> location)
{
    if (closed()) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    currentDeviceId_ = peerId;
    Message draft(time_.now(), currentUserId(), currentUserName(), true, peerId, peerName, QStringLiteral("unset"));
    draft.message = text;
    draft.express = express;
    draft.location = location;
    draft.status = MessageStatus::pending;
    draft.uniqueId.clear();
    draft.normalize();
    // The draft is listed as pending before the send begins, so it is visible while the service
    // works. Its id later finds it again, to be replaced by the sent message or a failed copy.
    chatMessages_.prepend(draft);
    Q_EMIT events();
    update();

    std::optional<Message> sent;
    try {
        MessageService &messages = services_.read<MessageService>();
        sent = co_await messages.sendMessage(text, peerId, peerName, draft, express);
    } catch (...) {
        // An exception leaves `sent` empty, so a throw and an empty result share the failed path
        // below.
        log_.warning(QStringLiteral("Sending a message to ") + peerId
                     + QStringLiteral(" failed: ") + wendl::describeException(std::current_exception()));
    }
    if (!alive.alive() || closed()) {
        co_return;
    }
    const QString id = draft.uniqueId;
    chatMessages_.removeWhere([&id](const Message &entry) { return entry.uniqueId == id; });
    if (!sent) {
        MessageChanges failed;
        failed.status = MessageStatus::failed;
        chatMessages_.prepend(draft.copyWith(failed));
    } else if (currentDeviceId_ == peerId) {
        // The user may have moved to another chat during the send, whose list must not receive
        // this row.
        chatMessages_.prepend(*sent);
    }
    update();
}

QCoro::Task<> MessagesController::pickAndSendFile(QString peerId, QString peerName)
{
    FilePicker *picker = find<FilePicker>(services_);
    if (closed() || !picker) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    const std::optional<PickedFile> picked = co_await picker->pickFile();
    if (!alive.alive() || closed() || !picked) {
        co_return;
    }
    // The exception is kept because co_await is not allowed inside a catch handler, and the
    // picker's temporary files are to be released after a failed send too. It is rethrown once
    // that is done.
    std::exception_ptr error;
    try {
        co_await _processAndSendFile(picked->path, peerId, peerName, picked->name, true);
    } catch (...) {
        error = std::current_exception();
    }
    co_await picker->releaseTemporaryFiles();
    if (error) {
        std::rethrow_exception(error);
    }
}

QCoro::Task<> MessagesController::pickAndSendImage(QString peerId, QString peerName)
{
    FilePicker *picker = find<FilePicker>(services_);
    if (closed() || !picker) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    const std::optional<PickedFile> picked = co_await picker->pickImage();
    if (!alive.alive() || closed() || !picked) {
        co_return;
    }
    const MessagingTransport *transport = find<MessagingTransport>(services_);
    if (transport && transport->usesSecureTransport(peerId)) {
        // Named after its path's last part by either separator: no folder reaches the peer.
        auto file = std::make_shared<NamedPathFile>(picked->path, baseName(picked->path));
        // Called directly because this route asks for image optimisation, while
        // _processAndSendFile() passes false for it.
        co_await _sendPortableAttachment(std::move(file), peerId, peerName, true);
    } else {
        co_await _processAndSendFile(picked->path, peerId, peerName, picked->name);
    }
}

QCoro::Task<> MessagesController::_processAndSendFile(QString path, QString peerId, QString peerName,
                                                      std::optional<QString> fileName, bool releasePickedCopy)
{
    if (closed() || isSendingFile()) {
        co_return;
    }
    const MessagingTransport *transport = find<MessagingTransport>(services_);
    // The hand-over comes before isSendingFile_ is set: _sendPortableAttachment() has the same
    // guard and would otherwise turn this send away.
    if (transport && transport->usesSecureTransport(peerId)) {
        auto file = std::make_shared<NamedPathFile>(path, baseName(fileName.value_or(path)));
        std::function<void()> release;
        if (releasePickedCopy) {
            // Desktop pickers make no copies; the picker releases its own after the send.
            release = [] {};
        }
        co_await _sendPortableAttachment(std::move(file), peerId, peerName, false, std::move(release));
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    isSendingFile_ = true;
    try {
        const auto source = std::make_shared<PathFile>(path);
        // Checked before preparation, to spare the work on a file that is too large, and again
        // afterwards, because the prepared file can differ in length.
        if (source->length() > kOlderRouteBytes) {
            _attachmentError(std::nullopt, false, true, kOlderRouteBytes);
        } else {
            const AttachmentFilePtr prepared = services_.read<MediaOptimizationService>().processFileForSending(source);
            // Preparation may return something that is not a file on disk; the path given by the
            // caller is used then.
            const auto *onDisk = dynamic_cast<const PathFile *>(prepared.get());
            const QString preparedPath = onDisk ? onDisk->path() : path;
            const QString name = baseName(fileName.value_or(preparedPath));
            if (prepared->length() > kOlderRouteBytes) {
                _attachmentError(std::nullopt, false, true, kOlderRouteBytes);
            } else {
                // What is sent is a copy in the attachment directory, so the send does not depend
                // on the picked file staying where it is. An empty result means that the
                // controller closed meanwhile, and the send ends without a notice.
                const std::optional<QString> copy = co_await _copyAttachment(preparedPath);
                if (alive.alive() && !closed() && copy) {
                    const std::optional<Message> sent =
                        co_await services_.read<MessageService>().files().sendFile(name, *copy, peerId, peerName);
                    if (alive.alive() && !closed()) {
                        if (!sent) {
                            Message failed(time_.now(), currentUserId(), currentUserName(), true, peerId, peerName);
                            failed.messageType = MessageType::file;
                            failed.fileName = name;
                            // The failed row refers to the stored copy and not to the picked file.
                            failed.filePath = *copy;
                            failed.fileSize = QFileInfo(*copy).size();
                            failed.status = MessageStatus::failed;
                            failed.normalize();
                            chatMessages_.prepend(failed);
                        } else {
                            // Goes through the update handler because MessageService may already
                            // have announced the message. The row is then replaced and not listed
                            // twice.
                            _onMessageUpdated(*sent);
                        }
                        Q_EMIT events();
                        update();
                    }
                }
            }
        }
    } catch (const FastRouteRequiredException &fast) {
        _attachmentError(fast.size());
    } catch (const FileHistoryErasedException &) {
        // The history was erased while the file was being sent: nothing to report.
    } catch (const ImagePreparationException &) {
        _attachmentError(std::nullopt, true);
    } catch (...) {
        log_.warning(QStringLiteral("Sending a file to ") + peerId + QStringLiteral(" failed: ")
                     + wendl::describeException(std::current_exception()));
        _attachmentError();
    }
    if (alive.alive() && !closed()) {
        isSendingFile_ = false;
    }
}

QCoro::Task<std::optional<QString>> MessagesController::_copyAttachment(QString path)
{
    if (closed()) {
        co_return std::nullopt;
    }
    // Shared so that two can wait for it: this call for the path, and _close() for the end of the
    // write.
    const wendl::Future<std::optional<QString>> copy = wendl::share(_storeAttachmentCopy(path));
    const std::uint64_t key = ++copyCount_;
    // Registered before the wait, so that a close beginning in the meantime finds the copy.
    pendingCopies_.emplace(key, copy);
    std::optional<QString> result;
    std::exception_ptr error;
    const wendl::Liveness::Watch alive = alive_.watch();
    try {
        result = co_await copy;
    } catch (...) {
        error = std::current_exception();
    }
    if (alive.alive()) {
        pendingCopies_.erase(key);
    }
    if (error) {
        std::rethrow_exception(error);
    }
    co_return result;
}

QCoro::Task<std::optional<QString>> MessagesController::_storeAttachmentCopy(QString path)
{
    const wendl::Liveness::Watch alive = alive_.watch();
    const QString directory = co_await services_.read<AttachmentStore>().ownedDirectory();
    if (!alive.alive() || closed()) {
        co_return std::nullopt;
    }
    if (!QDir(directory).exists() && !QDir().mkpath(directory)) {
        wendl::raise<wendl::StateError>("Attachment directory unavailable");
    }
    // The time in front keeps files of the same name apart: "photo.jpg" copied at 5000000
    // microseconds becomes "5000000_photo.jpg".
    const QString target = QDir(directory).filePath(QString::number(time_.now().micros()) + QLatin1Char('_')
                                                    + baseName(path));
    // A local copy of the function stays alive through the wait, even if the controller and its
    // member do not.
    CopyFile copy = copyFile_;
    co_await copy(path, target);
    if (!alive.alive() || closed()) {
        co_return std::nullopt;
    }
    co_return target;
}

QCoro::Task<> MessagesController::_sendPortableAttachment(std::shared_ptr<const AttachmentFile> file, QString peerId,
                                                          QString peerName, bool optimizeImage,
                                                          std::function<void()> releaseSource)
{
    if (closed() || isSendingFile()) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    isSendingFile_ = true;
    std::exception_ptr error;
    try {
        const qint64 length = file->length();
        if (length > kSecureRouteBytes) {
            _attachmentError(std::nullopt, false, true, kSecureRouteBytes);
        } else {
            // Reads at most the first 64 bytes to tell a video from other files; a file of 10
            // bytes is read as 10.
            const QByteArray header = file->readHeader(std::min<qint64>(length, 64));
            const bool video = isVideoAttachment(file->name(), header);
            bool go = true;
            if (video) {
                OriginalVideoConfirmation *confirm = find<OriginalVideoConfirmation>(services_);
                // A video is sent only after the user agrees, so without a confirmation service or
                // a screen to ask on, it is not sent.
                go = confirm && hasNavigationContext() && !closed();
                if (go) {
                    const bool yes = co_await confirm->confirmOriginalVideo();
                    // The liveness test has to stand first: && stops there, and the later calls
                    // use the controller, which may be gone once the dialog returns.
                    go = alive.alive() && yes && hasNavigationContext() && !closed();
                }
            }
            if (go) {
                PortableFileOptions options;
                options.imageHint = optimizeImage;
                options.allowVideoMetadata = video;
                options.releaseSource = std::move(releaseSource);
                co_await services_.read<MessageService>().files().sendPortableFile(file, peerId, peerName,
                                                                                   std::move(options));
            }
        }
    } catch (...) {
        // Kept until the liveness check below has passed, since the handling uses the controller's
        // services and log.
        error = std::current_exception();
    }
    if (!alive.alive()) {
        co_return;
    }
    if (error) {
        // Takes a function that picks the text, so the catalogue is looked up only when a notice
        // can be shown.
        const auto problem = [this](auto text) {
            if (!hasNavigationContext() || closed()) {
                return;
            }
            if (AttachmentNotices *notices = find<AttachmentNotices>(services_)) {
                start(notices->showAttachmentProblemNotice(text(*texts())), "Attachment notice");
            }
        };
        try {
            // Rethrown to sort it by type. An erased history ends the send without a notice, and
            // whatever no handler names is logged and shown as a connection error.
            std::rethrow_exception(error);
        } catch (const VideoPreparationException &) {
            problem([](const AppLocalizations &t) { return t.videoPreparationFailed(); });
        } catch (const FilePeerUnavailable &) {
            problem([](const AppLocalizations &t) { return t.contactUnavailable(); });
        } catch (const LargeFileUnsupportedException &) {
            problem([](const AppLocalizations &t) { return t.largeFileUnsupported(); });
        } catch (const AttachmentSpaceException &) {
            problem([](const AppLocalizations &t) { return t.largeFileSpaceError(); });
        } catch (const FileHistoryErasedException &) {
        } catch (const FastRouteRequiredException &fast) {
            _attachmentError(fast.size());
        } catch (const ImagePreparationException &) {
            _attachmentError(std::nullopt, true);
        } catch (...) {
            log_.warning(QStringLiteral("Sending a file to ") + peerId + QStringLiteral(" failed: ")
                         + wendl::describeException(std::current_exception()));
            _attachmentError();
        }
    }
    // Sent, declined, oversized and failed files all come through here, so the next send is
    // admitted again.
    if (!closed()) {
        isSendingFile_ = false;
    }
}

void MessagesController::_attachmentError(std::optional<std::int64_t> fastRouteBytes, bool imagePreparation,
                                          bool tooLarge, std::int64_t limit)
{
    // A plain function, which lets catch handlers call it: the notices run detached. Image
    // preparation is tested first, then a required fast route; what remains is either the size
    // limit or the general connection error.
    if (closed() || !hasNavigationContext()) {
        return;
    }
    AttachmentNotices *notices = find<AttachmentNotices>(services_);
    if (imagePreparation) {
        if (notices) {
            start(notices->showImagePreparationNotice(), "Image preparation notice");
        }
        return;
    }
    if (fastRouteBytes) {
        if (notices) {
            start(notices->showAttachmentLimitNotice(*fastRouteBytes), "Attachment limit notice");
        }
        return;
    }
    const std::shared_ptr<const AppLocalizations> t = texts();
    showMessage(t->error(), tooLarge ? t->fileLimitForDevice(attachmentSizeLabel(limit, *t)) : t->error_connection());
}

// ---- voice messages ---------------------------------------------------------------------

QCoro::Task<bool> MessagesController::startVoiceMessageRecording()
{
    VoiceRecorder *recorder = find<VoiceRecorder>(services_);
    if (closed() || !recorder) {
        co_return false;
    }
    const bool started = co_await recorder->startRecording();
    co_return started;
}

QCoro::Task<> MessagesController::stopAndReviewVoiceMessage()
{
    VoiceRecorder *recorder = find<VoiceRecorder>(services_);
    if (closed() || !recorder) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    const std::optional<QString> file = co_await recorder->stopRecording();
    // The review opens only when stopping yields a file.
    if (alive.alive() && !closed() && file) {
        reviewFile_ = *file;
        isReviewingVoiceMessage_ = true;
    }
}

QCoro::Task<> MessagesController::sendReviewedVoiceMessage(QString peerId, QString peerName)
{
    if (closed() || isSendingFile() || !reviewFile_) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    // Copied because cancelVoiceMessageRecording() can reset reviewFile_ while the send is
    // waiting.
    const QString file = *reviewFile_;
    co_await _processAndSendFile(file, peerId, peerName);
    // _processAndSendFile() reports failures itself and returns normally, so the review ends after
    // a failed send as well.
    if (alive.alive() && !closed()) {
        isReviewingVoiceMessage_ = false;
        reviewFile_.reset();
    }
}

void MessagesController::cancelVoiceMessageRecording()
{
    if (closed()) {
        return;
    }
    // Covers both stages: a recording still running is cancelled here, and a finished one under
    // review is deleted below.
    if (VoiceRecorder *recorder = find<VoiceRecorder>(services_)) {
        start(recorder->cancelRecording(), "Cancelling a recording");
    }
    if (reviewFile_) {
        // A file that cannot be deleted stays behind; the recorder's own clean-up finds it.
        QFile::remove(*reviewFile_);
        reviewFile_.reset();
    }
    isReviewingVoiceMessage_ = false;
}

// ---- history ----------------------------------------------------------------------------

QCoro::Task<> MessagesController::deleteMessage(QString uniqueId)
{
    const wendl::Liveness::Watch alive = alive_.watch();
    // Storage goes first: if it throws, the row stays listed, as it is still stored.
    co_await services_.read<MessageRepository>().deleteMessage(uniqueId);
    if (!alive.alive()) {
        co_return;
    }
    chatMessages_.removeWhere([&uniqueId](const Message &message) { return message.uniqueId == uniqueId; });
    update();
}

QCoro::Task<> MessagesController::clearChatHistory(QString peerId)
{
    const wendl::Liveness::Watch alive = alive_.watch();
    const QString own = currentUserId();
    co_await services_.read<MessageRepository>().deleteConversation(own, peerId);
    if (!alive.alive()) {
        co_return;
    }
    // The open chat may be with someone else, so rows are removed by conversation and the list is
    // not simply emptied.
    chatMessages_.removeWhere([&](const Message &message) { return message.belongsToConversation(own, peerId); });
    update();
}

QCoro::Task<bool> MessagesController::clearAllMessageHistory()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    const bool erased = co_await services_.read<MessageRepository>().deleteAllMessages();
    if (alive.alive()) {
        chatMessages_.clear();
        update();
    }
    co_return erased;
}

QCoro::Task<bool> MessagesController::hasConversationHistory(QString peerId)
{
    const bool has = co_await services_.read<MessageRepository>().hasConversationHistory(peerId);
    co_return has;
}

QCoro::Task<std::map<QString, std::int64_t>> MessagesController::getMessageStatistics()
{
    std::map<QString, std::int64_t> counts =
        co_await services_.read<MessageRepository>().getMessageStatistics(currentUserId());
    co_return counts;
}

QCoro::Task<> MessagesController::saveFileToPublicDirectory(Message message)
{
    if (!message.filePath) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    // Fetched before the first wait, so the dialog title and the closing message use the same
    // language.
    const std::shared_ptr<const AppLocalizations> t = texts();
    const QString title = t->saveFile();
    const QString name = message.fileName.value_or(QStringLiteral("Wendloper-file"));
    bool saved = false;
    std::exception_ptr error;
    try {
        SaveDialog &dialog = services_.read<SaveDialog>();
        // Files up to the limit are read into memory through the store, larger ones are exported
        // by path. A message without a recorded size counts as 0 and takes the first way.
        if (message.fileSize.value_or(0) <= kWholeReadBytes) {
            const QByteArray bytes = co_await services_.read<AttachmentStore>().read(*message.filePath);
            saved = co_await saveExport(dialog, bytes, name, title);
        } else {
            saved = co_await saveAttachmentExport(dialog, title, name, *message.filePath);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!alive.alive()) {
        co_return;
    }
    if (error) {
        log_.warning(QStringLiteral("Saving the file of ") + message.uniqueId + QStringLiteral(" failed: ")
                     + wendl::describeException(error));
        // Only an error or a completed save is reported; a `false` without an error shows nothing.
        showMessage(t->error(), t->error_generic());
    } else if (saved) {
        showMessage(t->success(), t->fileSavedLabel());
    }
}

} // namespace wendloper

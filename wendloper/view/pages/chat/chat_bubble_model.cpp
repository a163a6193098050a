/*
 * Gives QML one chat bubble: it holds the row's message and updates, answers property reads
 * through the decision functions, and carries out menu actions. Message and services may arrive in
 * either order; setMessage() and attach() each end in refreshStatus(), which waits until both the
 * message and the texts are there. Transfer and integrity notifiers lead back to the same
 * function, so the status line follows a running transfer. Actions go from select() or retry()
 * through perform(), which lets one run at a time and reports failures, to the service that does
 * the work. Services are looked up at each use and may be absent.
 */
#include "view/pages/chat/chat_bubble_model.h"

#include "controller/app_service_context.h"
#include "controller/chat_ports.h"
#include "controller/dates_controller.h"
#include "controller/messages_controller.h"
#include "l10n/generated/app_localizations.h"
#include "media/media_exceptions.h"
#include "platform/clipboard.h"
#include "platform/file_opener.h"
#include "platform/url_launcher.h"
#include "service/attachments/attachment_names.h"
#include "service/core/app_services.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_service.h"
#include "service/shell/app_ui.h"
#include "service/transfers/file_transfer_state.h"
#include "view/pages/chat/chat_bubble_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"
#include "view/widgets/toolkit_menu_labels.h"

#include "core/async.h"
#include "core/errors.h"

#include <QFile>
#include <QFuture>
#include <QtConcurrent>

#include <QCoro/QCoroFuture>

namespace wendloper {

namespace {

// Gives null both without a registry and when the type is not registered, so callers test the
// result and leave out what depends on it.
template<typename T>
T *find(const AppServices *services)
{
    return services && services->contains<T>() ? &services->read<T>() : nullptr;
}

MessageFiles *filesOf(const AppServices *services)
{
    MessageService *messages = find<MessageService>(services);
    return messages ? messages->attachedFiles() : nullptr;
}

// The first bytes of a file, read on a worker; empty when it cannot be read.
QCoro::Task<QByteArray> readHead(QString path)
{
    // The path is captured by value, so the worker has its own copy. A file shorter than the limit
    // gives just the bytes it has, and reading off the calling thread keeps a slow disk from
    // stalling the interface.
    QFuture<QByteArray> work = QtConcurrent::run([path] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.read(kOpenCheckHeadBytes) : QByteArray();
    });
    co_return co_await std::move(work);
}

} // namespace

ChatBubbleModel::ChatBubbleModel(QObject *parent) : QObject(parent) {}

ChatBubbleModel::~ChatBubbleModel() = default;

void ChatBubbleModel::componentComplete()
{
    // When the engine supplies no texts, English ones are looked up before attach() runs, because
    // most getters return nothing without texts.
    PageModel::attach(
        this, lcPages, "Failed to attach a message bubble to its services:",
        [&](AppServices &services) {
            std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
            if (!texts) {
                texts = lookupAppLocalizations(u"en");
            }
            attach(services, std::move(texts));
        });
}

// Can be called again with other services: the old observers are dropped before new ones are
// added, so changes in the former maps no longer reach this bubble.
void ChatBubbleModel::attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts)
{
    services_ = &services;
    texts_ = std::move(texts);
    observers_.clear();
    if (MessageFiles *files = filesOf(services_)) {
        // The map changes when a transfer starts or ends; a transfer's own status has its notifier.
        observers_.push_back(files->fileTransfers().addNotifier([this] { refreshStatus(); }));
        observers_.push_back(files->integrityFailures().addNotifier([this] { refreshStatus(); }));
    }
    refreshStatus();
    Q_EMIT changed();
}

// The typed bubble value carries the message and its updates. A row without one leaves message_
// and updates_ as they are and just announces the new row, whose plain "uniqueId" then serves
// uniqueId() while no message has been set.
void ChatBubbleModel::setRow(const QVariantMap &row)
{
    row_ = row;
    const QVariant bubble = row.value(QStringLiteral("bubble"));
    if (const auto value = bubble.value<std::shared_ptr<const ChatBubbleRow>>()) {
        setMessage(value->message, value->updates);
        return;
    }
    Q_EMIT changed();
}

void ChatBubbleModel::setMessage(Message message, std::vector<Message> updates)
{
    message_ = std::move(message);
    updates_ = std::move(updates);
    refreshStatus();
    Q_EMIT changed();
}

// Works out the status line and the retry offer again from the message, its transfer and its
// integrity flag. It may be called at any time and as often as needed: it signals only when
// something visible has changed.
void ChatBubbleModel::refreshStatus()
{
    if (!message_ || !texts_) {
        return;
    }
    std::shared_ptr<FileTransferState> transfer;
    bool integrityFailed = false;
    if (MessageFiles *files = filesOf(services_)) {
        // The map is held in a local so that the iterators below refer to one unchanging value.
        const MessageFiles::TransferMap transfers = files->fileTransfers().value();
        if (auto it = transfers.find(message_->uniqueId); it != transfers.end()) {
            transfer = it->second;
        }
        const MessageFiles::FlagMap failures = files->integrityFailures().value();
        const auto failure = failures.find(message_->uniqueId);
        // A missing entry and an entry set to false both mean that the check has not failed.
        integrityFailed = failure != failures.end() && failure->second;
    }
    // The observer is replaced only when the transfer object itself is another one. A status
    // change of the same transfer calls this function through that very observer, which must then
    // stay in place. When the transfer leaves the map, an empty notifier ends the watching and the
    // stored status counts again.
    if (transfer != transfer_) {
        transfer_ = transfer;
        transferObserver_ = transfer_ ? transfer_->status().addNotifier([this] { refreshStatus(); }) : QPropertyNotifier();
    }
    const std::optional<MessageStatus> transferStatus =
        transfer_ ? std::optional<MessageStatus>(transfer_->status().value()) : std::nullopt;
    const StatusLine line = decideStatusLine(*message_, transferStatus, *texts_);
    const bool retry = retryOffered(*message_, integrityFailed);
    // The icon is not compared because it follows from the status alone. Going from encrypting to
    // encrypted keeps the text but still signals, as the status differs.
    if (line.visible != status_.visible || line.status != status_.status || line.text != status_.text
        || retry != retry_) {
        // The new values are stored before the signal, so whoever reads the properties in response
        // sees them.
        status_ = line;
        retry_ = retry;
        Q_EMIT statusChanged();
    }
}

QString ChatBubbleModel::uniqueId() const
{
    return message_ ? message_->uniqueId : row_.value(QStringLiteral("uniqueId")).toString();
}

// Until a message is set, the neutral tone is used.
BubbleTone ChatBubbleModel::tone() const
{
    return message_ ? decideBubbleTone(*message_) : BubbleTone::Surface;
}

QString ChatBubbleModel::sosTitle() const
{
    return texts_ ? texts_->sosTitle() : QString();
}

bool ChatBubbleModel::expressShown() const
{
    return message_ && bubbleShowsExpressMarker(*message_);
}

QString ChatBubbleModel::expressLabel() const
{
    return texts_ ? texts_->expressMessageLabel() : QString();
}

QString ChatBubbleModel::fileName() const
{
    return message_ ? message_->fileName.value_or(QString()) : QString();
}

QString ChatBubbleModel::bodyText() const
{
    return message_ && texts_ ? bubbleBodyText(*message_, *texts_) : QString();
}

// An empty map means there is no point to show; the labels travel with the lines so that the whole
// block comes from one read.
QVariantMap ChatBubbleModel::location() const
{
    if (!message_ || !message_->location || !texts_) {
        return {};
    }
    return QVariantMap{
        {QStringLiteral("lines"), locationPointLines(*message_->location, *texts_)},
        {QStringLiteral("openLabel"), texts_->locationOpenMap()},
        {QStringLiteral("copyLabel"), texts_->locationCopy()},
    };
}

QVariantList ChatBubbleModel::updates() const
{
    if (!message_ || !texts_) {
        return {};
    }
    const SosDecorations decorations = decideSosDecorations(*message_, updates_);
    // The infos are already sorted oldest first and lie before the final time, so appending the
    // closing update keeps the list in time order.
    std::vector<SosUpdateEntry> entries = decorations.infos;
    if (decorations.final) {
        entries.push_back(*decorations.final);
    }
    QVariantList list;
    for (const SosUpdateEntry &entry : entries) {
        const AuthorUpdateLines lines = authorUpdateLines(entry, *texts_, texts_->localeName());
        list.append(QVariantMap{
            {QStringLiteral("status"), wendl::name(entry.status)},
            {QStringLiteral("icon"), bubbleIconName(lines.icon)},
            {QStringLiteral("header"), lines.header},
            {QStringLiteral("body"), lines.body},
            {QStringLiteral("details"), lines.details},
        });
    }
    return list;
}

bool ChatBubbleModel::mayBeDelayed() const
{
    // Passing no updates is enough, since this flag depends on the message alone; it avoids
    // copying and sorting the collected ones.
    return message_ && decideSosDecorations(*message_, {}).mayBeDelayed;
}

QString ChatBubbleModel::mayBeDelayedText() const
{
    return texts_ ? texts_->sosMayBeDelayed() : QString();
}

QString ChatBubbleModel::timeText() const
{
    return message_ && texts_ ? bubbleTimeText(*message_, texts_->localeName()) : QString();
}

// Without a DatesController the tooltip is empty, while timeText() still works because it needs
// only the texts.
QString ChatBubbleModel::timeTooltip() const
{
    const DatesController *dates = find<DatesController>(services_);
    return message_ && texts_ && dates ? dates->getVerboseDateTimeRepresentation(message_->dateTime, *texts_)
                                       : QString();
}

QString ChatBubbleModel::retryText() const
{
    return texts_ ? texts_->retryMessageAction() : QString();
}

QString ChatBubbleModel::showMenuLabel() const
{
    // The toolkit labels are chosen by the locale of the loaded texts, so both change language
    // together; a locale name that does not parse falls back to English.
    return texts_ ? ToolkitMenuLabels::of(AppLocale::parse(texts_->localeName()).value_or(AppLocale(u"en"))).showMenu
                  : QString();
}

QString ChatBubbleModel::copyLabel() const
{
    return texts_ ? ToolkitMenuLabels::of(AppLocale::parse(texts_->localeName()).value_or(AppLocale(u"en"))).copy
                  : QString();
}

QString ChatBubbleModel::infoTitle() const
{
    return texts_ ? texts_->messageInfo() : QString();
}

QString ChatBubbleModel::closeLabel() const
{
    return texts_ ? texts_->close() : QString();
}

QObject *ChatBubbleModel::screenContext()
{
    // The bubble item that holds this model, over whose window dialogs open.
    return parent() ? parent() : this;
}

// Empty when there is no SosEnding service, no message, or no batch known for the message's id.
std::optional<QString> ChatBubbleModel::sosBatch() const
{
    const SosEnding *ending = find<SosEnding>(services_);
    return ending && message_ ? ending->batchForReference(message_->uniqueId) : std::nullopt;
}

std::vector<OfferedAction> ChatBubbleModel::actions() const
{
    if (!message_ || !texts_) {
        return {};
    }
    // Checked first so that the batch is looked up only for our own open SOS; for other messages
    // the answer would not be used.
    const bool sosCandidate = message_->sent && message_->sos && !message_->sosEnded();
    std::vector<OfferedAction> offered =
        decideMessageActions(*message_, sosCandidate && sosBatch().has_value(), *texts_, copyLabel());
    // The report dialog comes with the community screens; without them nothing is offered.
    if (!find<ContentReporting>(services_)) {
        std::erase_if(offered, [](const OfferedAction &entry) { return entry.action == MessageAction::report; });
    }
    return offered;
}

QVariantList ChatBubbleModel::menuActions() const
{
    QVariantList list;
    // While an action runs the menu has no entries, in line with perform(), which would turn a
    // second action away.
    if (busy_) {
        return list;
    }
    for (const OfferedAction &entry : actions()) {
        list.append(QVariantMap{
            {QStringLiteral("name"), messageActionName(entry.action)},
            {QStringLiteral("label"), entry.label},
            {QStringLiteral("iconName"), bubbleIconName(entry.icon)},
            {QStringLiteral("destructive"), entry.destructive},
        });
    }
    return list;
}

double ChatBubbleModel::maxWidth(double availableWidth) const
{
    return bubbleMaxWidth(availableWidth, message_ ? message_->messageType : MessageType::text);
}

void ChatBubbleModel::setAvailableWidth(double width)
{
    // Setting the same width again emits nothing, so repeated layout passes do not make every
    // bound property refresh.
    if (availableWidth_ != width) {
        availableWidth_ = width;
        Q_EMIT changed();
    }
}

QStringList ChatBubbleModel::infoLines() const
{
    return message_ && texts_ ? messageInfoLines(*message_, *texts_, texts_->localeName()) : QStringList();
}

void ChatBubbleModel::select(const QString &action)
{
    // A name that is not in the action table is ignored without a notice.
    if (const std::optional<MessageAction> chosen = messageActionFromName(action)) {
        wendl::runDetached(selectNow(*chosen), QStringLiteral("Message action"));
    }
}

void ChatBubbleModel::retry()
{
    wendl::runDetached(retryNow(), QStringLiteral("Message retry"));
}

QCoro::Task<> ChatBubbleModel::selectNow(MessageAction action)
{
    return perform([this, action] { return run(action); });
}

QCoro::Task<> ChatBubbleModel::retryNow()
{
    // This lambda is itself a coroutine and reads its captured pointer from the closure. That
    // works because perform() takes the operation by value and keeps it in its own frame until the
    // operation has finished.
    return perform([this]() -> QCoro::Task<> {
        MessageService *messages = find<MessageService>(services_);
        if (!messages || !message_) {
            co_return;
        }
        co_await messages->retryMessage(*message_, true);
    });
}

void ChatBubbleModel::setBusy(bool busy)
{
    if (busy_ != busy) {
        busy_ = busy;
        Q_EMIT busyChanged();
    }
}

void ChatBubbleModel::notice(const QString &title, const QString &text) const
{
    // Without an AppUi the notice is dropped; callers do not learn of it.
    if (AppUi *ui = find<AppUi>(services_)) {
        ui->message(title, text);
    }
}

// Runs one operation under the busy flag and turns its failure into a notice. A call made while
// another is running returns at once and is not queued. The operation may suspend for long, so the
// model can be destroyed meanwhile; after each wait the watch is asked before any member is
// touched.
QCoro::Task<> ChatBubbleModel::perform(std::function<QCoro::Task<>()> operation)
{
    if (busy_) {
        co_return;
    }
    // Taken before the first wait, as this may no longer be valid afterwards.
    const wendl::Liveness::Watch alive = alive_.watch();
    setBusy(true);
    std::exception_ptr error;
    try {
        co_await operation();
    } catch (...) {
        // The exception is kept for later because C++ does not allow co_await inside a catch
        // block, and the notice below may have to wait.
        error = std::current_exception();
    }
    if (error) {
        // With the bubble gone, the failure is dropped here: both the log line and the notice
        // would read members.
        if (!alive.alive()) {
            co_return;
        }
        // Set only when the operation failed because the file needs a fast route; it then carries
        // the size from the exception. This case is explained to the user and not logged as a
        // failure.
        std::optional<qint64> fastRouteBytes;
        try {
            std::rethrow_exception(error);
        } catch (const FastRouteRequiredException &fast) {
            fastRouteBytes = fast.size();
        } catch (...) {
            qCWarning(lcPages).noquote() << "A message action on" << uniqueId()
                                          << "failed:" << wendl::describeException(std::current_exception());
        }
        std::exception_ptr noticeError;
        try {
            AttachmentNotices *notices = find<AttachmentNotices>(services_);
            // A size of 5000000 goes to the attachment notice if that service exists, otherwise
            // into a plain notice with the fast-link wording. Any other failure gets the generic
            // error text.
            if (fastRouteBytes && notices) {
                co_await notices->showAttachmentLimitNotice(*fastRouteBytes);
            } else if (fastRouteBytes && texts_) {
                notice(texts_->fileNeedsFastLinkTitle(), attachmentFastLinkLabel(*fastRouteBytes, *texts_));
            } else if (texts_) {
                notice(texts_->error(), texts_->error_generic());
            }
        } catch (...) {
            noticeError = std::current_exception();
        }
        // Busy is cleared before the rethrow; if it stayed set, this bubble would refuse every
        // later action.
        if (noticeError) {
            if (alive.alive()) {
                setBusy(false);
            }
            std::rethrow_exception(noticeError);
        }
    }
    if (alive.alive()) {
        setBusy(false);
    }
}

// Carries out one action, called from selectNow() under perform()'s busy flag. Exceptions from the
// services are left to pass through to perform(). An action whose service is missing ends quietly.
QCoro::Task<> ChatBubbleModel::run(MessageAction action)
{
    if (!message_ || !texts_) {
        co_return;
    }
    // A copy, because a new row may replace message_ while a service is being awaited; the action
    // stays with the message it was chosen for.
    const Message message = *message_;
    switch (action) {
    case MessageAction::copy:
        if (Clipboard *clipboard = find<Clipboard>(services_)) {
            // The texts are used before any wait in this function, so the check at its top still
            // holds here.
            clipboard->setText(bubbleCopyText(message, *texts_));
            notice(texts_->success(), texts_->messageCopied());
        }
        co_return;
    case MessageAction::open:
        co_await openFile();
        co_return;
    case MessageAction::save:
        if (MessagesController *controller = find<MessagesController>(services_)) {
            co_await controller->saveFileToPublicDirectory(message);
        }
        co_return;
    case MessageAction::info:
        Q_EMIT messageInfoRequested();
        co_return;
    case MessageAction::report:
        if (ContentReporting *reporting = find<ContentReporting>(services_)) {
            wendl::PeerProfile author;
            author.id = message.fromDeviceId;
            author.name = message.fromDisplayName;
            // The report needs some text to show. A file without text is reported under its file
            // name, and one without a name under the general file label; missing and empty text
            // are treated alike.
            QString text = message.message.value_or(QString());
            if (text.isEmpty()) {
                text = message.fileName.value_or(QString());
            }
            if (text.isEmpty()) {
                text = texts_->fileLabel();
            }
            co_await reporting->showContentReport(screenContext(), ReportedContent{message.uniqueId, text, author},
                                                  QStringLiteral("private"), message.fromDeviceId);
        }
        co_return;
    case MessageAction::deleteMessage:
        if (MessagesController *controller = find<MessagesController>(services_)) {
            co_await controller->deleteMessage(message.uniqueId);
        }
        co_return;
    case MessageAction::endSos:
        if (SosEnding *ending = find<SosEnding>(services_)) {
            // The batch is looked up again because it may have gone since the menu was built; in
            // that case nothing opens.
            if (const std::optional<QString> batch = ending->batchForReference(message.uniqueId)) {
                co_await ending->showSosEnd(screenContext(), *batch);
            }
        }
        co_return;
    }
}

// Needs message_ to be set, which run() has checked. A message without a path ends silently; every
// later way of not opening the file leads to the same notice.
QCoro::Task<> ChatBubbleModel::openFile()
{
    const Message message = *message_;
    if (!message.filePath || message.filePath->isEmpty()) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    // Only a document goes to the platform: a received program or script never starts on a click.
    const QByteArray head = co_await readHead(*message.filePath);
    bool opened = false;
    // Liveness comes first, since services_ belongs to the model and the read has just been
    // awaited. The bytes may be empty if the file could not be read; fileMayBeOpened() decides on
    // that too.
    if (alive.alive() && fileMayBeOpened(message, head)) {
        if (FileOpener *opener = find<FileOpener>(services_)) {
            opened = co_await opener->open(QUrl::fromLocalFile(*message.filePath));
        }
    }
    // Not opened covers a refused file, a missing opener and an opener that reported failure.
    if (alive.alive() && !opened && texts_) {
        notice(texts_->error(), texts_->attachmentUnavailable());
    }
}

void ChatBubbleModel::openLocationInMaps()
{
    if (!message_ || !message_->location) {
        return;
    }
    const QUrl uri = message_->location->uri();
    // The lambda captures nothing and gets its values as parameters, which are copied into the
    // coroutine's frame. Captures would live in the temporary closure, which is gone by the time a
    // suspended launch resumes. This does not go through perform(), so it neither sets nor
    // respects the busy flag.
    wendl::runDetached(
        [](ChatBubbleModel *self, QUrl uri, wendl::Liveness::Watch alive) -> QCoro::Task<> {
            bool launched = false;
            if (UrlLauncher *launcher = find<UrlLauncher>(self->services_)) {
                launched = co_await launcher->launch(uri);
            }
            // After the launch self may be dangling, so the watch is tested before the pointer is
            // used.
            if (alive.alive() && !launched && self->texts_) {
                self->notice(self->texts_->error(), self->texts_->locationNoMap());
            }
        }(this, uri, alive_.watch()),
        QStringLiteral("Opening a shared point"));
}

void ChatBubbleModel::copyLocation()
{
    Clipboard *clipboard = find<Clipboard>(services_);
    if (!message_ || !message_->location || !clipboard || !texts_) {
        return;
    }
    // Takes the same coordinates that locationPointLines() shows first, without accuracy or age.
    clipboard->setText(message_->location->coordinates());
    notice(texts_->success(), texts_->locationCopied());
}

} // namespace wendloper

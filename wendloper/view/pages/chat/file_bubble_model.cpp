/*
 * Feeds one file bubble in QML from the message and the message service's live transfer data.
 * begin looks the message up and calls attach, which hooks up the service signals and ends in
 * setMessage; from there observeTransfer picks the transfer to follow and updateProgress rebuilds
 * the progress line. Changes arriving later enter through the same functions. User actions run as
 * detached coroutines, which check a liveness watch before they touch the bubble again after a
 * failure.
 */
#include "view/pages/chat/file_bubble_model.h"

#include "controller/app_service_context.h"
#include "controller/chat_ports.h"
#include "controller/messages_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/file_opener.h"
#include "service/attachments/attachment_names.h"
#include "service/core/app_services.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_service.h"
#include "service/shell/app_ui.h"
#include "service/transfers/received_file_check.h"
#include "view/pages/chat/large_file_receive_action.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/popup_host.h"

#include "core/async.h"
#include "core/errors.h"

#include <QCoroFuture>
#include <QFile>
#include <QUrl>

namespace wendloper {

namespace {

// Turns an unregistered service into a null pointer, so callers can treat it as optional instead
// of calling read for it.
template<typename T>
T *find(const AppServices &services)
{
    return services.contains<T>() ? &services.read<T>() : nullptr;
}

// Enough of a file's start to tell a program or a script by its head.

bool flagged(const MessageFiles::FlagMap &map, const QString &uniqueId)
{
    // A file without an entry counts as not flagged.
    const auto found = map.find(uniqueId);
    return found != map.end() && found->second;
}

// Decides whether progressChanged is emitted, so a field added to FileProgressView must be
// compared here too, or a change in that field alone never reaches QML.
bool sameView(const FileProgressView &a, const FileProgressView &b)
{
    return a.kind == b.kind && a.text == b.text && a.stop == b.stop && a.connect == b.connect
           && a.indeterminate == b.indeterminate && a.progress == b.progress && a.labels == b.labels;
}

} // namespace

FileBubbleModel::FileBubbleModel(QObject *parent) : QObject(parent) {}

FileBubbleModel::~FileBubbleModel()
{
    // The slot behind this connection reads message_, so it is cut before the members are
    // destroyed.
    QObject::disconnect(updates_);
}

// The services are kept as plain pointers and used by later calls, so they must outlive the
// bubble. A repeated call replaces the notifiers and the update connection of the one before.
void FileBubbleModel::attach(AppServices &services, Message message, std::shared_ptr<const AppLocalizations> texts)
{
    services_ = &services;
    service_ = &services.read<MessageService>();
    texts_ = std::move(texts);
    mapObservers_.clear();
    if (MessageFiles *files = service_->attachedFiles()) {
        ChatTransport *transport = find<ChatTransport>(services);
        receive_ = new LargeFileReceiveAction(
            *files, [transport](const QString &peerId) { return transport && transport->hasVerifiedIdentity(peerId); },
            texts_, this);
        // The busy state is not part of the progress view, so its change is passed on directly,
        // without the comparison in updateProgress.
        QObject::connect(receive_, &LargeFileReceiveAction::busyChanged, this, &FileBubbleModel::progressChanged);
        // The maps cover many files, so this also runs for changes to other files. The transfer is
        // looked up first because updateProgress reads transfer_.
        const auto maps = [this] {
            observeTransfer();
            updateProgress();
        };
        // A callback stays registered only while its notifier object lives, which is why the
        // notifiers are stored.
        mapObservers_.push_back(files->fileTransfers().addNotifier(maps));
        mapObservers_.push_back(files->integrityFailures().addNotifier(maps));
        mapObservers_.push_back(files->largeFileAccepted().addNotifier(maps));
        mapObservers_.push_back(files->largeFileAwaitingAcceptance().addNotifier(maps));
    }
    QObject::disconnect(updates_);
    // The signal reports updates of any message; the id picks out the one shown here.
    updates_ = QObject::connect(service_, &MessageService::updatedMessages, this, [this](const Message &updated) {
        if (message_ && updated.uniqueId == message_->uniqueId) {
            setMessage(updated);
        }
    });
    // This comes last because it already reads the service, the texts and the transfer map set up
    // above.
    setMessage(std::move(message));
}

// Without a controller, or when the conversation holds no message with this id, the bubble stays
// as it was. Errors end here in the log, so none reaches the QML caller.
void FileBubbleModel::begin(const QString &uniqueId)
{
    try {
        AppServices &services = AppServiceContext::services(this);
        const MessagesController *controller = find<MessagesController>(services);
        if (!controller) {
            return;
        }
        for (const Message &message : controller->messages()) {
            if (message.uniqueId == uniqueId) {
                std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
                // English texts stand in when the QML scope provides none.
                attach(services, message, texts ? std::move(texts) : lookupAppLocalizations(u"en"));
                return;
            }
        }
    } catch (...) {
        qCCritical(lcPages).noquote() << "Failed to attach a file bubble to its services:"
                                       << wendl::describeException(std::current_exception());
    }
}

void FileBubbleModel::setMessage(Message message)
{
    message_ = std::move(message);
    // The type must be set before the signal, since the icon and the preview are read from it as
    // soon as QML reacts.
    mime_ = fileMimeType(*message_);
    Q_EMIT messageChanged();
    observeTransfer();
    updateProgress();
}

QString FileBubbleModel::name() const
{
    if (!message_) {
        return QString();
    }
    if (message_->fileName) {
        return *message_->fileName;
    }
    return texts_ ? texts_->fileLabel() : QString();
}

QString FileBubbleModel::sizeLabel() const
{
    if (!message_ || !message_->fileSize || !texts_) {
        return QString();
    }
    return attachmentSizeLabel(*message_->fileSize, *texts_);
}

FilePreviewKind FileBubbleModel::preview() const
{
    // No video player is prepared where media are not native, so no video can fail.
    return decideFilePreview(mime_, message_ && message_->filePath, kNativeMedia, false);
}

QUrl FileBubbleModel::fileUrl() const
{
    return message_ && message_->filePath ? QUrl::fromLocalFile(*message_->filePath) : QUrl();
}

bool FileBubbleModel::receiveBusy() const
{
    return receive_ && receive_->busy();
}

// Points transfer_ at the map's current transfer for this message, or at nothing, and moves the
// notifiers along with it. The shared pointer keeps the transfer's properties valid even after the
// map drops its entry.
void FileBubbleModel::observeTransfer()
{
    MessageFiles *files = service_ ? service_->attachedFiles() : nullptr;
    std::shared_ptr<FileTransferState> current;
    if (files && message_) {
        const MessageFiles::TransferMap map = files->fileTransfers().value();
        const auto found = map.find(message_->uniqueId);
        if (found != map.end()) {
            current = found->second;
        }
    }
    // The same transfer keeps its notifiers, so unrelated map changes cost no new registration.
    if (current == transfer_) {
        return;
    }
    // The old notifiers go while the transfer they watch is still held.
    transferObservers_.clear();
    transfer_ = std::move(current);
    if (transfer_) {
        const auto step = [this] { updateProgress(); };
        transferObservers_.push_back(transfer_->progress().addNotifier(step));
        transferObservers_.push_back(transfer_->status().addNotifier(step));
        transferObservers_.push_back(transfer_->phase().addNotifier(step));
        transferObservers_.push_back(transfer_->remaining().addNotifier(step));
    }
}

// Gathers the flags and a copy of the transfer's values, lets decideFileProgress choose the line
// and stores the result. Without a running transfer the snapshot stays empty, which the decision
// treats as a case of its own.
void FileBubbleModel::updateProgress()
{
    if (!message_ || !texts_) {
        return;
    }
    FileProgressFlags flags;
    if (MessageFiles *files = service_ ? service_->attachedFiles() : nullptr) {
        flags.integrityFailed = flagged(files->integrityFailures().value(), message_->uniqueId);
        flags.largeFileAccepted = flagged(files->largeFileAccepted().value(), message_->uniqueId);
        flags.awaitingAcceptance = flagged(files->largeFileAwaitingAcceptance().value(), message_->uniqueId);
    }
    std::optional<FileTransferSnapshot> snapshot;
    if (transfer_) {
        snapshot = FileTransferSnapshot{transfer_->status().value(), transfer_->phase().value(),
                                        transfer_->progress().value(), transfer_->remaining().value(),
                                        transfer_->direct};
    }
    FileProgressView view = decideFileProgress(*message_, flags, snapshot, *texts_, texts_->localeName());
    // Steps that leave the visible line unchanged emit nothing, so QML does not reread its
    // properties.
    if (!sameView(view, view_)) {
        view_ = std::move(view);
        Q_EMIT progressChanged();
    }
}

void FileBubbleModel::showError(const QString &text) const
{
    if (AppUi *ui = services_ ? find<AppUi>(*services_) : nullptr) {
        ui->message(texts_->error(), text);
    }
}

void FileBubbleModel::stop()
{
    wendl::runDetached(stopNow(), QStringLiteral("Stop file"));
}

QCoro::Task<> FileBubbleModel::stopNow()
{
    MessageFiles *files = service_ ? service_->attachedFiles() : nullptr;
    if (!message_ || !files) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    // The id is copied into the coroutine because the bubble may be gone when the wait ends, and
    // the log line still needs it.
    const QString id = message_->uniqueId;
    try {
        co_await files->cancelFile(id);
    } catch (...) {
        qCWarning(lcPages).noquote() << "Stopping file" << id
                                     << "failed:" << wendl::describeException(std::current_exception());
        // Both the texts and the UI are reached through the bubble, so a failure after its end is
        // only logged.
        if (alive.alive()) {
            showError(texts_->error_generic());
        }
    }
}

void FileBubbleModel::connectPeer()
{
    if (!message_ || !service_) {
        return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    // The lambda captures nothing: it is destroyed when connectPeer returns, while the coroutine
    // may still be suspended. Parameters are copied into the coroutine's frame and stay valid.
    const auto retry = [](FileBubbleModel *bubble, wendl::Liveness::Watch alive, MessageService *service,
                          Message message) -> QCoro::Task<> {
        try {
            co_await service->retryMessage(message, true);
        } catch (...) {
            qCWarning(lcPages).noquote() << "Connecting for file" << message.uniqueId
                                         << "failed:" << wendl::describeException(std::current_exception());
            if (alive.alive()) {
                bubble->showError(bubble->texts_->error_generic());
            }
        }
    };
    wendl::runDetached(retry(this, alive, service_, *message_), QStringLiteral("Connect for file"));
}

void FileBubbleModel::openViewer(QQuickItem *context)
{
    // Image is answered only for a message with a file path, so fileUrl() below has a path to
    // convert.
    if (preview() != FilePreviewKind::Image) {
        return;
    }
    const QVariantMap properties{{QStringLiteral("source"), fileUrl()},
                                 {QStringLiteral("decodeWidth"), kViewerImageWidth},
                                 {QStringLiteral("title"), name()}};
    // Context and properties are parameters for the same reason as in connectPeer. The QPointer
    // turns null if the item is deleted.
    const auto show = [](QPointer<QObject> context, QVariantMap properties) -> QCoro::Task<> {
        co_await showPopup(context, QUrl(QStringLiteral("qrc:/Wendloper/qml/pages/chat/FileImageViewer.qml")),
                           properties);
    };
    wendl::runDetached(show(context, properties), QStringLiteral("Image viewer"));
}

void FileBubbleModel::receive(QQuickItem *context)
{
    wendl::runDetached(receiveNow(context), QStringLiteral("Receive file"));
}

QCoro::Task<> FileBubbleModel::receiveNow(QPointer<QObject> context)
{
    if (!message_ || !receive_) {
        co_return;
    }
    // The message is passed by value, so an update arriving during the dialog does not change the
    // file being accepted.
    co_await receive_->accept(*message_, fileConsentDialogs(std::move(context), texts_));
}

} // namespace wendloper

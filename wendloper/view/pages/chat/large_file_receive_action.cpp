/*
 * Runs the consent round for a large received file: ask the user, accept the file through
 * MessageFiles, and report a failure. The dialogs come in as a pair of callbacks, which
 * fileConsentDialogs builds from QML popups, so accept itself knows no screen. busy_ spans the
 * whole round, including the error dialog, and blocks a second one. A separate yes-or-no question
 * about original videos uses the same popup helper.
 */
#include "view/pages/chat/large_file_receive_action.h"

#include "l10n/generated/app_localizations.h"
#include "service/attachments/attachment_names.h"
#include "service/attachments/attachment_space_exception.h"
#include "service/messaging/message_files.h"
#include "service/shell/app_ui.h"
#include "view/pages/chat/file_bubble_decisions.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/popup_host.h"

#include "core/errors.h"

#include <QUrl>
#include <QVariantMap>

namespace wendloper {

namespace {

const QString kDialogsPath = QStringLiteral("qrc:/Wendloper/qml/pages/chat/");

} // namespace

FileConsentDialogs fileConsentDialogs(QPointer<QObject> context, std::shared_ptr<const AppLocalizations> texts)
{
    FileConsentDialogs dialogs;
    dialogs.ask = [context, texts](FileConsentRequest request) -> QCoro::Task<std::optional<bool>> {
        // The size goes to QML as a double, JavaScript's number type, which is exact for whole
        // numbers up to 2^53.
        const QVariantMap properties{{QStringLiteral("fileName"), request.fileName},
                                     {QStringLiteral("fileSize"), double(request.fileSize)},
                                     {QStringLiteral("consentText"),
                                      texts->largeFileConsent(attachmentSizeLabel(request.fileSize, *texts))},
                                     {QStringLiteral("isVideo"), request.isVideo},
                                     {QStringLiteral("senderVerified"), request.senderVerified}};
        const QVariant answer =
            co_await showPopup(context, QUrl(kDialogsPath + QStringLiteral("FileReceiveConsentDialog.qml")), properties);
        // Dialog.Accepted; a rejected and a dismissed dialog both leave Dialog.Rejected.
        co_return answer.toInt() == 1;
    };
    dialogs.showError = [context, texts](QString text) -> QCoro::Task<> {
        const QVariantMap properties{{QStringLiteral("title"), texts->error()}, {QStringLiteral("text"), text}};
        co_await showPopup(context, QUrl(kDialogsPath + QStringLiteral("FileErrorDialog.qml")), properties);
    };
    return dialogs;
}

FileConsentRequest fileConsentRequest(const Message &message, bool senderVerified)
{
    FileConsentRequest request;
    request.fileName = message.fileName.value_or(QString());
    request.fileSize = message.fileSize.value_or(0);
    // The type comes from the name alone, so clip.mp4 counts as a video while a message without a
    // name does not.
    const std::optional<QString> mime = fileMimeType(message.fileName, std::nullopt);
    request.isVideo = mime && mime->startsWith(QLatin1String("video/"));
    request.senderVerified = senderVerified;
    return request;
}

LargeFileReceiveAction::LargeFileReceiveAction(MessageFiles &files, std::function<bool(const QString &)> verified,
                                               std::shared_ptr<const AppLocalizations> texts, QObject *parent)
    : QObject(parent), files_(files), verified_(std::move(verified)), texts_(std::move(texts))
{
}

void LargeFileReceiveAction::setBusy(bool busy)
{
    if (busy_ != busy) {
        busy_ = busy;
        Q_EMIT busyChanged();
    }
}

// Both arguments are taken by value, so they live in the coroutine's frame across its waits. The
// action itself may be destroyed meanwhile, hence the liveness check before each use of a member
// after a wait.
QCoro::Task<> LargeFileReceiveAction::accept(Message message, FileConsentDialogs dialogs)
{
    // Set before the first wait, the flag makes a second tap return while the dialog is still
    // open.
    if (busy_) {
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    setBusy(true);
    // A catch block cannot contain co_await, so the exception is stored and the error dialog is
    // shown after the block.
    std::exception_ptr failure;
    try {
        const FileConsentRequest request =
            fileConsentRequest(message, verified_ && verified_(message.fromDeviceId));
        const std::optional<bool> answer = co_await dialogs.ask(request);
        // A refusal, a missing answer and an action destroyed during the dialog all end without
        // accepting.
        if (answer.value_or(false) && alive.alive()) {
            co_await files_.acceptLargeFile(message.uniqueId);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && alive.alive()) {
        QString text = texts_->error_generic();
        try {
            // Rethrowing sorts the failure by type: lack of space gets its own text and no log
            // entry, anything else is logged and keeps the generic text.
            std::rethrow_exception(failure);
        } catch (const AttachmentSpaceException &) {
            text = texts_->largeFileSpaceError();
        } catch (...) {
            qCWarning(lcPages).noquote() << "Accepting file" << message.uniqueId
                                         << "failed:" << wendl::describeException(std::current_exception());
        }
        try {
            co_await dialogs.showError(text);
        } catch (...) {
            // If the error dialog fails too, the flag must be released before the exception
            // leaves, or later calls would return at once.
            if (alive.alive()) {
                setBusy(false);
            }
            throw;
        }
    }
    if (alive.alive()) {
        setBusy(false);
    }
}

QCoro::Task<bool> confirmOriginalVideo(QPointer<QObject> context)
{
    const QVariant answer =
        co_await showPopup(context, QUrl(kDialogsPath + QStringLiteral("OriginalVideoDialog.qml")));
    // An empty QVariant converts to 0, so a popup that ends without a result counts as no.
    co_return answer.toInt() == 1;
}

QCoro::Task<bool> OriginalVideoDialog::confirmOriginalVideo()
{
    // The qualified name reaches the free function; unqualified, the name would find this method
    // instead. The task is handed on without being awaited here.
    return wendloper::confirmOriginalVideo(ui_.context());
}

} // namespace wendloper

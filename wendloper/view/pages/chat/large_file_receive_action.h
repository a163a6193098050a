#pragma once

// Consent to receive a disk-size file: the "Receive file" action of its progress line, the
// consent dialog it opens, and the sender's confirmation before an original video goes out.

#include "controller/chat_ports.h"
#include "model/message.h"

#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class AppUi;
class MessageFiles;

// What the consent dialog shows.
struct FileConsentRequest {
    QString fileName;
    std::int64_t fileSize = 0;
    bool isVideo = false;
    bool senderVerified = false;
};

// The dialogs of one consent round.
struct FileConsentDialogs {
    // True to receive, false to cancel, none when dismissed.
    std::function<QCoro::Task<std::optional<bool>>(FileConsentRequest)> ask;
    // The error dialog; completes once it is closed.
    std::function<QCoro::Task<>(QString text)> showError;
};

// The QML dialogs over the window of `context`.
FileConsentDialogs fileConsentDialogs(QPointer<QObject> context, std::shared_ptr<const AppLocalizations> texts);

// The dialog's inputs for an incoming offer; `senderVerified` tells whether the sender's identity
// was verified in person.
FileConsentRequest fileConsentRequest(const Message &message, bool senderVerified);

class LargeFileReceiveAction final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    // `verified` answers whether a sender's identity was verified.
    LargeFileReceiveAction(MessageFiles &files, std::function<bool(const QString &)> verified,
                           std::shared_ptr<const AppLocalizations> texts, QObject *parent = nullptr);

    bool busy() const { return busy_; }

    // One consent round for `message`; nothing while another runs. Accepts only when the user
    // agreed and this action still exists.
    QCoro::Task<> accept(Message message, FileConsentDialogs dialogs);

Q_SIGNALS:
    void busyChanged();

private:
    void setBusy(bool busy);

    MessageFiles &files_;
    std::function<bool(const QString &)> verified_;
    std::shared_ptr<const AppLocalizations> texts_;
    bool busy_ = false;
    wendl::Liveness alive_;
};

// Asks over the window of `context` whether an original, uncompressed video goes out: true only
// when the user confirms.
QCoro::Task<bool> confirmOriginalVideo(QPointer<QObject> context);

// The messages controller's video step, over the mounted application's window.
class OriginalVideoDialog final : public OriginalVideoConfirmation {
public:
    explicit OriginalVideoDialog(AppUi &ui) : ui_(ui) {}
    QCoro::Task<bool> confirmOriginalVideo() override;

private:
    AppUi &ui_;
};

} // namespace wendloper

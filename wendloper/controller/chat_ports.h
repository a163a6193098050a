#pragma once

// What the chat screen's controller and page need of features built elsewhere: desktop
// notifications, the microphone, the transport's view of one peer, the attachment notices and
// the screen's insets. Each is looked up in the registry and may be absent.

#include "model/message.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QProperty>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace wendloper {

class PeerConnectionRequest;

// The four notification calls a private conversation makes.
class MessageNotifications {
public:
    virtual ~MessageNotifications() = default;
    // The in-app attention signal for a message shown on screen.
    virtual void foregroundMessage(const QString &uniqueId, bool sos) = 0;
    virtual QCoro::Task<> syncPrivateSos(Message message) = 0;
    virtual void showFileTransferNotification(const QString &fromDisplayName, const QString &fileName) = 0;
    virtual void showChatReceivedNotification(const QString &fromDisplayName, const QString &text,
                                              const QString &ownDisplayName, const QString &fromDeviceId,
                                              std::optional<std::int64_t> express, const QString &uniqueId,
                                              bool sos) = 0;
};

// The shared microphone as voice messages use it.
class VoiceRecorder {
public:
    virtual ~VoiceRecorder() = default;
    // False while the microphone is leased elsewhere or recording cannot start.
    virtual QCoro::Task<bool> startRecording() = 0;
    // The recorded file, or none.
    virtual QCoro::Task<std::optional<QString>> stopRecording() = 0;
    // Stops a running recording and deletes its file.
    virtual QCoro::Task<> cancelRecording() = 0;
    virtual QBindable<bool> bindableRecording() = 0;
    // Whole seconds recorded so far.
    virtual QBindable<int> bindableElapsedSeconds() = 0;
};

// The transport's answers about one peer that the chat page shows.
class ChatTransport {
public:
    virtual ~ChatTransport() = default;
    virtual bool hasConversationConsent(const QString &peerId) const = 0;
    virtual bool hasKnownIdentity(const QString &peerId) const = 0;
    virtual bool hasVerifiedIdentity(const QString &peerId) const = 0;
    virtual bool isSecureReady(const QString &peerId) const = 0;
    virtual QBindable<QList<PeerConnectionRequest>> bindableConnectionRequests() = 0;
    virtual QBindable<QStringList> bindableVerifyingPeers() = 0;
    // Bumped whenever consents, identities or secure sessions change.
    virtual QBindable<int> bindableRevision() = 0;
};

// The three dialogs that explain why an attachment was not sent. Each shows nothing once its
// screen has closed and completes when the dialog is closed.
class AttachmentNotices {
public:
    virtual ~AttachmentNotices() = default;
    virtual QCoro::Task<> showImagePreparationNotice() = 0;
    virtual QCoro::Task<> showAttachmentLimitNotice(std::int64_t bytes) = 0;
    virtual QCoro::Task<> showAttachmentProblemNotice(QString text) = 0;
};

// Asks whether a video whose location metadata cannot be removed goes as it is.
class OriginalVideoConfirmation {
public:
    virtual ~OriginalVideoConfirmation() = default;
    virtual QCoro::Task<bool> confirmOriginalVideo() = 0;
};

} // namespace wendloper

#pragma once

// The body of a file message inside its chat bubble: the row (kind icon, name, size), the
// preview and the progress line. The progress line follows the message service's transfer
// signals on its own, so a progress step touches neither the bubble's row nor the chat list.

#include "model/message.h"
#include "view/pages/chat/file_bubble_decisions.h"
#include "view/pages/chat/file_progress_decisions.h"

#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AppLocalizations;
class AppServices;
class FileTransferState;
class LargeFileReceiveAction;
class MessageService;

class FileBubbleModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString uniqueId READ uniqueId NOTIFY messageChanged)
    Q_PROPERTY(QString name READ name NOTIFY messageChanged)
    Q_PROPERTY(QString sizeLabel READ sizeLabel NOTIFY messageChanged)
    Q_PROPERTY(QString icon READ icon NOTIFY messageChanged)
    Q_PROPERTY(bool outgoing READ outgoing NOTIFY messageChanged)
    Q_PROPERTY(bool tappable READ tappable NOTIFY messageChanged)
    Q_PROPERTY(wendloper::FilePreview::Kind preview READ preview NOTIFY messageChanged)
    Q_PROPERTY(QUrl fileUrl READ fileUrl NOTIFY messageChanged)
    Q_PROPERTY(int inlineImageWidth READ inlineImageWidth CONSTANT)
    Q_PROPERTY(int viewerImageWidth READ viewerImageWidth CONSTANT)
    Q_PROPERTY(wendloper::FileProgress::Kind progressKind READ progressKind NOTIFY progressChanged)
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressChanged)
    Q_PROPERTY(bool stopShown READ stopShown NOTIFY progressChanged)
    Q_PROPERTY(bool connectShown READ connectShown NOTIFY progressChanged)
    Q_PROPERTY(bool indeterminate READ indeterminate NOTIFY progressChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QStringList progressLabels READ progressLabels NOTIFY progressChanged)
    Q_PROPERTY(bool receiveBusy READ receiveBusy NOTIFY progressChanged)

public:
    explicit FileBubbleModel(QObject *parent = nullptr);
    ~FileBubbleModel() override;

    // Reads the services once and shows `message`.
    void attach(AppServices &services, Message message, std::shared_ptr<const AppLocalizations> texts);
    // A newer copy of the same message.
    void setMessage(Message message);
    const std::optional<Message> &message() const { return message_; }

    QString uniqueId() const { return message_ ? message_->uniqueId : QString(); }
    QString name() const;
    QString sizeLabel() const;
    QString icon() const { return fileIconName(mime_); }
    bool outgoing() const { return message_ && message_->sent; }
    bool tappable() const { return message_ && message_->filePath.has_value(); }
    FilePreviewKind preview() const;
    QUrl fileUrl() const;
    int inlineImageWidth() const { return kInlineImageWidth; }
    int viewerImageWidth() const { return kViewerImageWidth; }
    FileProgressKind progressKind() const { return view_.kind; }
    QString progressText() const { return view_.text; }
    bool stopShown() const { return view_.stop; }
    bool connectShown() const { return view_.connect; }
    bool indeterminate() const { return view_.indeterminate; }
    double progress() const { return view_.progress; }
    QStringList progressLabels() const { return view_.labels; }
    bool receiveBusy() const;
    const FileProgressView &progressView() const { return view_; }

    // Attaches to the services of the QML scope and shows the open conversation's message.
    Q_INVOKABLE void begin(const QString &uniqueId);
    Q_INVOKABLE void stop();
    Q_INVOKABLE void connectPeer();
    // The image across the whole window, decoded at the viewer's width.
    Q_INVOKABLE void openViewer(QQuickItem *context);
    // The consent round, with its dialogs over the window of `context`.
    Q_INVOKABLE void receive(QQuickItem *context);

    // The operations behind the invokables, for tests that wait for their end.
    QCoro::Task<> stopNow();
    QCoro::Task<> receiveNow(QPointer<QObject> context);

Q_SIGNALS:
    void messageChanged();
    void progressChanged();

private:
    void observeTransfer();
    void updateProgress();
    void showError(const QString &text) const;

    AppServices *services_ = nullptr;
    MessageService *service_ = nullptr;
    std::shared_ptr<const AppLocalizations> texts_;
    std::optional<Message> message_;
    std::optional<QString> mime_;
    FileProgressView view_;
    LargeFileReceiveAction *receive_ = nullptr;
    std::shared_ptr<FileTransferState> transfer_;
    std::vector<QPropertyNotifier> mapObservers_;
    std::vector<QPropertyNotifier> transferObservers_;
    QMetaObject::Connection updates_;
    wendl::Liveness alive_;
};

} // namespace wendloper

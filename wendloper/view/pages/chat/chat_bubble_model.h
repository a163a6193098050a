#pragma once

// One message of the chat page's list: what its bubble shows (from the pure decisions beside it),
// the status line that follows the message's file transfer on its own, and the per-message
// actions, which all run one at a time through one gate.

#include "model/message.h"
#include "view/pages/chat/chat_bubble_decisions.h"

#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <vector>

namespace wendloper {

class AppLocalizations;
class AppServices;
class FileTransferState;

// The message and its SOS updates, as the chat page hands them to a bubble in its row (shared,
// in the row map's "bubble" entry).
struct ChatBubbleRow {
    Message message;
    std::vector<Message> updates;
};

class ChatBubbleModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // The chat page's row map.
    Q_PROPERTY(QVariantMap row READ row WRITE setRow NOTIFY changed)
    Q_PROPERTY(QString uniqueId READ uniqueId NOTIFY changed)
    Q_PROPERTY(bool outgoing READ outgoing NOTIFY changed)
    Q_PROPERTY(wendloper::ChatTone::Tone tone READ tone NOTIFY changed)
    Q_PROPERTY(bool sos READ sos NOTIFY changed)
    Q_PROPERTY(QString sosTitle READ sosTitle NOTIFY changed)
    Q_PROPERTY(bool expressShown READ expressShown NOTIFY changed)
    Q_PROPERTY(QString expressLabel READ expressLabel NOTIFY changed)
    Q_PROPERTY(bool isFile READ isFile NOTIFY changed)
    Q_PROPERTY(QString fileName READ fileName NOTIFY changed)
    Q_PROPERTY(QString bodyText READ bodyText NOTIFY changed)
    Q_PROPERTY(bool hasLocation READ hasLocation NOTIFY changed)
    Q_PROPERTY(QVariantMap location READ location NOTIFY changed)
    // Each {status, icon, header, body, details}: the info updates, then the final one.
    Q_PROPERTY(QVariantList updates READ updates NOTIFY changed)
    Q_PROPERTY(bool mayBeDelayed READ mayBeDelayed NOTIFY changed)
    Q_PROPERTY(QString mayBeDelayedText READ mayBeDelayedText NOTIFY changed)
    Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
    Q_PROPERTY(QString timeTooltip READ timeTooltip NOTIFY changed)
    Q_PROPERTY(bool statusVisible READ statusVisible NOTIFY statusChanged)
    Q_PROPERTY(QString statusIcon READ statusIcon NOTIFY statusChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(bool retryShown READ retryShown NOTIFY statusChanged)
    Q_PROPERTY(QString retryText READ retryText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString showMenuLabel READ showMenuLabel NOTIFY changed)
    Q_PROPERTY(QString infoTitle READ infoTitle NOTIFY changed)
    Q_PROPERTY(QString closeLabel READ closeLabel NOTIFY changed)
    // The row's width, and the bubble's largest width within it.
    Q_PROPERTY(double availableWidth READ availableWidth WRITE setAvailableWidth NOTIFY changed)
    Q_PROPERTY(double maximumWidth READ maximumWidth NOTIFY changed)

public:
    explicit ChatBubbleModel(QObject *parent = nullptr);
    ~ChatBubbleModel() override;

    void classBegin() override {}
    // Reads the services of the QML scope.
    void componentComplete() override;
    // Reads the services once; tests call it directly.
    void attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts);
    void setMessage(Message message, std::vector<Message> updates = {});

    QVariantMap row() const { return row_; }
    void setRow(const QVariantMap &row);
    const Message *message() const { return message_ ? &*message_ : nullptr; }

    QString uniqueId() const;
    bool outgoing() const { return message_ && message_->sent; }
    BubbleTone tone() const;
    bool sos() const { return message_ && message_->sos; }
    QString sosTitle() const;
    bool expressShown() const;
    QString expressLabel() const;
    bool isFile() const { return message_ && message_->messageType == MessageType::file; }
    QString fileName() const;
    QString bodyText() const;
    bool hasLocation() const { return message_ && message_->location; }
    QVariantMap location() const;
    QVariantList updates() const;
    bool mayBeDelayed() const;
    QString mayBeDelayedText() const;
    QString timeText() const;
    QString timeTooltip() const;
    bool statusVisible() const { return status_.visible; }
    QString statusIcon() const { return bubbleIconName(status_.icon); }
    QString statusText() const { return status_.text; }
    const StatusLine &statusLine() const { return status_; }
    bool retryShown() const { return retry_; }
    QString retryText() const;
    bool busy() const { return busy_; }
    QString showMenuLabel() const;
    QString infoTitle() const;
    QString closeLabel() const;

    double availableWidth() const { return availableWidth_; }
    void setAvailableWidth(double width);
    double maximumWidth() const { return maxWidth(availableWidth_); }

    std::vector<OfferedAction> actions() const;

    // The offered actions for the menus: {name, label, icon, destructive}; empty while busy.
    Q_INVOKABLE QVariantList menuActions() const;
    Q_INVOKABLE double maxWidth(double availableWidth) const;
    // Runs the named action (`_select`); an unknown name does nothing.
    Q_INVOKABLE void select(const QString &action);
    Q_INVOKABLE void retry();
    // The message-info dialog's lines, as they stand now.
    Q_INVOKABLE QStringList infoLines() const;
    Q_INVOKABLE void openLocationInMaps();
    Q_INVOKABLE void copyLocation();
    // Whether the context menu may open now.
    Q_INVOKABLE bool menuAllowed() const { return !busy_ && message_; }

    // The operations behind the invokables, for tests that wait for their end.
    QCoro::Task<> selectNow(MessageAction action);
    QCoro::Task<> retryNow();
    // `_perform`: the one gate of every action; a second one while one runs is ignored.
    QCoro::Task<> perform(std::function<QCoro::Task<>()> operation);

Q_SIGNALS:
    void changed();
    void statusChanged();
    void busyChanged();
    // The bubble shows the message-info dialog.
    void messageInfoRequested();

private:
    QCoro::Task<> run(MessageAction action);
    QCoro::Task<> openFile();
    void observeTransfers();
    void refreshStatus();
    void setBusy(bool busy);
    void notice(const QString &title, const QString &text) const;
    std::optional<QString> sosBatch() const;
    QObject *screenContext();
    QString copyLabel() const;

    AppServices *services_ = nullptr;
    std::shared_ptr<const AppLocalizations> texts_;
    QVariantMap row_;
    std::optional<Message> message_;
    std::vector<Message> updates_;
    StatusLine status_;
    bool retry_ = false;
    bool busy_ = false;
    double availableWidth_ = 0;
    std::vector<QPropertyNotifier> observers_;
    QPropertyNotifier transferObserver_;
    std::shared_ptr<FileTransferState> transfer_;
    wendl::Liveness alive_;
};

} // namespace wendloper

Q_DECLARE_METATYPE(std::shared_ptr<const wendloper::ChatBubbleRow>)

#pragma once

// The chat page of one private conversation: it opens the conversation in the messages
// controller, tracks whether its route is the current one, chooses the input bar, sends drafts,
// runs voice messages and attachments, and carries out the overflow menu's actions. All message
// state lives in the messages controller.

#include "controller/chat_messages_model.h"
#include "model/device.h"
#include "view/pages/chat/chat_page_decisions.h"
#include "view/widgets/message_composer_model.h"

#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QProperty>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <vector>

namespace wendloper {

class AgeGateService;
class AppLocalizations;
class AppServices;
class ChatTransport;
class ContactAccessService;
class DevicesController;
class MessagesController;
class VoiceRecorder;

// What features built later add to the page; each is optional.
struct ChatPageHooks {
    // Opens the pairing dialog of one of the peer's requests.
    std::function<void(const PeerConnectionRequest &)> openRequest;
    // Explains and starts the in-person verification of the peer.
    std::function<void(const QString &peerId)> verify;
    // The clear dialog's text for the peer; none: the plain confirmation.
    std::function<QString(const QString &peerId, const AppLocalizations &)> clearText;
};

class ChatPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString peerId READ peerId NOTIFY changed)
    Q_PROPERTY(QString peerName READ peerName NOTIFY changed)
    Q_PROPERTY(QAbstractItemModel *messages READ messages NOTIFY changed)
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool loadingMore READ loadingMore NOTIFY changed)
    Q_PROPERTY(wendloper::ChatInputBar::Bar inputBar READ inputBar NOTIFY changed)
    Q_PROPERTY(QString statusKey READ statusKey NOTIFY changed)
    Q_PROPERTY(int status READ statusValue NOTIFY changed)
    Q_PROPERTY(bool compact READ compact NOTIFY changed)
    Q_PROPERTY(bool showsHeader READ showsHeader NOTIFY changed)
    Q_PROPERTY(double composerMaximumHeight READ composerMaximumHeight NOTIFY changed)
    Q_PROPERTY(bool connectEnabled READ connectEnabled NOTIFY changed)
    Q_PROPERTY(bool sendingFile READ sendingFile NOTIFY changed)
    Q_PROPERTY(int recordingSeconds READ recordingSeconds NOTIFY changed)
    Q_PROPERTY(bool verifyShown READ verifyShown NOTIFY changed)
    Q_PROPERTY(QString verifyKey READ verifyKey NOTIFY changed)
    Q_PROPERTY(bool verifyEnabled READ verifyEnabled NOTIFY changed)
    Q_PROPERTY(bool talkieEnabled READ talkieEnabled NOTIFY changed)
    // The menu's baby monitor entry: only while the monitor is offered for the peer.
    Q_PROPERTY(bool babyMonitorShown READ babyMonitorShown NOTIFY changed)
    Q_PROPERTY(bool findingShown READ findingShown NOTIFY changed)
    Q_PROPERTY(QString findingText READ findingText NOTIFY changed)
    // The attachment menu's meeting-point row: only while contacts are not restricted.
    Q_PROPERTY(bool meetingPointShown READ meetingPointShown NOTIFY changed)
    Q_PROPERTY(QVariantList requestCards READ requestCards NOTIFY changed)
    Q_PROPERTY(QString blockTextKey READ blockTextKey NOTIFY changed)
    Q_PROPERTY(QString clearText READ clearText NOTIFY changed)
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
    Q_PROPERTY(bool routeCurrent READ routeCurrent NOTIFY changed)
    Q_PROPERTY(bool closed READ isClosed NOTIFY changed)

public:
    explicit ChatPageModel(QObject *parent = nullptr);
    ~ChatPageModel() override;

    // Reads the services once; the peer is the given device record.
    void attach(AppServices &services, Device peer, std::shared_ptr<const AppLocalizations> texts,
                QString localeName);
    void setHooks(ChatPageHooks hooks) { hooks_ = std::move(hooks); }
    const ChatPageHooks &hooks() const { return hooks_; }

    QString peerId() const { return peer_.id; }
    QString peerName() const { return currentDevice().username; }
    Device currentDevice() const;
    QAbstractItemModel *messages() const;
    int revision() const { return revision_; }
    bool loadingMore() const;
    ChatInputBarKind inputBar() const;
    DeviceStatus status() const;
    int statusValue() const { return int(status()); }
    QString statusKey() const;
    bool compact() const;
    bool showsHeader() const { return !compact(); }
    double composerMaximumHeight() const;
    bool connectEnabled() const { return !peer_.endpointId.isEmpty(); }
    bool sendingFile() const;
    int recordingSeconds() const;
    bool verifyShown() const { return verifyEntry().shown; }
    QString verifyKey() const { return verifyEntry().textKey; }
    bool verifyEnabled() const { return verifyEntry().enabled; }
    bool talkieEnabled() const;
    bool babyMonitorShown() const;
    // "Find …": shown while the finding search entry holds for the contact.
    bool findingShown() const;
    QString findingText() const;
    bool meetingPointShown() const;
    QVariantList requestCards() const;
    QString blockTextKey() const;
    QString clearText() const;
    QString draft() const { return draft_; }
    void setDraft(const QString &draft);
    bool routeCurrent() const { return routeCurrent_; }
    bool isClosed() const { return closed_; }

    // Attaches to the services of the QML scope, for the peer QML names.
    Q_INVOKABLE void begin(const QString &peerId, const QString &peerName, const QString &endpointId);
    // The screen's size and insets: keyboard and status bar are 0 on the desktop.
    Q_INVOKABLE void setMetrics(double screenHeight, double keyboardInset, double topInset);
    // After the page's first frame: opens the conversation and marks it read.
    Q_INVOKABLE void open();
    // Whether the page's route is the current one, after every change of the navigation.
    Q_INVOKABLE void setRouteCurrent(bool current);
    // The message list's rows, newest first: text, side, time, day header, folded updates.
    Q_INVOKABLE QVariantMap row(int index, int revision) const;
    Q_INVOKABLE void scrolledToOldest();
    Q_INVOKABLE void sendDraft();
    Q_INVOKABLE void micPressed();
    Q_INVOKABLE void cancelRecording();
    Q_INVOKABLE void sendReview();
    Q_INVOKABLE void pickFile();
    Q_INVOKABLE void pickImage();
    // The header avatar: the peer's social profile, whose start conversation only returns here.
    Q_INVOKABLE bool profileAvailable() const;
    Q_INVOKABLE void openProfile(QObject *context);
    Q_INVOKABLE void connectPeer();
    // Opens the quick-message picker over `context`'s window and sends the chosen phrase.
    Q_INVOKABLE void express(QQuickItem *context);
    Q_INVOKABLE void meetingPoint(QQuickItem *context);
    // The menu's push-to-talk entry: opens the talkie screen with the peer over `context`.
    Q_INVOKABLE void talkie(QQuickItem *context);
    // The menu's "babyphone" entry: opens the baby monitor with the peer over `context`.
    Q_INVOKABLE void babyMonitor(QQuickItem *context);
    Q_INVOKABLE void findContact(QQuickItem *context);
    Q_INVOKABLE void openRequest(int index);
    Q_INVOKABLE void verify();
    Q_INVOKABLE void clearConversation();
    // Blocks the peer; the page then closes.
    Q_INVOKABLE void block();
    Q_INVOKABLE void close();

    // The operations behind the invokables, for tests that wait for their end.
    QCoro::Task<> openConversation();
    void watchListChanges();
    QCoro::Task<> sendDraftNow();
    QCoro::Task<> startRecording();
    QCoro::Task<> sendExpress(QPointer<QQuickItem> context);
    QCoro::Task<> sendMeetingPoint(QPointer<QQuickItem> context);

Q_SIGNALS:
    void changed();
    void draftChanged();
    // The list should show its newest message (animated unless `jump`).
    void scrollToNewest(bool jump);
    // The page asks its navigator to close it.
    void closeRequested();

private:
    VerifyEntry verifyEntry() const;
    void refresh();
    void start(QCoro::Task<> task, const char *what);
    void showError(const QString &text) const;

    AppServices *services_ = nullptr;
    MessagesController *controller_ = nullptr;
    DevicesController *devices_ = nullptr;
    VoiceRecorder *recorder_ = nullptr;
    ChatTransport *transport_ = nullptr;
    ContactAccessService *access_ = nullptr;
    AgeGateService *ageGate_ = nullptr;
    std::shared_ptr<const AppLocalizations> texts_;
    QPointer<QObject> findingEntry_;
    QString localeName_;
    ChatPageHooks hooks_;
    Device peer_;
    QString draft_;
    double screenHeight_ = 800;
    double keyboardInset_ = 0;
    double topInset_ = 0;
    int revision_ = 0;
    // The rows of the controller's list, extended while it only grows at its old end.
    mutable ChatRows rows_;
    // Set by any other change of the list or of the community policy: the rows are built anew.
    mutable bool rowsStale_ = true;
    // Each list position's time text, made once while the rows stand: a view reads its rows again
    // on every change of the page.
    mutable std::vector<QString> times_;
    bool routeCurrent_ = true;
    bool closed_ = false;
    std::vector<QPropertyNotifier> observers_;
    std::vector<QMetaObject::Connection> connections_;
    wendl::Liveness alive_;
};

} // namespace wendloper

#pragma once

// The conversation list of the home page: request rows, the notice slot, the search field, one
// row per private conversation and the empty state, redrawn whenever anything it reads changes.
// The search text is its only own state; the notice slot's dismissed keys live as long as it.

#include "view/pages/home/conversation_list.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/home/new_conversation_actions.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QProperty>
#include <QQmlParserStatus>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace wendloper {

class AppLocalizations;
class AppServices;
class AppUi;
class ContactAccessService;
class DevicesController;
class SafetyStatusService;
class SociableRuntime;
class SosSenderService;
class TransportLogin;

// A device as the list's rows hand it to their cards, and back.
QVariantMap deviceToMap(const Device &device);
Device deviceFromMap(const QVariantMap &map);

class CommunityPolicyService;
class DatesController;

class MessengerBodyModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QVariantList requests READ requests NOTIFY changed)
    // Sent waves, and received ones the incoming page can show: name, status, incoming.
    Q_PROPERTY(QVariantList waves READ waves NOTIFY changed)
    // People mode: the people nearby as the device list filters and sorts them.
    Q_PROPERTY(bool nearbyOnly READ nearbyOnly WRITE setNearbyOnly NOTIFY changed)
    // Whether the Bitchat pieces above the entries list any row; the list tells it.
    Q_PROPERTY(bool bitchatRows READ bitchatRows WRITE setBitchatRows NOTIFY changed)
    // "sosDelivery", "sosPending", "temporaryIdentity", "normalChoice" or empty.
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(QString noticeKey READ noticeKey NOTIFY changed)
    Q_PROPERTY(bool searchShown READ searchShown NOTIFY changed)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
    Q_PROPERTY(bool emptyShown READ emptyShown NOTIFY changed)
    Q_PROPERTY(QString emptyTitleKey READ emptyTitleKey NOTIFY changed)
    Q_PROPERTY(QString emptyHintKey READ emptyHintKey NOTIFY changed)
    // The empty state's filled button ("inPersonAddTitle" or "newConversation", empty when
    // none) and its self-test button, each shown only with the route it opens.
    Q_PROPERTY(QString emptyActionKey READ emptyActionKey NOTIFY changed)
    Q_PROPERTY(bool selfTestShown READ selfTestShown NOTIFY changed)
    Q_PROPERTY(bool groupCreationShown READ groupCreationShown NOTIFY changed)
    // The pending group invitations' ids, in list order, and the group-recovery row.
    Q_PROPERTY(QStringList groupInvitations READ groupInvitations NOTIFY changed)
    Q_PROPERTY(bool groupRecoveryShown READ groupRecoveryShown NOTIFY changed)

public:
    explicit MessengerBodyModel(QObject *parent = nullptr);
    ~MessengerBodyModel() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts);

    QVariantList requests() const;
    QVariantList waves() const;
    bool nearbyOnly() const { return nearbyOnly_; }
    void setNearbyOnly(bool nearbyOnly);
    bool bitchatRows() const { return bitchatRows_; }
    void setBitchatRows(bool rows);
    const QList<PeerConnectionRequest> &waveRequests() const { return waves_; }
    QString notice() const;
    QString noticeKey() const { return notice_.key; }
    HomeNoticeKind noticeKind() const { return notice_.kind; }
    bool searchShown() const { return view_.searchShown; }
    QString searchText() const { return search_; }
    void setSearchText(const QString &text);
    QVariantList entries() const;
    const ConversationListView &view() const { return view_; }
    bool emptyShown() const { return view_.emptyShown; }
    QString emptyTitleKey() const { return view_.emptyTitleKey; }
    QString emptyHintKey() const { return view_.emptyHintKey; }
    QString emptyActionKey() const;
    bool selfTestShown() const;
    bool groupCreationShown() const { return routes_ && routes_->openGroupCreation; }
    QStringList groupInvitations() const { return invitations_; }
    bool groupRecoveryShown() const;

    // The notice's close button: the notice stays away while this list lives.
    Q_INVOKABLE void dismissNotice();
    // The chevron of a request row in the compare stage: the pairing dialog of that request.
    Q_INVOKABLE void openRequest(int index);
    // A received wave's card: the incoming page; a sent one does nothing.
    Q_INVOKABLE void openWave(int index);
    Q_INVOKABLE void openGroup(const QString &groupId);
    Q_INVOKABLE void openGroups();
    // The empty state's buttons: the in-person add page, or the new-conversation sheet whose
    // end the list reports to newConversationClosed (-1 when dismissed); the self test.
    Q_INVOKABLE void openEmptyAction();
    Q_INVOKABLE void newConversationClosed(int choice);
    Q_INVOKABLE void openSelfTest();

Q_SIGNALS:
    void changed();
    void searchTextChanged();
    void newConversationSheetRequested();

private:
    void refresh();

    std::shared_ptr<AppUi> ui_;
    std::shared_ptr<DevicesController> devices_;
    std::shared_ptr<HomeTransport> transport_;
    std::shared_ptr<TransportLogin> login_;
    std::shared_ptr<ContactAccessService> contacts_;
    std::shared_ptr<HomeRoutes> routes_;
    std::shared_ptr<SosSenderService> sos_;
    std::shared_ptr<SafetyStatusService> safety_;
    std::shared_ptr<CommunityPolicyService> policy_;
    std::shared_ptr<DatesController> dates_;
    std::shared_ptr<const AppLocalizations> texts_;
    AppServices *services_ = nullptr;
    std::shared_ptr<SociableRuntime> sociable_;
    QList<PeerConnectionRequest> waves_;
    bool nearbyOnly_ = false;
    bool bitchatRows_ = false;
    QString search_;
    QSet<QString> dismissed_;
    QStringList invitations_;
    ConversationListView view_;
    HomeNoticeDecision notice_;
    NewConversationSheetRun sheet_;
    std::vector<QPropertyNotifier> observers_;
};

// Opens the conversation of a list row's device through the route the application installed.
class ConversationOpener : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit ConversationOpener(QObject *parent = nullptr);
    // `device` as the list hands it to its cards; nothing outside a mounted application.
    Q_INVOKABLE void open(const QVariantMap &device);
};

} // namespace wendloper

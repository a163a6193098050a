#pragma once

// The groups page (the groups of the local identity, with their invitations and the recovery of
// the group store) and the group creation page. Both hold no group data: they rebuild from the
// transport's group signals and call the transport for every change.

#include "view/pages/groups/group_screen_decisions.h"

#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace wendloper {

class AppLocalizations;
class AppServices;
class CommunityPolicyService;
class GroupsTransport;

// The community policy's group filter; everything is shown without the policy.
GroupMessageFilter groupMessageFilter(const AppServices &services);

class GroupsPageModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(bool partialShown READ partialShown NOTIFY changed)
    Q_PROPERTY(bool recovering READ recovering NOTIFY changed)
    Q_PROPERTY(bool emptyShown READ emptyShown NOTIFY changed)
    // Each {id, name, pending, inactive, secondLine, preview, unread, unreadLabel, timeText}.
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)

public:
    explicit GroupsPageModel(QObject *parent = nullptr);
    ~GroupsPageModel() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts);

    bool available() const { return view_.available; }
    bool partialShown() const { return view_.partialShown; }
    bool recovering() const { return recovering_; }
    bool emptyShown() const { return view_.emptyShown; }
    QVariantList cards() const { return cards_; }

    Q_INVOKABLE void recover();
    Q_INVOKABLE void openCreate();
    Q_INVOKABLE void openGroup(const QString &groupId);
    // The safety status dialog in its configure-only form, over `context`.
    Q_INVOKABLE void configureSafety(QObject *context);

    QCoro::Task<> recoverNow();

Q_SIGNALS:
    void changed();

private:
    void rebuild();

    AppServices *services_ = nullptr;
    std::shared_ptr<GroupsTransport> transport_;
    std::shared_ptr<const AppLocalizations> texts_;
    GroupsPageView view_;
    QVariantList cards_;
    bool recovering_ = false;
    std::vector<QPropertyNotifier> observers_;
    wendl::Liveness alive_;
};

// One pending invitation: who is invited, the notice under the contact restriction, and Ignore
// and Join. Keyed by its group, so that it keeps its state while the list around it reorders.
class GroupInvitationCardModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString groupId READ groupId WRITE setGroupId NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString invitees READ invitees NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(bool joinEnabled READ joinEnabled NOTIFY changed)
    Q_PROPERTY(bool ignoreEnabled READ ignoreEnabled NOTIFY changed)
    Q_PROPERTY(bool deciding READ deciding NOTIFY changed)

public:
    explicit GroupInvitationCardModel(QObject *parent = nullptr);
    ~GroupInvitationCardModel() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts);

    QString groupId() const { return groupId_; }
    void setGroupId(const QString &groupId);
    QString name() const { return record_ ? record_->name() : QString(); }
    QString invitees() const { return view_.invitees; }
    QString notice() const;
    bool joinEnabled() const { return record_ && view_.joinEnabled; }
    bool ignoreEnabled() const { return record_ && view_.ignoreEnabled; }
    bool deciding() const { return deciding_; }

    Q_INVOKABLE void decide(bool accept);
    QCoro::Task<> decideNow(bool accept);

Q_SIGNALS:
    void changed();

private:
    void rebuild();

    AppServices *services_ = nullptr;
    std::shared_ptr<GroupsTransport> transport_;
    std::shared_ptr<const AppLocalizations> texts_;
    QString groupId_;
    std::shared_ptr<const wendl::PrivateGroup> record_;
    InvitationView view_;
    bool deciding_ = false;
    std::vector<QPropertyNotifier> observers_;
    wendl::Liveness alive_;
};

class CreateGroupPageModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(bool creating READ creating NOTIFY changed)
    Q_PROPERTY(bool nameEnabled READ nameEnabled NOTIFY changed)
    Q_PROPERTY(bool createEnabled READ createEnabled NOTIFY changed)
    Q_PROPERTY(bool noContacts READ noContacts NOTIFY changed)
    // Each {id, name, checked, enabled}.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

public:
    explicit CreateGroupPageModel(QObject *parent = nullptr);
    ~CreateGroupPageModel() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts);

    QString name() const { return name_; }
    void setName(const QString &name);
    bool creating() const { return creating_; }
    bool nameEnabled() const { return view().nameEnabled; }
    bool createEnabled() const { return view().createEnabled; }
    bool noContacts() const { return view().noContacts; }
    QVariantList rows() const;
    const QStringList &selected() const { return selected_; }

    Q_INVOKABLE void toggle(const QString &contactId, bool checked);
    Q_INVOKABLE void create();

    QCoro::Task<> createNow();

Q_SIGNALS:
    void changed();
    // The page gives its place to the new group's conversation.
    void created(const QString &groupId);

private:
    CreateGroupView view() const;
    QList<wendl::PeerProfile> contacts() const;

    AppServices *services_ = nullptr;
    std::shared_ptr<GroupsTransport> transport_;
    std::shared_ptr<const AppLocalizations> texts_;
    QString name_;
    QStringList selected_;
    bool creating_ = false;
    std::vector<QPropertyNotifier> observers_;
    wendl::Liveness alive_;
};

} // namespace wendloper

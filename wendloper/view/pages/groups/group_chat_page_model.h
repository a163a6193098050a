#pragma once

// The conversation of one private group: its shown messages as bubble rows, the notices above
// the composer, posting text, quick messages, files and meeting points, push-to-talk, the members
// dialog with blocking, leaving, and read marks while the user looks at the page. It records the
// group on screen in AppUi so that no notification is raised for it.

#include "view/pages/groups/group_screen_decisions.h"

#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

class QQuickItem;

namespace wendloper {

class AppLocalizations;
class AppServices;
class AppUi;
class ApplicationState;
class GroupMediaScreens;
class GroupsTransport;

class GroupChatPageModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString groupId READ groupId WRITE setGroupId NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString titleTooltip READ titleTooltip NOTIFY changed)
    Q_PROPERTY(bool exists READ exists NOTIFY changed)
    Q_PROPERTY(bool accepted READ accepted NOTIFY changed)
    Q_PROPERTY(bool postingAllowed READ postingAllowed NOTIFY changed)
    Q_PROPERTY(bool attachShown READ attachShown NOTIFY changed)
    Q_PROPERTY(bool talkieShown READ talkieShown NOTIFY changed)
    Q_PROPERTY(bool meetingShown READ meetingShown NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool attaching READ attaching NOTIFY changed)
    // Notice texts, top to bottom, between the newest message and the composer.
    Q_PROPERTY(QStringList notices READ notices NOTIFY changed)
    // The shown messages, newest first: {id, mine}.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
    // Distance of the list from its newest message, as the list reports it; none before it has one.
    Q_PROPERTY(double scrollOffset READ scrollOffset WRITE setScrollOffset NOTIFY changed)

public:
    explicit GroupChatPageModel(QObject *parent = nullptr);
    ~GroupChatPageModel() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts);

    QString groupId() const { return groupId_; }
    void setGroupId(const QString &groupId);
    QString title() const;
    QString titleTooltip() const;
    bool exists() const { return record_ != nullptr; }
    bool accepted() const { return record_ && record_->accepted; }
    bool postingAllowed() const { return view_.postingAllowed; }
    bool attachShown() const;
    bool talkieShown() const { return attachShown(); }
    bool meetingShown() const;
    bool sending() const { return sending_; }
    bool attaching() const { return attaching_; }
    QStringList notices() const;
    QVariantList rows() const;
    int revision() const { return revision_; }
    QString draft() const { return draft_; }
    void setDraft(const QString &draft);
    double scrollOffset() const { return scrollOffset_.value_or(0); }
    void setScrollOffset(double offset);
    // The record shown now; none for a group that is gone.
    std::shared_ptr<const wendl::PrivateGroup> record() const { return record_; }
    // Whether the page counts as looked at: resumed and its route current.
    bool visible() const;
    // What the page's bubbles and tiles read.
    AppServices *services() const { return services_; }
    std::shared_ptr<const AppLocalizations> texts() const { return texts_; }
    QString localMemberId() const;
    // The stored message with this id, in the record shown now.
    const wendl::Json *message(const QString &messageId) const;

    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void send();
    Q_INVOKABLE void express(QQuickItem *context);
    Q_INVOKABLE void attachFile();
    Q_INVOKABLE void meeting(QQuickItem *context);
    Q_INVOKABLE void talkie(QQuickItem *context);
    Q_INVOKABLE void leave(QQuickItem *context);
    // The members dialog's rows: {id, name, owner, blockable}, in manifest order.
    Q_INVOKABLE QVariantList members() const;
    // "People invited" and the invited names, or empty.
    Q_INVOKABLE QString invitedLine() const;
    Q_INVOKABLE void block(QQuickItem *context, const QString &memberId);
    Q_INVOKABLE void close();

    QCoro::Task<> sendNow();
    QCoro::Task<> expressNow(QPointer<QQuickItem> context);
    QCoro::Task<> attachNow();
    QCoro::Task<> meetingNow(QPointer<QQuickItem> context);
    QCoro::Task<> leaveNow(QPointer<QQuickItem> context);
    QCoro::Task<> readNow();

Q_SIGNALS:
    void changed();
    void draftChanged();
    // The list should jump to its newest message.
    void scrollToNewest();
    void closeRequested();

private:
    void rebuild();
    void afterFrame();
    void showError();
    QCoro::Task<> notice(QString text);
    std::optional<wendl::PeerProfile> memberProfile(const QString &memberId) const;

    AppServices *services_ = nullptr;
    std::shared_ptr<GroupsTransport> transport_;
    std::shared_ptr<AppUi> ui_;
    std::shared_ptr<ApplicationState> application_;
    std::shared_ptr<const AppLocalizations> texts_;
    QString groupId_;
    std::shared_ptr<const wendl::PrivateGroup> record_;
    GroupChatView view_;
    QString draft_;
    bool sending_ = false;
    bool attaching_ = false;
    bool reading_ = false;
    bool resumed_ = true;
    bool routeCurrent_ = true;
    bool closed_ = false;
    int lastCount_ = -1;
    int revision_ = 0;
    std::optional<double> scrollOffset_;
    std::vector<QPropertyNotifier> observers_;
    std::vector<QPropertyNotifier> mediaObservers_;
    wendl::Liveness alive_;
};

} // namespace wendloper

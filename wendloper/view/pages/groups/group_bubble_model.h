/*
 * Declares two QML types whose display properties all hang on a single changed() signal, so one
 * emission makes bindings reread everything. QML writes the inputs (page, message id, and a
 * revision or ownership flag) and the setters bring the state up to date. The bubble's getters
 * read a view decided once per refresh, while most of the tile's decide theirs on each read.
 * Invokable methods start detached work; the coroutine behind each is public too and can be
 * awaited directly.
 */
#pragma once

// One message of a group conversation as its bubble shows it, with the message actions (stop a
// transfer, end one's own SOS, copy, info, report, block), and the attachment tile inside it,
// which follows the media service's presentation of the file and opens a completed one.

#include "view/pages/groups/group_chat_page_model.h"
#include "view/pages/groups/group_screen_decisions.h"

#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class AppServices;
class GroupMediaScreens;

class GroupBubbleModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(wendloper::GroupChatPageModel *page READ page WRITE setPage NOTIFY changed)
    Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY changed)
    Q_PROPERTY(int revision READ revision WRITE setRevision NOTIFY changed)
    Q_PROPERTY(bool mine READ mine NOTIFY changed)
    Q_PROPERTY(wendloper::GroupTone::Tone tone READ tone NOTIFY changed)
    Q_PROPERTY(QString author READ author NOTIFY changed)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY changed)
    Q_PROPERTY(bool sos READ sos NOTIFY changed)
    Q_PROPERTY(bool expressShown READ expressShown NOTIFY changed)
    Q_PROPERTY(QString expressLabel READ expressLabel NOTIFY changed)
    Q_PROPERTY(bool meeting READ meeting NOTIFY changed)
    Q_PROPERTY(bool hasAttachment READ hasAttachment NOTIFY changed)
    Q_PROPERTY(bool bodyShown READ bodyShown NOTIFY changed)
    Q_PROPERTY(QString bodyText READ bodyText NOTIFY changed)
    Q_PROPERTY(QVariantList updates READ updates NOTIFY changed)
    Q_PROPERTY(QString delayedText READ delayedText NOTIFY changed)
    Q_PROPERTY(bool hasLocation READ hasLocation NOTIFY changed)
    Q_PROPERTY(QVariantMap location READ location NOTIFY changed)
    Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
    Q_PROPERTY(QString footerStatus READ footerStatus NOTIFY changed)
    Q_PROPERTY(QString actionsLabel READ actionsLabel NOTIFY changed)

public:
    explicit GroupBubbleModel(QObject *parent = nullptr);
    ~GroupBubbleModel() override;

    GroupChatPageModel *page() const { return page_; }
    void setPage(GroupChatPageModel *page);
    QString messageId() const { return messageId_; }
    void setMessageId(const QString &messageId);
    // Written by QML to signal that the page has new data; the value has no meaning beyond being
    // different from the last one.
    int revision() const { return revision_; }
    void setRevision(int revision);

    bool mine() const { return mine_; }
    GroupBubbleTone tone() const { return view_.tone; }
    QString author() const { return author_; }
    QString headerTitle() const;
    bool sos() const { return view_.sos; }
    bool expressShown() const { return view_.expressShown; }
    // Shares text_ with the copy action, so the label and the copied text are the same.
    QString expressLabel() const { return text_; }
    bool meeting() const { return view_.meeting; }
    bool hasAttachment() const { return view_.attachment.has_value(); }
    // The message is tested as well, so no body appears when the message could not be found,
    // whatever the default view says.
    bool bodyShown() const { return message_ && view_.bodyShown; }
    QString bodyText() const { return view_.body; }
    QVariantList updates() const;
    QString delayedText() const;
    bool hasLocation() const { return view_.location.has_value(); }
    QVariantMap location() const;
    QString timeText() const;
    QString footerStatus() const { return view_.footerStatus; }
    QString actionsLabel() const;
    const GroupBubbleView &view() const { return view_; }

    // Gathers the actions (after asking for the file's presentation) and reports them with
    // actionsReady: each {name, label}.
    Q_INVOKABLE void openActions();
    // Takes one of the names delivered by actionsReady. `context` is the object dialogs are shown
    // for; with a null one nothing happens.
    Q_INVOKABLE void select(const QString &action, QObject *context);

    QCoro::Task<QVariantList> actionsNow();
    QCoro::Task<> selectNow(QString action, QPointer<QObject> context);

Q_SIGNALS:
    void changed();
    void actionsReady(const QVariantList &actions);
    void infoReady(const QString &title, const QStringList &lines, const QString &closeLabel);

private:
    void refresh();
    QCoro::Task<std::optional<GroupFilePresentation>> presentationOrNone();
    wendl::PeerProfile authorProfile() const;

    // Not owned. The QPointer turns null when the page is destroyed, which is why each use tests
    // it first.
    QPointer<GroupChatPageModel> page_;
    QString messageId_;
    // Starts at 0, so a first assignment of 0 counts as unchanged and causes no refresh.
    int revision_ = 0;
    std::shared_ptr<const wendl::PrivateGroup> record_;
    // Points into record_ and is not owned; the two must be replaced together, as refresh() does.
    const wendl::Json *message_ = nullptr;
    bool mine_ = false;
    QString text_;
    QString author_;
    GroupBubbleView view_;
    // Gives coroutines a watch they can still query after this object is destroyed.
    wendl::Liveness alive_;
};

class GroupAttachmentTileModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(wendloper::GroupChatPageModel *page READ page WRITE setPage NOTIFY changed)
    Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY changed)
    Q_PROPERTY(bool mine READ mine WRITE setMine NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool voice READ voice NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString tooltip READ tooltip NOTIFY changed)
    Q_PROPERTY(QString size READ size NOTIFY changed)
    Q_PROPERTY(bool progressShown READ progressShown NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(bool tappable READ tappable NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString waitingLabel READ waitingLabel NOTIFY changed)

public:
    explicit GroupAttachmentTileModel(QObject *parent = nullptr);
    ~GroupAttachmentTileModel() override;

    GroupChatPageModel *page() const { return page_; }
    void setPage(GroupChatPageModel *page);
    QString messageId() const { return messageId_; }
    void setMessageId(const QString &messageId);
    bool mine() const { return mine_; }
    void setMine(bool mine);

    // This getter and those below down to tappable() each run content() again, so they reflect the
    // message and presentation at the time of reading and nothing has to be kept in step.
    QString status() const { return content().status; }
    bool voice() const { return content().voice; }
    QString title() const { return content().title; }
    QString tooltip() const { return content().tooltip; }
    QString size() const { return content().size; }
    bool progressShown() const { return content().progressShown; }
    double progress() const { return content().progress; }
    bool tappable() const { return content().tappable; }
    // True from the start of an opening until it ends; openNow() ignores further calls during that
    // time.
    bool busy() const { return opening_; }
    QString waitingLabel() const;
    // Whether the latest presentation request has completed.
    bool settled() const { return settled_; }

    Q_INVOKABLE void open();
    QCoro::Task<> openNow();

Q_SIGNALS:
    void changed();

private:
    void bind();
    // Asks for the presentation unless the answer for the current revision is already held.
    void request();
    std::optional<wendl::GroupAttachment> attachment() const;
    GroupAttachmentContentView content() const;
    std::shared_ptr<GroupMediaScreens> media() const;
    std::shared_ptr<const AppLocalizations> texts() const;

    QPointer<GroupChatPageModel> page_;
    QString messageId_;
    bool mine_ = false;
    // The service revision the last request was made for; empty before the first request, after a
    // change of message and when there is no service.
    std::optional<std::int64_t> seenRevision_;
    // Only ever rises, also across messages, so an older answer can be told from the newest.
    int requestNumber_ = 0;
    bool settled_ = false;
    // Empty before the first answer, after a failure and when the service has nothing for the
    // file; failed_ tells the failure apart.
    std::optional<GroupFilePresentation> presentation_;
    bool failed_ = false;
    bool opening_ = false;
    // Holds the subscription to the service's revision; replacing or destroying it ends the
    // callbacks, which capture this object.
    QPropertyNotifier revisionObserver_;
    wendl::Liveness alive_;
};

} // namespace wendloper

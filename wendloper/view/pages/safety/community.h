#pragma once

#include "model/device.h"
#include "model/message.h"

#include "mesh/area/public_area.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AppLocalizations;
class AppServices;
class AppUi;
class CommunityPolicyService;
class ContactRestriction;
class ProfileGate;
class UrlLauncher;

// One row of the hidden-content list: the id to unhide, the author's name and the content's text.
struct HiddenContentRow {
    QString id;
    QString name;
    QString text;

    friend bool operator==(const HiddenContentRow &, const HiddenContentRow &) = default;
};

// What the browsing form lists besides the policy's own lists; each source may be absent.
struct CommunitySources {
    // The discovered devices and the conversation partners.
    std::function<QList<Device>()> devices;
    // The public area posts the transport holds, in its order.
    std::function<QList<wendl::AreaPost>()> areaPosts;
    // The author id the transport resolves from a post's author alias.
    std::function<QString(const wendl::PeerProfile &author)> areaAuthorId;
    // The stored private messages with these unique ids; failures reach the caller.
    std::function<QCoro::Task<std::vector<Message>>(std::vector<QString> uniqueIds)> messagesByIds;
};

// The rows for hidden profiles (in list order) and hidden area posts (in the transport's order).
// A profile of no known device is named `unknownName`; ids that match nothing give no row.
std::vector<HiddenContentRow> hiddenContentRows(const QStringList &hiddenIds, const QList<Device> &devices,
                                                const QList<wendl::AreaPost> &areaPosts, const QString &unknownName);
// The hidden ids that may be private messages: every one but the profiles.
std::vector<QString> hiddenMessageIds(const QStringList &hiddenIds);
// What a hidden message row shows: its text, else its file name, else `fileLabel`.
HiddenContentRow hiddenMessageRow(const Message &message, const QString &fileLabel);
// `_authorName`: the profile name of the first area post whose author is `authorId`, directly or
// through its resolved alias; none when no post has that author.
std::optional<QString> communityAuthorName(const QString &authorId, const QList<wendl::AreaPost> &areaPosts,
                                           const std::function<QString(const wendl::PeerProfile &)> &areaAuthorId);
// The mail link to `address`: "mailto:" with the address percent-encoded.
QUrl communityMailUri(const QString &address);

// The community page's decisions in its gate form (acceptance required: no back, the onboarding
// step while the profile is incomplete, "Accept and continue") and its browsing form (the hidden
// contents and muted authors with their undo). Failures become the generic error snack bar.
class CommunityPageModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool acceptanceRequired READ acceptanceRequired WRITE setAcceptanceRequired NOTIFY changed)
    Q_PROPERTY(bool showsProgress READ showsProgress NOTIFY changed)
    Q_PROPERTY(bool restricted READ restricted NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool backAllowed READ backAllowed NOTIFY changed)
    Q_PROPERTY(QString contactAddress READ contactAddress CONSTANT)
    Q_PROPERTY(bool showsHiddenContent READ showsHiddenContent NOTIFY changed)
    Q_PROPERTY(QVariantList hiddenRows READ hiddenRows NOTIFY changed)
    Q_PROPERTY(QVariantList messageRows READ messageRows NOTIFY changed)
    Q_PROPERTY(bool messagesFailed READ messagesFailed NOTIFY changed)
    Q_PROPERTY(QVariantList mutedRows READ mutedRows NOTIFY changed)

public:
    explicit CommunityPageModel(QObject *parent = nullptr);
    ~CommunityPageModel() override;

    void classBegin() override {}
    void componentComplete() override;
    // The registry's policy, profile gate, contact restriction, UI and whatever the browsing form
    // lists; StateError without a community policy.
    void attach(AppServices &services);
    void setTexts(std::shared_ptr<const AppLocalizations> texts);
    void setSources(CommunitySources sources);
    void setLauncher(UrlLauncher *launcher);

    bool acceptanceRequired() const { return acceptanceRequired_; }
    void setAcceptanceRequired(bool required);
    bool showsProgress() const { return acceptanceRequired_ && profileIncomplete_.value(); }
    bool restricted() const { return restricted_.value(); }
    bool busy() const { return busy_; }
    bool backAllowed() const { return !acceptanceRequired_; }
    QString contactAddress() const;
    bool showsHiddenContent() const { return !hiddenIds_.value().isEmpty(); }
    QVariantList hiddenRows() const;
    QVariantList messageRows() const;
    bool messagesFailed() const { return messagesFailed_; }
    QVariantList mutedRows() const;

    const std::vector<HiddenContentRow> &hiddenContent() const { return rows_; }
    const std::vector<HiddenContentRow> &hiddenMessages() const { return messages_; }
    const std::vector<HiddenContentRow> &mutedAuthors() const { return muted_; }
    // The hidden ids the last message lookup was made for, joined with "|".
    const QString &messageLookupKey() const { return lookupKey_; }

    // `_agree`.
    QCoro::Task<> agree();
    // `_contact`: StateError "No mail application" when nothing opened the link.
    QCoro::Task<> contact();
    QCoro::Task<> unhide(QString contentId);
    QCoro::Task<> unmute(QString authorId);
    Q_INVOKABLE void startAgree();
    Q_INVOKABLE void startContact();
    Q_INVOKABLE void startUnhide(const QString &contentId);
    Q_INVOKABLE void startUnmute(const QString &authorId);
    // The legal documents page on its "terms" document.
    Q_INVOKABLE void openLegalDocuments();
    // Builds the browsing form's lists again (a source changed).
    Q_INVOKABLE void rebuild();

Q_SIGNALS:
    void changed();

private:
    void showError();
    void lookUpMessages();

    std::shared_ptr<const AppLocalizations> texts_;
    std::shared_ptr<CommunityPolicyService> policy_;
    std::shared_ptr<ProfileGate> profile_;
    std::shared_ptr<ContactRestriction> restriction_;
    std::shared_ptr<AppUi> ui_;
    std::shared_ptr<UrlLauncher> launcher_;
    CommunitySources sources_;
    bool acceptanceRequired_ = false;
    bool busy_ = false;
    bool messagesFailed_ = false;
    QProperty<bool> profileIncomplete_{false};
    QProperty<bool> restricted_{false};
    QProperty<QStringList> hiddenIds_;
    QProperty<QStringList> mutedIds_;
    std::vector<QPropertyNotifier> notifiers_;
    std::vector<HiddenContentRow> rows_;
    std::vector<HiddenContentRow> messages_;
    std::vector<HiddenContentRow> muted_;
    QString lookupKey_;
};

} // namespace wendloper

#pragma once

// The emergency shell: one banner above every screen while somebody asks the user for help (an
// unread private SOS, an SOS in one of the user's groups or an active SOS nearby), with View and
// Close; a closed SOS stays closed across restarts.

#include "model/message.h"
#include "service/safety/safety_transport.h"

#include "core/async.h"
#include "core/liveness.h"
#include "mesh/area/public_area.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QSet>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class Timer;
class TimeSource;
}

namespace wendloper {

class AppLocalizations;
class AppServices;
class AppUi;
class BlacklistService;
class CommunityPolicyService;
class ContactAccessService;
class DatabaseService;
class LoginController;
class MessageRepository;
class PreferenceStore;
class SosTransport;

// The pages View opens, installed by the application layer; a route not set opens nothing.
struct EmergencyRoutes {
    // The private chat with the sender.
    std::function<void(const QString &senderName, const QString &peerId)> openPrivate;
    std::function<void(AppUi &, const QString &groupId)> openGroup;
    // The public area focused on the post.
    std::function<void(AppUi &, const QString &postId)> openPublic;
};

// What the banner choice reads; the predicates stand for the transport's and the policies' tests.
struct EmergencyInputs {
    bool communicationAllowed = false;
    bool canShowSafetyAlerts = false;
    bool restricted = false;
    QString ownId;
    QList<wendl::AreaPost> visiblePosts;
    // Newest first.
    std::vector<Message> privateSos;
    QList<SafetyGroup> groups;
    QSet<QString> hiddenIds;
    QSet<QString> mutedIds;
    QSet<QString> dismissed;
    std::function<bool(const wendl::AreaPost &)> isOwnAreaPost;
    std::function<bool(const QString &)> groupPermitted;
    std::function<bool(const QString &)> hasKnownIdentity;
    std::function<bool(const QString &)> isAuthorizedContact;
    std::function<bool(const QString &)> isBlocked;
    std::function<bool(const Message &)> showsPrivateMessage;
};

enum class EmergencyKind { privateMessage, groupPost, publicPost };

struct EmergencyCandidate {
    EmergencyKind kind = EmergencyKind::privateMessage;
    // The dismissal key.
    QString key;
    // The name the banner shows, as given (not yet isolated).
    QString name;
    // The sender (private), the group (group) or the post (public).
    QString targetId;
};

struct EmergencyChoice {
    std::optional<EmergencyCandidate> banner;
    // A public SOS is a candidate, so the expiry watch runs.
    bool publicCandidate = false;
};

// The dismissal key of a group post: "group:" + group id + ":" + post id.
QString groupSosKey(const QString &groupId, const QString &postId);

// Private first, then group, then public; one pass over each source.
EmergencyChoice chooseEmergency(const EmergencyInputs &inputs);

// The dismissed keys, oldest first, at most `limit`: adding one more drops the oldest.
class DismissedKeys {
public:
    static constexpr qsizetype limit = 128;
    // The first `limit` entries of a stored list.
    void load(const QStringList &stored);
    void add(const QString &key);
    bool contains(const QString &key) const { return set_.contains(key); }
    QStringList list() const { return order_; }
    QSet<QString> set() const { return set_; }

private:
    QStringList order_;
    QSet<QString> set_;
};

// The window's lifecycle as the shell follows it: resumed (active), inactive (shown without focus)
// or hidden (minimised or not shown).
enum class ShellLifecycle { resumed, inactive, hidden };

class EmergencyShellModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString identifier READ identifier NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    // Set by the shell's item from its window and the application state.
    Q_PROPERTY(bool windowShown READ windowShown WRITE setWindowShown NOTIFY lifecycleChanged)
    Q_PROPERTY(bool windowActive READ windowActive WRITE setWindowActive NOTIFY lifecycleChanged)

public:
    static constexpr const char *kDismissedKey = "dismissed_public_sos";
    static constexpr std::chrono::seconds kExpiryInterval{60};

    struct Collaborators {
        // Followed for changes when set; the three gates below read it when they are not given.
        LoginController *login = nullptr;
        std::function<bool()> communicationAllowed;
        std::function<bool()> safetyAlertsAllowed;
        std::function<QString()> ownId;
        DatabaseService *database = nullptr;
        MessageRepository *repository = nullptr;
        SosTransport *transport = nullptr;
        ContactAccessService *contactAccess = nullptr;
        BlacklistService *blacklist = nullptr;
        CommunityPolicyService *community = nullptr;
        std::shared_ptr<EmergencyRoutes> routes;
        std::shared_ptr<AppUi> ui;
        PreferenceStore *preferences = nullptr;
        wendl::TimeSource *time = nullptr;
        std::shared_ptr<const AppLocalizations> texts;
    };

    explicit EmergencyShellModel(QObject *parent = nullptr);
    ~EmergencyShellModel() override;

    void classBegin() override {}
    void componentComplete() override;
    // Loads the dismissed keys, subscribes to message changes and runs the first query.
    void attach(Collaborators collaborators);

    bool shown() const { return choice_.banner.has_value(); }
    QString identifier() const { return choice_.banner ? choice_.banner->key : QString(); }
    QString text() const { return text_; }
    const EmergencyChoice &choice() const { return choice_; }
    bool expiryRunning() const;

    Q_INVOKABLE void view();
    Q_INVOKABLE void close();
    QCoro::Task<> _dismiss(QString key);
    // The coalescing incoming-SOS query: while one runs, any number of changes make one more.
    QCoro::Task<> _refreshPrivate();
    bool refreshing() const { return refreshing_; }
    // How many incoming-SOS queries ran.
    int queriesRun() const { return queriesRun_; }
    void _watchExpiry();
    // Settles once the queued writes of the dismissed keys are done.
    wendl::Future<void> saved() const { return saveChain_.idle(); }

    bool windowShown() const { return windowShown_; }
    bool windowActive() const { return windowActive_; }
    void setWindowShown(bool shown);
    void setWindowActive(bool active);
    void didChangeLifecycle(ShellLifecycle state);

Q_SIGNALS:
    void changed();
    void lifecycleChanged();

private:
    void rebuild();
    void cancelExpiry();
    void followWindow();

    Collaborators c_;
    DismissedKeys dismissed_;
    std::vector<Message> privateSos_;
    EmergencyChoice choice_;
    QString text_;
    bool windowShown_ = true;
    bool windowActive_ = true;
    ShellLifecycle lifecycle_ = ShellLifecycle::resumed;
    bool refreshing_ = false;
    bool refreshAgain_ = false;
    int queriesRun_ = 0;
    // The timer object is kept when cancelled, so a resume knows to start it again.
    std::unique_ptr<wendl::Timer> expiry_;
    bool expiryExists_ = false;
    wendl::SerialChain saveChain_;
    std::vector<QPropertyNotifier> observers_;
    std::vector<QMetaObject::Connection> connections_;
    wendl::Liveness alive_;
};

} // namespace wendloper

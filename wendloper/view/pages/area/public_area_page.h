#pragma once

// The "Around me" screen: the public posts that reached this device and are still live, and the
// place to publish to the area (text posts, quick messages, alerts, needs and offers) with a
// chosen reach. The decisions are pure functions over what the page gathered from the transport
// and the community policy; the model runs the flows and stores nothing.

#include "view/pages/area/area_card.h"

#include "core/liveness.h"
#include "mesh/area/public_area.h"
#include "safety/express_message.h"
#include "safety/mutual_aid.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AppLocalizations;
class AppServices;
class CommunityPolicyService;
class TransportLogin;
class AreaTransport;
struct AidDraft;

inline constexpr const char *kPublicAreaPageUrl = "qrc:/Wendloper/qml/pages/area/PublicAreaPage.qml";
// The page rebuilds this often while mounted, so that expired posts go and receive times stay current.
inline constexpr int kPublicAreaRefreshMs = 60'000;
// Below this height the page leaves the reach button out.
inline constexpr double kPublicAreaReachMinimumHeight = 240;

// `_areaLabel`: "Very close", "Nearby", "Whole area".
QString areaLabel(const AppLocalizations &texts, wendl::AreaReach reach);

// What the page reads of the services, gathered again whenever one of them changes.
struct PublicAreaFacts {
    // The visible posts in the transport's order, without the hidden contents.
    std::vector<AreaCardRow> rows;
    bool restricted = false;
    bool communicationAllowed = false;
    bool discoverable = false;
    // The estimated audience of each reach, in the order close, surroundings, zone.
    std::array<int, 3> audience{};
    bool voiceOffered = false;
};

struct PublicAreaInputs {
    const PublicAreaFacts *facts = nullptr;
    bool embedded = false;
    // The host's flag or the composer's rule.
    bool compact = false;
    double height = 0;
    wendl::AreaReach reach = wendl::AreaReach::surroundings;
    bool busy = false;
    bool publishing = false;
    bool aidOnly = false;
    std::optional<QString> error;
};

struct PublicAreaView {
    bool appBar = false;
    bool aidChip = false;
    bool aidCreate = false;
    bool aidCreateEnabled = false;
    bool inPersonHint = false;
    bool invisibleButton = false;
    // "No needs or offers yet" or "No public messages yet" while nothing is listed.
    QString empty;
    // The listed posts' ids, in list order.
    QStringList postIds;
    QString audience;
    QString error;
    bool reachButton = false;
    bool reachEnabled = false;
    QString reachLabel;
    bool composer = false;
    bool composerEnabled = false;
    bool optionsEnabled = false;
    bool sending = false;
    bool compact = false;
};

// The audience line: "≈ N people", or that no one is in range yet.
QString areaAudienceLine(const AppLocalizations &texts, int audience);
PublicAreaView decidePublicArea(const PublicAreaInputs &inputs, const AppLocalizations &texts);

// The options sheet's entries, fixed when it opens.
struct PublicOptionsSheet {
    // {value, label, selected} for each reach in order.
    QVariantList reaches;
    QString audience;
    bool aidEnabled = false;
    bool talkie = false;
    bool alertEnabled = false;
};
PublicOptionsSheet decidePublicOptions(const PublicAreaInputs &inputs, const QString &composerText,
                                       const AppLocalizations &texts);

// Whether the trimmed text fits a post: at most 2048 UTF-8 bytes.
bool areaTextFits(const QString &trimmed);

// The named arguments of `_send`.
struct AreaSendOptions {
    bool alert = false;
    std::optional<int> express;
    std::optional<QString> preset;
    bool publicConfirmed = false;
};

// The list of posts the QML list shows: one row per post id, rows kept for the same id across
// changes, so that each card keeps its state as long as its post stays listed.
class AreaPostListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS

public:
    enum Role { postIdRole = Qt::UserRole + 1 };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void setIds(const QStringList &ids);
    const QStringList &ids() const { return ids_; }

private:
    QStringList ids_;
};

class PublicAreaPage : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(PublicAreaPageModel)
    Q_PROPERTY(bool embedded READ embedded WRITE setEmbedded NOTIFY changed)
    Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY changed)
    Q_PROPERTY(QString postId READ postId WRITE setPostId NOTIFY changed)
    Q_PROPERTY(double height READ height WRITE setHeight NOTIFY changed)
    // The composer's text, as the user edits it.
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
    // The screen item, over whose window dialogs open.
    Q_PROPERTY(QObject *screen READ screen WRITE setScreen NOTIFY changed)
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    Q_PROPERTY(QAbstractItemModel *posts READ posts CONSTANT)
    // The post to bring into view once, as the list first holds it; empty otherwise.
    Q_PROPERTY(QString focusPostId READ focusPostId NOTIFY focusRequested)

public:
    // The dialogs and pages the page opens; unset ones are the real ones.
    struct Hooks {
        std::function<QCoro::Task<std::optional<wendl::ExpressMessage>>(QObject *context)> expressPicker;
        // Opens the aid composer with its publish callback; completes when it closed.
        std::function<QCoro::Task<>(QObject *context, std::function<QCoro::Task<>(AidDraft)> publish)> aidComposer;
        // The options sheet's choice: a reach number, "aid", "talkie", "alert", or none.
        std::function<QCoro::Task<std::optional<QString>>(QObject *context, PublicOptionsSheet sheet)> options;
        std::function<QCoro::Task<bool>(QObject *context, QString title, QString body)> confirm;
        std::function<void(QObject *context)> openTalkie;
    };

    explicit PublicAreaPage(QObject *parent = nullptr);
    ~PublicAreaPage() override;

    void classBegin() override {}
    void componentComplete() override;
    // Reads the registry's transport, community policy and the login the transport follows once;
    // StateError without a transport service.
    void attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts);
    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    bool embedded() const { return embedded_; }
    void setEmbedded(bool embedded);
    bool compact() const { return compact_; }
    void setCompact(bool compact);
    QString postId() const { return postId_.value_or(QString()); }
    void setPostId(const QString &postId);
    double height() const { return height_; }
    void setHeight(double height);
    QString draft() const { return draft_; }
    void setDraft(const QString &draft);
    QObject *screen() const { return screen_; }
    void setScreen(QObject *screen);

    QVariantMap view() const;
    QAbstractItemModel *posts() { return &list_; }
    QString focusPostId() const { return focusPending_ ? postId() : QString(); }
    PublicAreaView decided() const;
    PublicAreaInputs inputs() const;
    const PublicAreaFacts &facts() const { return facts_; }

    wendl::AreaReach reach() const { return reach_; }
    bool busy() const { return busy_; }
    bool publishing() const { return publishing_; }
    bool aidOnly() const { return aidOnly_; }
    std::optional<QString> error() const { return error_; }
    bool focusDone() const { return focusDone_; }

    // The cards' reads.
    const AreaCardRow *row(const QString &postId) const;
    bool revealed(const QString &postId) const { return revealed_.contains(postId); }
    void reveal(const QString &postId);
    AppServices *services() const { return services_; }
    std::shared_ptr<const AppLocalizations> texts() const { return texts_; }
    bool voiceService() const;

    // The user's actions. The tasks are for tests that wait for a flow's end.
    Q_INVOKABLE void setAidOnly(bool on);
    Q_INVOKABLE void startSend() { runFlow(send()); }
    Q_INVOKABLE void startExpress() { runFlow(express()); }
    Q_INVOKABLE void startOptions() { runFlow(showPublishOptions()); }
    Q_INVOKABLE void startAidComposer() { runFlow(showAidComposer()); }
    Q_INVOKABLE void openSos();
    Q_INVOKABLE void openCommunity();
    Q_INVOKABLE void openSettings();
    // The list has scrolled the focused card into view.
    Q_INVOKABLE void focusShown();
    QCoro::Task<> send(AreaSendOptions options = {});
    QCoro::Task<> express();
    QCoro::Task<> showPublishOptions();
    QCoro::Task<> showAidComposer();
    void showError(const QString &text);
    // Gathers the services' values again (the periodic refresh).
    void refresh();

Q_SIGNALS:
    void changed();
    void draftChanged();
    // The list is to scroll to its end, animated or at once.
    void scrollToEnd(bool animated);
    void focusRequested();

private:
    PublicAreaFacts gather() const;
    void apply();
    void schedule();
    void runFlow(QCoro::Task<> flow);
    void setBusy(bool busy, bool publishing);
    QObject *context() const;

    AppServices *services_ = nullptr;
    std::shared_ptr<const AppLocalizations> texts_;
    std::shared_ptr<AreaTransport> transport_;
    std::shared_ptr<CommunityPolicyService> policy_;
    std::shared_ptr<TransportLogin> login_;
    Hooks hooks_;
    QProperty<QMap<QString, int>> custody_;
    QProperty<QList<int>> audience_;
    std::vector<QPropertyNotifier> observers_;
    bool applyPosted_ = false;
    PublicAreaFacts facts_;
    AreaPostListModel list_;
    QTimer refresh_;
    bool embedded_ = false;
    bool compact_ = false;
    std::optional<QString> postId_;
    double height_ = 0;
    QString draft_;
    QPointer<QObject> screen_;
    wendl::AreaReach reach_ = wendl::AreaReach::surroundings;
    bool busy_ = false;
    bool publishing_ = false;
    bool aidOnly_ = false;
    std::optional<QString> error_;
    bool focusDone_ = false;
    bool focusPending_ = false;
    QSet<QString> revealed_;
    wendl::Liveness alive_;
};

} // namespace wendloper

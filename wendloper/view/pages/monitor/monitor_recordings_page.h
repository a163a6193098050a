#pragma once

// The recordings screen's model: the list controller it installs and gives back when it is left,
// its rows and state turned into what the screen shows by monitor_recordings_page_decisions, Retry
// and Show more handed back to the controller, Delete after its confirmation, and Play passed on
// to whoever opens the preview. Event loop only.

#include "view/pages/monitor/monitor_recordings_page_decisions.h"

#include "model/monitor_recording.h"

#include "core/async.h"
#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <set>

namespace wendloper {

class AppLocalizations;
class AppServices;
class MonitorRecordingStore;
class MonitorRecordingsController;

inline constexpr const char *kMonitorRecordingsPageUrl = "qrc:/Wendloper/qml/pages/monitor/MonitorRecordingsPage.qml";

class MonitorRecordingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(MonitorRecordingsPageModel)
    // Every field of MonitorRecordingsPageView by its name.
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    // One map a row: "id", "summary" (for RecordingSummary), "play", "playEnabled", "deleteEnabled".
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool canPop READ canPop NOTIFY changed)

public:
    explicit MonitorRecordingsPage(QObject *parent = nullptr);
    ~MonitorRecordingsPage() override;

    // From the page's QML: installs the list over the registry's recording store.
    Q_INVOKABLE void begin();
    // Follows `controller` from now on; the controller loads its first page itself. Deletions go
    // to `store`; `services`, when given, is the registry the controller is given back to.
    void attach(std::shared_ptr<MonitorRecordingsController> controller, std::shared_ptr<const AppLocalizations> texts,
                QString localeName, std::shared_ptr<MonitorRecordingStore> store = nullptr,
                AppServices *services = nullptr);

    QVariantMap view() const;
    QVariantList rows() const;

    Q_INVOKABLE void retry();
    Q_INVOKABLE void showMore();
    // Only a row whose Play is enabled is passed on.
    Q_INVOKABLE void play(const QString &id);
    // Asks first; only a row whose Delete is enabled.
    Q_INVOKABLE void remove(const QString &id);
    // A refused pop (back button, Escape): gives the list back, then asks the route to pop.
    Q_INVOKABLE void back();
    // The page goes away: stops listening and gives the list back.
    Q_INVOKABLE void dispose();

    bool canPop() const { return canPop_; }
    bool failed() const { return failed_; }
    bool deleting() const { return !deleting_.empty(); }
    const std::shared_ptr<MonitorRecordingsController> &controller() const { return controller_; }

    // The operations behind the invokables, for tests that wait for their end.
    QCoro::Task<> _prepare();
    QCoro::Task<> _delete(QString id);
    QCoro::Task<> _preview(MonitorRecording recording);
    QCoro::Task<> _leave();
    wendl::Future<void> _closeOwned();

Q_SIGNALS:
    void changed();
    void playRequested(const QString &id);
    // The list is given back and the route may pop now.
    void popRequested();

private:
    MonitorRecordingsPageInputs inputs() const;
    // The user name of the peer's device among the discovered devices, then the conversation
    // partners; none without the devices' controller or a match.
    std::optional<QString> _name(const QString &peerId) const;
    void listen(std::shared_ptr<MonitorRecordingsController> controller);

    std::shared_ptr<MonitorRecordingsController> controller_;
    std::shared_ptr<MonitorRecordingStore> store_;
    AppServices *services_ = nullptr;
    std::shared_ptr<const AppLocalizations> texts_;
    QString localeName_;
    QMetaObject::Connection changes_;
    std::optional<wendl::Future<void>> preparing_;
    std::optional<wendl::Future<void>> closing_;
    std::set<QString> deleting_;
    bool failed_ = false;
    bool leaving_ = false;
    bool canPop_ = false;
    bool disposed_ = false;
    bool opening_ = false;
    wendl::Liveness alive_;
};

} // namespace wendloper

#pragma once

// The relay mode screen: the state card and its switch over the relay mode service, the router's
// relay figures redrawn every 3 s while the application is in the foreground, and the platform
// hint.

#include "service/relay/relay_mode_service.h"

#include "core/time_source.h"
#include "mesh/mesh_router.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QPropertyNotifier>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace wendloper {

class AndroidDiscoveryService;
class AppLocalizations;
class AppServices;
class AppUi;
class ApplicationState;
class DiagnosticsTransport;

struct RelayModePageInputs {
    RelayModeState state = RelayModeState::stopped;
    // The choice the user asked for (being applied during a switch).
    bool enabled = false;
    bool busy = false;
    // A native discovery service exists (never on the desktop).
    bool bridgeSupported = false;
    wendl::MeshRelayStatistics statistics;
};

struct RelayModePageView {
    bool active = false;
    QString stateText;
    QString buttonLabel;
    bool buttonBusy = false;
    bool buttonStop = false;
    bool buttonEnabled = true;
    QString neighbours;
    QString forwarded;
    QString queue;
    bool batteryHelpShown = false;
    bool desktopHintShown = true;
};

RelayModePageView decideRelayModePage(const RelayModePageInputs &inputs, const AppLocalizations &texts);

class RelayModePageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Every field of RelayModePageView by its name.
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

public:
    static constexpr wendl::Micros kRedrawInterval = std::chrono::seconds(3);

    explicit RelayModePageModel(QObject *parent = nullptr);
    ~RelayModePageModel() override;

    Q_INVOKABLE void begin();
    void attach(AppServices &services);
    Q_INVOKABLE void close();

    QVariantMap view() const;
    RelayModePageView decided() const;
    // Timer redraws so far.
    int redraws() const { return redraws_; }

    // `_toggle`: asks for the opposite of the current choice; a refusal shows the generic error.
    Q_INVOKABLE void toggle();
    QCoro::Task<> toggleNow();
    Q_INVOKABLE void openBatterySettings();

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<const AppLocalizations> texts() const;
    void lifecycleChanged();
    void showError();
    static QCoro::Task<> openBatterySettingsNow(QPointer<RelayModePageModel> self,
                                                std::shared_ptr<AndroidDiscoveryService> bridge);

    std::shared_ptr<RelayModeService> relay_;
    std::shared_ptr<DiagnosticsTransport> transport_;
    std::shared_ptr<AndroidDiscoveryService> bridge_;
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<AppUi> ui_;
    std::shared_ptr<wendl::TimeSource> time_;
    std::unique_ptr<wendl::Timer> timer_;
    std::vector<QPropertyNotifier> observers_;
    QMetaObject::Connection lifecycleSubscription_;
    bool foreground_ = true;
    bool closed_ = false;
    int redraws_ = 0;
};

} // namespace wendloper

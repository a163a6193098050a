#pragma once

// The emergency page: the SOS button and every safety function on one page, with the notices of
// pending SOS and safety sends. It holds no state; what it shows follows the services' signals.

#include <QObject>
#include <QPointer>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <vector>

namespace wendloper {

class AppUi;
struct FindingLostRoutes;
struct HomeRoutes;

struct EmergencyPageInputs {
    bool communicationAllowed = false;
    bool safetyRegistered = false;
    bool safetySending = false;
    bool arrivalRegistered = false;
    bool tripHeld = false;
    bool relayRegistered = false;
    bool relayRoute = false;
    bool selfTestRoute = false;
};

struct EmergencyPageView {
    bool sosEnabled = false;
    bool safetyEnabled = false;
    bool expressEnabled = false;
    bool arrivalShown = false;
    bool arrivalEnabled = false;
    // "arrivalYourTrip" while a trip is held, else empty.
    QString arrivalSubtitleKey;
    bool relayShown = false;
    bool selfTestShown = false;
    bool selfTestEnabled = false;
    bool operator==(const EmergencyPageView &) const = default;
};

EmergencyPageView decideEmergencyPage(const EmergencyPageInputs &inputs);

class EmergencyPageModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool sosEnabled READ sosEnabled NOTIFY changed)
    Q_PROPERTY(bool safetyEnabled READ safetyEnabled NOTIFY changed)
    Q_PROPERTY(bool expressEnabled READ expressEnabled NOTIFY changed)
    Q_PROPERTY(bool arrivalShown READ arrivalShown NOTIFY changed)
    Q_PROPERTY(bool arrivalEnabled READ arrivalEnabled NOTIFY changed)
    Q_PROPERTY(QString arrivalSubtitleKey READ arrivalSubtitleKey NOTIFY changed)
    Q_PROPERTY(bool relayShown READ relayShown NOTIFY changed)
    Q_PROPERTY(bool selfTestShown READ selfTestShown NOTIFY changed)
    Q_PROPERTY(bool selfTestEnabled READ selfTestEnabled NOTIFY changed)
    // "I am lost": only while the lost entry's test holds.
    Q_PROPERTY(bool findingLostShown READ findingLostShown NOTIFY changed)

public:
    explicit EmergencyPageModel(QObject *parent = nullptr);
    ~EmergencyPageModel() override;
    void classBegin() override {}
    void componentComplete() override;

    bool sosEnabled() const { return view_.sosEnabled; }
    bool safetyEnabled() const { return view_.safetyEnabled; }
    bool expressEnabled() const { return view_.expressEnabled; }
    bool arrivalShown() const { return view_.arrivalShown; }
    bool arrivalEnabled() const { return view_.arrivalEnabled; }
    QString arrivalSubtitleKey() const { return view_.arrivalSubtitleKey; }
    bool relayShown() const { return view_.relayShown; }
    bool selfTestShown() const { return view_.selfTestShown; }
    bool selfTestEnabled() const { return view_.selfTestEnabled; }
    bool findingLostShown() const;

    // The entries' taps; each does nothing while its entry is not active.
    Q_INVOKABLE void openSos();
    Q_INVOKABLE void openSafety();
    Q_INVOKABLE void openExpress();
    Q_INVOKABLE void openArrival();
    Q_INVOKABLE void openRelay();
    Q_INVOKABLE void openSelfTest();
    Q_INVOKABLE void openFindingLost();

Q_SIGNALS:
    void changed();

private:
    void rebuild();
    // The nearest item of the page with a QML context, for the dialogs.
    QObject *screen() const;

    std::function<EmergencyPageInputs()> inputs_;
    std::shared_ptr<AppUi> ui_;
    std::shared_ptr<HomeRoutes> routes_;
    EmergencyPageView view_;
    std::vector<QPropertyNotifier> observers_;
    std::shared_ptr<FindingLostRoutes> finding_;
    QPointer<QObject> findingEntry_;
};

} // namespace wendloper

#pragma once

// The connection health screen: five live figures of the links and routes, and the field test
// recorder's controls and lines. It redraws when the recorder's running flag or revision or the
// transport's link counts change, every 3 seconds while the application is in the foreground, and
// at once when it comes back there.

#include "view/pages/diagnostics/diagnostics_page_decisions.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace wendloper {

class AndroidDiscoveryService;
class AppLocalizations;
class AppServices;
class AppUi;
class ApplicationState;
class FieldDiagnosticsService;
class SaveDialog;
class DiagnosticsTransport;

class DiagnosticsPageModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString bluetooth READ bluetooth NOTIFY changed)
    Q_PROPERTY(QString localWifi READ localWifi NOTIFY changed)
    Q_PROPERTY(QString neighbours READ neighbours NOTIFY changed)
    Q_PROPERTY(QString relayed READ relayed NOTIFY changed)
    Q_PROPERTY(QString queue READ queue NOTIFY changed)
    Q_PROPERTY(bool twoColumns READ twoColumns NOTIFY changed)
    Q_PROPERTY(double tileWidth READ tileWidth NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(QString toggleIcon READ toggleIcon NOTIFY changed)
    Q_PROPERTY(QString toggleText READ toggleText NOTIFY changed)
    Q_PROPERTY(bool toggleEnabled READ toggleEnabled NOTIFY changed)
    Q_PROPERTY(bool exportEnabled READ exportEnabled NOTIFY changed)
    Q_PROPERTY(bool exportBusy READ exportBusy NOTIFY changed)
    Q_PROPERTY(bool resetEnabled READ resetEnabled NOTIFY changed)
    Q_PROPERTY(QString bytesLine READ bytesLine NOTIFY changed)
    Q_PROPERTY(QString deliveryLine READ deliveryLine NOTIFY changed)
    Q_PROPERTY(QString batteryLine READ batteryLine NOTIFY changed)
    // How many times the screen was redrawn.
    Q_PROPERTY(int redraws READ redraws NOTIFY changed)

public:
    static constexpr wendl::Micros kRedrawInterval = std::chrono::seconds(3);
    static constexpr const char *kExportName = "Wendloper-test.csv";

    explicit DiagnosticsPageModel(QObject *parent = nullptr);
    ~DiagnosticsPageModel() override;

    void classBegin() override {}
    void componentComplete() override;
    // Reads the transport and the recorder (both required) and the optional collaborators.
    void attach(AppServices &services);

    Q_INVOKABLE void setWidth(double width);
    Q_INVOKABLE void toggle();
    Q_INVOKABLE void exportTest();
    Q_INVOKABLE void reset();
    // Ends the timer and the observations; the page calls it when it goes.
    Q_INVOKABLE void close();

    QString bluetooth() const { return figures_[0]; }
    QString localWifi() const { return figures_[1]; }
    QString neighbours() const { return figures_[2]; }
    QString relayed() const { return figures_[3]; }
    QString queue() const { return figures_[4]; }
    bool twoColumns() const { return layout_.twoColumns; }
    double tileWidth() const { return layout_.tileWidth; }
    bool running() const;
    QString toggleIcon() const { return view_.toggleIcon; }
    QString toggleText() const { return view_.toggleText; }
    bool toggleEnabled() const { return view_.toggleEnabled; }
    bool exportEnabled() const { return view_.exportEnabled; }
    bool exportBusy() const { return view_.exportBusy; }
    bool resetEnabled() const { return view_.resetEnabled; }
    QString bytesLine() const { return view_.bytesLine; }
    QString deliveryLine() const { return view_.deliveryLine; }
    QString batteryLine() const { return view_.batteryLine; }
    int redraws() const { return redraws_; }
    // The export under way, if any (tests await it).
    QCoro::Task<> _export();

Q_SIGNALS:
    void changed();

private:
    void redraw();
    void lifecycleChanged();
    std::shared_ptr<const AppLocalizations> texts() const;

    std::shared_ptr<DiagnosticsTransport> _transport;
    std::shared_ptr<FieldDiagnosticsService> _measurements;
    std::shared_ptr<AndroidDiscoveryService> _radios;
    std::shared_ptr<SaveDialog> dialog_;
    std::shared_ptr<AppUi> ui_;
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<wendl::TimeSource> time_;
    std::unique_ptr<wendl::Timer> timer_;
    std::vector<QPropertyNotifier> watches_;
    std::vector<QMetaObject::Connection> connections_;
    mutable std::shared_ptr<const AppLocalizations> texts_;
    bool foreground_ = true;
    bool exporting_ = false;
    bool closed_ = false;
    double width_ = 0;
    int redraws_ = 0;
    QString figures_[5];
    DiagnosticsTileLayout layout_;
    FieldTestView view_;
};

} // namespace wendloper

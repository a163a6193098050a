#pragma once

// The self-test screen: opens a session through the transport with the screen's visibility, owns
// the controller that drives it, follows the application lifecycle and shows what
// decideSelfTestPage decides. Only an open, current, foreground screen sends or answers probes.

#include "view/pages/diagnostics/self_test_controller.h"
#include "view/pages/diagnostics/self_test_page_decisions.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendl {
class TimeSource;
}

namespace wendloper {

class AppServices;
class ApplicationState;
class ForegroundGate;
class NotificationPermissions;
class SettingsController;
class DiagnosticsTransport;

class SelfTestPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Every field of SelfTestView by its name.
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    // Whether the screen's route is the current one.
    Q_PROPERTY(bool topPage READ topPage WRITE setTopPage NOTIFY topPageChanged)
    // The page item, over whose window the connection panel opens.
    Q_PROPERTY(QQuickItem *page READ page WRITE setPage NOTIFY pageChanged)

public:
    explicit SelfTestPageModel(QObject *parent = nullptr);
    ~SelfTestPageModel() override;

    // Reads the services of the screen's scope, opens the session and builds the controller.
    Q_INVOKABLE void begin();
    void attach(AppServices &services);
    // After the first frame: the first check run, while the screen is still open.
    Q_INVOKABLE void open();
    // Stops observing and disposes the controller, which closes the session.
    Q_INVOKABLE void close();

    QVariantMap view() const;
    SelfTestView decided() const;
    bool topPage() const { return topPage_; }
    void setTopPage(bool top);
    QQuickItem *page() const { return page_; }
    void setPage(QQuickItem *page);
    SelfTestController *controller() const { return controller_.get(); }
    // The screen is open, current, in the foreground and holds the focus.
    bool visible() const;

    Q_INVOKABLE void retry();
    Q_INVOKABLE void start();
    Q_INVOKABLE void tryRelay();
    Q_INVOKABLE void leaveRelay();
    Q_INVOKABLE void fixBluetooth();
    Q_INVOKABLE void fixNotifications();
    Q_INVOKABLE void openConnectionOptions();

Q_SIGNALS:
    void changed();
    void topPageChanged();
    void pageChanged();

private:
    void lifecycleChanged();

    std::shared_ptr<DiagnosticsTransport> transport_;
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<ForegroundGate> gate_;
    std::shared_ptr<wendl::TimeSource> time_;
    std::unique_ptr<SelfTestController> controller_;
    QMetaObject::Connection lifecycleSubscription_;
    QPointer<QQuickItem> page_;
    bool topPage_ = true;
    bool foreground_ = true;
    bool closed_ = false;
};

} // namespace wendloper

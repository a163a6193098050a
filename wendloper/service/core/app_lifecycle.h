#pragma once

#include <QObject>
#include <QCoro/QCoroTask>

namespace wendloper {

class AppServices;

// Base of every long-lived service: registered once, initialised at registration, closed once
// when its registry is torn down. Listeners connect to changed(); update() notifies them until
// the service is closed.
class AppLifecycle : public QObject {
    Q_OBJECT

public:
    AppLifecycle() = default;
    ~AppLifecycle() override = default;

    bool closed() const { return closed_; }

    // Called once when the service is registered; not awaited. The base does nothing.
    virtual void onInit() {}
    // Subclasses release their own resources first and then await the base, which marks the
    // service closed and drops every listener. A second call does nothing.
    virtual QCoro::Task<> onClose();
    // Notifies the listeners unless the service is closed.
    void update();

Q_SIGNALS:
    void changed();

private:
    bool closed_ = false;
};

// A lifecycle service that looks its collaborators up in the registry it was created with.
class AppComponent : public AppLifecycle {
    Q_OBJECT

public:
    explicit AppComponent(AppServices &services) : services_(services) {}

    AppServices &services() const { return services_; }

private:
    AppServices &services_;
};

} // namespace wendloper

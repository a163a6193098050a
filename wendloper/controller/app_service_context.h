#pragma once

#include <QObject>
#include <QPointer>

class QQmlContext;

namespace wendloper {

class AppServices;
class AppUi;

// The dependency scope through which screens reach the live registry: one context object
// published to QML under the name "appServices". A screen's C++ side finds it from any of its
// objects; outside a mounted application root there is none.
class AppServiceContext : public QObject {
    Q_OBJECT

public:
    static constexpr const char *kContextProperty = "appServices";

    explicit AppServiceContext(AppServices &services, QObject *parent = nullptr);

    AppServices &services() const { return services_; }

    // Publishes `scope` in `context`, replacing an earlier one; nullptr withdraws it.
    static void provide(QQmlContext &context, AppServiceContext *scope);

    // The registry of the scope nearest to `object` (a QML object or one created in a QML
    // context); StateError "No application services were provided" when there is none.
    static AppServices &services(const QObject *object);
    static AppUi &ui(const QObject *object);

private:
    AppServices &services_;
};

} // namespace wendloper

/*
 * Carries the service registry through a QML context property. provide() must have set the scope
 * before services() or ui() is called for an object below that context, otherwise both throw.
 */
#include "controller/app_service_context.h"

#include "service/core/app_services.h"
#include "service/shell/app_ui.h"

#include "core/errors.h"

#include <QQmlContext>
#include <QQmlEngine>

namespace wendloper {

AppServiceContext::AppServiceContext(AppServices &services, QObject *parent)
    : QObject(parent), services_(services)
{
}

void AppServiceContext::provide(QQmlContext &context, AppServiceContext *scope)
{
    context.setContextProperty(QString::fromLatin1(kContextProperty), scope);
}

AppServices &AppServiceContext::services(const QObject *object)
{
    QQmlContext *context = object ? qmlContext(object) : nullptr;
    if (context) {
        const QVariant value = context->contextProperty(QString::fromLatin1(kContextProperty));
        // After a withdrawal the property holds a null object, so the cast yields null and the
        // lookup ends in the StateError.
        if (auto *scope = qobject_cast<AppServiceContext *>(value.value<QObject *>())) {
            return scope->services();
        }
    }
    throw wendl::StateError(QStringLiteral("No application services were provided"));
}

AppUi &AppServiceContext::ui(const QObject *object)
{
    return services(object).read<AppUi>();
}

} // namespace wendloper

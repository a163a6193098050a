/*
 * Chooses the welcome page's title and description keys by a restriction flag from the
 * application's services. When the QML component is complete, the model looks up its services and
 * binds its own flag to the service's one, which the key getters then go by.
 */
#include "view/pages/welcome_model.h"

#include "controller/app_service_context.h"
#include "service/app_services.h"
#include "service/shell_ports.h"
#include "view/pages/pages_log.h"

#include "core/errors.h"

namespace wendloper {
WelcomeModel::WelcomeModel(QObject *parent) : QObject(parent) {}

WelcomeModel::~WelcomeModel() = default;

void WelcomeModel::componentComplete()
{
    // A failed lookup is logged and goes no further, so the page still loads, with nothing bound.
    try {
        attach(AppServiceContext::services(this));
    } catch (...) {
        qCWarning(lcPages).noquote() << "Welcome has no services:"
                                       << wendl::describeException(std::current_exception());
    }
}

void WelcomeModel::attach(AppServices &services)
{
    if (!services.contains<ContactRestriction>()) {
        return;
    }
    source_ = services.readShared<ContactRestriction>();
    // The lambda holds its own shared pointer, so the source lives as long as the binding. Reading
    // the bindable inside it makes the binding follow later changes.
    restricted_.setBinding([source = source_] { return source->bindableRestricted().value(); });
}

QString WelcomeModel::titleKey() const
{
    return restricted() ? QStringLiteral("protectedModeTitle") : QStringLiteral("welcome_title");
}

QString WelcomeModel::descriptionKey() const
{
    return restricted() ? QStringLiteral("protectedModeDescription") : QStringLiteral("app_intro");
}

} // namespace wendloper

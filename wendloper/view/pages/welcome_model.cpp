#include "view/pages/welcome_model.h"

#include "app/app_service_context.h"
#include "app/app_services.h"
#include "app/shell_ports.h"

#include "core/errors.h"

#include <QLoggingCategory>

namespace wendloper {
namespace {

Q_LOGGING_CATEGORY(lcWelcome, "wendloper.welcome")

} // namespace

WelcomeModel::WelcomeModel(QObject *parent) : QObject(parent) {}

WelcomeModel::~WelcomeModel() = default;

void WelcomeModel::componentComplete()
{
    try {
        attach(AppServiceContext::services(this));
    } catch (...) {
        qCWarning(lcWelcome).noquote() << "Welcome has no services:"
                                       << wendl::describeException(std::current_exception());
    }
}

void WelcomeModel::attach(AppServices &services)
{
    if (!services.contains<ContactRestriction>()) {
        return;
    }
    source_ = services.readShared<ContactRestriction>();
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

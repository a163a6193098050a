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

WelcomeTexts decideWelcomeTexts(bool contactsRestricted)
{
    if (contactsRestricted) {
        return {QStringLiteral("protectedModeTitle"), QStringLiteral("protectedModeDescription")};
    }
    return {QStringLiteral("welcome_title"), QStringLiteral("app_intro")};
}

WelcomeModel::WelcomeModel(QObject *parent) : QObject(parent) {}

WelcomeModel::~WelcomeModel() = default;

void WelcomeModel::componentComplete()
{
    // No exception may leave QML's construction. A welcome page outside an application scope is
    // a fault of its screen: logged as critical, which the error handler records while installed.
    try {
        attach(AppServiceContext::services(this));
    } catch (...) {
        qCCritical(lcWelcome).noquote() << "Failed to attach the welcome page to its services:"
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

} // namespace wendloper

#include "view/pages/onboarding/welcome_model.h"

#include "controller/app_service_context.h"
#include "service/core/app_services.h"
#include "service/shell/shell_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/errors.h"

namespace wendloper {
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
    PageModel::attach(this, lcPages, "Failed to attach the welcome page to its services:",
                      [&](AppServices &services) { attach(services); });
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

/*
 * Opens the profile page by handing AppUi a builder. The required services are checked before
 * opening; the builder then collects the collaborators from the registry, creates the page model,
 * passes it to the QML page as its initial "model" property, and starts it once the page exists. A
 * missing requirement or a failed load gives no page.
 */
#include "view/pages/profile/social_profile_screens.h"

#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/file_picker.h"
#include "platform/foreground_gate.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "service/social/sociable_runtime.h"
#include "service/social/social_profile_feature.h"
#include "view/pages/profile/profile_ports.h"
#include "view/pages/profile/social_profile_page_model.h"
#include "view/pages/root/qml_page_builder.h"

#include "core/async.h"

#include <QQmlEngine>

namespace wendloper {

namespace {

// Null for a service that is not registered, so optional ones can be passed on without a check.
template<typename T> T *registered(AppServices &services)
{
    return services.contains<T>() ? &services.read<T>() : nullptr;
}

// English stands in when there is no context, engine or locale controller.
std::shared_ptr<const AppLocalizations> texts(QObject *context)
{
    if (QQmlEngine *engine = context ? qmlEngine(context) : nullptr) {
        if (LocaleController *locale = LocaleController::of(*engine)) {
            return locale->catalogue();
        }
    }
    return lookupAppLocalizations(u"en");
}

} // namespace

void openSocialProfilePage(AppServices &services)
{
    if (!services.contains<SocialProfileFeature>() || !services.contains<AppUi>() ||
        !services.contains<LoginController>() || !services.contains<ProfileTransport>()) {
        return;
    }
    std::shared_ptr<SocialProfileFeature> runtime = services.readShared<SocialProfileFeature>();
    if (!runtime->current()) {
        return;
    }
    // The lambda keeps this plain pointer, so the registry must outlive every copy of the builder.
    AppServices *registry = &services;
    // The builder holds the runtime weakly: whoever keeps a builder must not keep the runtime.
    const std::weak_ptr<SocialProfileFeature> weak = runtime;
    const wendl::Future<QVariant> closed =
        services.read<AppUi>().open([registry, weak](QObject *parent) -> QObject * {
            const std::shared_ptr<SocialProfileFeature> runtime = weak.lock();
            // Checked again here, as the feature or the transport may have gone by the time the
            // builder runs.
            if (!runtime || !registry->contains<ProfileTransport>()) {
                return nullptr;
            }
            // The clock lambda below captures the service itself, not this local name, so it works
            // after the builder returns for as long as the transport lives.
            ProfileTransport &transport = registry->read<ProfileTransport>();
            SocialProfilePageModel::Collaborators collaborators{
                runtime,
                registry->read<LoginController>(),
                texts(parent),
                [&transport] { return transport.protocolNow(); },
                systemWallClock(),
                [registry]() -> SocialProfileFeature * { return registered<SocialProfileFeature>(*registry); },
                registered<ApplicationState>(*registry),
                registered<ForegroundGate>(*registry),
                registered<FilePicker>(*registry),
                registry->contains<SociableRuntime>()};
            auto *model = new SocialProfilePageModel(std::move(collaborators));
            const PageBuilder build =
                qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/profile/SocialProfilePage.qml"),
                               QStringLiteral("The profile page"),
                               {{QStringLiteral("model"), QVariant::fromValue<QObject *>(model)}});
            QObject *page = build(parent);
            // Until a page exists the model has no parent, so it has to be deleted by hand.
            if (!page) {
                delete model;
                return nullptr;
            }
            // From here the page owns the model and deletes it with itself.
            model->setParent(page);
            model->start();
            return page;
        });
    Q_UNUSED(closed);
}

} // namespace wendloper

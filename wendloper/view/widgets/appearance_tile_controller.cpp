/*
 * Supplies the appearance row and its choice sheet with texts and the current settings, and stores
 * what is chosen there. On completion the controller finds the service and the locale's texts and
 * hands both to bind, which runs again with new texts at each locale change. Choices go through
 * one coroutine, apply; when storing fails, it may leave the choice behind with a notice, and
 * retry sends that same choice again.
 */
#include "view/widgets/appearance_tile_controller.h"

#include "controller/app_service_context.h"
#include "service/core/app_services.h"
#include "controller/appearance_label.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "view/widgets/widgets_log.h"

#include "core/errors.h"

#include <QVariantMap>

namespace wendloper {
namespace {

constexpr ThemeMode kModes[] = {ThemeMode::system, ThemeMode::light, ThemeMode::dark};

} // namespace

QVariantList appearanceModeRows(const AppLocalizations &texts, std::optional<ThemeMode> current)
{
    QVariantList rows;
    for (ThemeMode mode : kModes) {
        // Comparing an empty optional with a mode gives false, so without a current mode no row is
        // selected.
        rows.append(QVariantMap{
            {QStringLiteral("key"), QStringLiteral("appearance-") + themeModeName(mode)},
            {QStringLiteral("mode"), themeModeName(mode)},
            {QStringLiteral("label"), appearanceLabel(texts, mode)},
            {QStringLiteral("selected"), current == mode},
        });
    }
    return rows;
}

bool failedChoiceNeedsNotice(const AppearanceChoice &failed, ThemeMode currentMode, bool currentContrast)
{
    // If storing dark failed and dark is still the current mode, the notice is due; if the mode is
    // light by now, it is not. The contrast switch is compared in the same way.
    if (const ThemeMode *mode = std::get_if<ThemeMode>(&failed)) {
        return *mode == currentMode;
    }
    return std::get<bool>(failed) == currentContrast;
}

AppearanceTileController::AppearanceTileController(QObject *parent) : QObject(parent) {}

AppearanceTileController::~AppearanceTileController()
{
    QObject::disconnect(serviceConnection_);
}

void AppearanceTileController::bind(AppearanceService *service, std::shared_ptr<const AppLocalizations> texts)
{
    // The old connection goes first: binding the same service again, as a locale change does,
    // would otherwise emit changed twice for one change of the service.
    QObject::disconnect(serviceConnection_);
    service_ = service;
    texts_ = std::move(texts);
    if (service) {
        serviceConnection_ = connect(service, &AppLifecycle::changed, this, &AppearanceTileController::changed);
    }
    // Emitted even when the service is the same or null, because the texts behind the properties
    // may be new.
    Q_EMIT changed();
}

void AppearanceTileController::componentComplete()
{
    AppearanceService *service = nullptr;
    // Only a StateError is handled here; another exception leaves the method.
    try {
        AppServices &services = AppServiceContext::services(this);
        service = services.contains<AppearanceService>() ? &services.read<AppearanceService>() : nullptr;
    } catch (const wendl::StateError &error) {
        // Outside an application scope the row shows its texts and no mode, and offers nothing.
        qCWarning(lcWidgets).noquote() << "Appearance row without services:" << error.message();
    }
    LocaleController *locale = LocaleController::of(this);
    // Without a locale controller the English texts are used, and no later locale change is
    // followed.
    bind(service, locale ? locale->catalogue() : lookupAppLocalizations(AppLocale(u"en")));
    if (locale) {
        // service_ is read when the signal arrives, not now. As a QPointer it is null by then if
        // the service has been destroyed, and bind accepts that.
        connect(locale, &LocaleController::localeChanged, this, [this, locale] { bind(service_, locale->catalogue()); });
    }
}

QString AppearanceTileController::title() const
{
    return texts_ ? texts_->appearanceTitle() : QString();
}

QString AppearanceTileController::subtitle() const
{
    return texts_ && service_ ? appearanceLabel(*texts_, service_->mode()) : QString();
}

QString AppearanceTileController::modeName() const
{
    return service_ ? themeModeName(service_->mode()) : QString();
}

QVariantList AppearanceTileController::modeOptions() const
{
    if (!texts_) {
        return {};
    }
    // Texts without a service still give all the rows, with none selected.
    return appearanceModeRows(*texts_, service_ ? std::optional(service_->mode()) : std::nullopt);
}

bool AppearanceTileController::contrastOffered() const
{
    return service_ && service_->contrastOffered();
}

bool AppearanceTileController::contrast() const
{
    return service_ && service_->contrast();
}

QString AppearanceTileController::contrastLabel() const
{
    return texts_ ? texts_->appearanceHighContrast() : QString();
}

QString AppearanceTileController::noticeText() const
{
    return texts_ ? texts_->appearanceSaveFailed() : QString();
}

QString AppearanceTileController::noticeActionText() const
{
    return texts_ ? texts_->retryAction() : QString();
}

void AppearanceTileController::chooseMode(const QString &name)
{
    // A name that matches no mode is ignored.
    if (const std::optional<ThemeMode> mode = themeModeFromName(name)) {
        apply(this, service_, *mode);
    }
}

void AppearanceTileController::chooseContrast(bool value)
{
    apply(this, service_, value);
}

void AppearanceTileController::retry()
{
    if (!failedChoice_) {
        return;
    }
    // The choice is copied before the notice is dismissed, because dismissing clears
    // failedChoice_.
    const Choice choice = *failedChoice_;
    dismissNotice();
    apply(this, service_, choice);
}

void AppearanceTileController::dismissNotice()
{
    // The remembered choice is dropped even when no notice is visible, while the signal is sent
    // only if the visibility really changes.
    failedChoice_.reset();
    if (noticeVisible_) {
        noticeVisible_ = false;
        Q_EMIT noticeChanged();
    }
}

void AppearanceTileController::showNotice(Choice choice)
{
    failedChoice_ = choice;
    noticeVisible_ = true;
    Q_EMIT noticeChanged();
}

// Static and given QPointers, because callers drop the returned task and the coroutine may outlive
// both the tile and the service. Neither may be used after the co_await without a new check.
QCoro::Task<> AppearanceTileController::apply(QPointer<AppearanceTileController> tile,
                                              QPointer<AppearanceService> service, Choice choice)
{
    if (!service) {
        co_return;
    }
    QCoro::Task<bool> storing = std::holds_alternative<ThemeMode>(choice)
                                    ? service->setMode(std::get<ThemeMode>(choice))
                                    : service->setContrast(std::get<bool>(choice));
    const bool stored = co_await storing;
    // Nothing is reported after a success, nor when the tile or service has gone or the service
    // has closed during the wait.
    if (stored || !tile || !service || service->closed()) {
        co_return;
    }
    // The service is asked for its state after the wait, so a choice made meanwhile counts.
    if (failedChoiceNeedsNotice(choice, service->mode(), service->contrast())) {
        tile->showNotice(choice);
    }
}

} // namespace wendloper

/*
 * Holds the locale the UI shows together with what is derived from it: catalogue, text map,
 * toolkit texts and reading direction. resolve() picks a supported locale and passes it to
 * setLocale(), which replaces that state and then emits localeChanged. QML properties and the
 * callbacks registered through followCatalogue() read the new state on that signal. The
 * constructor goes through setLocale() too, so the getters have a catalogue from the start.
 */
#include "controller/locale_controller.h"

#include "controller/locale_resolution.h"
#include "l10n/generated/app_localizations.h"

#include "controller/controller_log.h"
#include "controller/qml_module.h"

#include <QQmlEngine>

namespace wendloper {

LocaleController::LocaleController(QObject *parent) : QObject(parent)
{
    setLocale(AppLocale(u"en"));
}

LocaleController::~LocaleController() = default;

LocaleController *LocaleController::of(QQmlEngine &engine)
{
    ensureAppQmlModule(engine);
    const int typeId = qmlTypeId("Wendloper", 1, 0, "Localization");
    // A negative id means that the type is not registered under this name and version.
    return typeId < 0 ? nullptr : engine.singletonInstance<LocaleController *>(typeId);
}

LocaleController *LocaleController::of(const QObject *object)
{
    QQmlEngine *engine = object ? qmlEngine(object) : nullptr;
    return engine ? of(*engine) : nullptr;
}

void LocaleController::followCatalogue(QObject *object,
                                       std::function<void(std::shared_ptr<const AppLocalizations>)> apply)
{
    LocaleController *locale = of(object);
    if (!locale) {
        return;
    }
    apply(locale->catalogue());
    connect(locale, &LocaleController::localeChanged, object, [locale, apply] { apply(locale->catalogue()); });
}

void LocaleController::resolve(const std::optional<QList<AppLocale>> &preferred)
{
    // The platform's list is read only for nullopt. A list that is given but empty stays empty and
    // resolves to English.
    setLocale(resolveAppLocale(preferred ? preferred : std::optional(platformPreferredLocales()),
                               AppLocalizations::supportedLocales()));
}

void LocaleController::setLocale(const AppLocale &resolved)
{
    ensureFallbackFormatting();
    // This controller is the localization scope: it loads through the catalogue's delegate and
    // keeps the instance until the locale changes (the delegate never asks to reload).
    catalogue_ = AppLocalizations::delegate().load(resolved);
    texts_ = catalogue_->texts();
    setProperty("_wendlCatalogue", QVariant::fromValue(catalogue_));
    locale_ = resolved;
    toolkit_.load(resolved);
    // The reading direction is one of the toolkit's basic texts, so it follows the fallback.
    rightToLeft_ = ToolkitTranslations::toolkitLocale(resolved).toQLocale().textDirection() == Qt::RightToLeft;
    if (QQmlEngine *engine = qmlEngine(this)) {
        // Comes after the fields are replaced, because refreshed bindings read them at once.
        engine->retranslate();
    }
    Q_EMIT localeChanged();
}

QString LocaleController::localeName() const
{
    return catalogue_->localeName();
}

QString LocaleController::message(const QString &key, const QVariantList &args) const
{
    if (std::optional<QString> text = catalogue_->message(key, args)) {
        return *text;
    }
    qCWarning(lcController) << "Localization.message has no method" << key << "taking" << args.size()
                            << "such arguments";
    return QString();
}

} // namespace wendloper
